#include "settings/safesave.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "settings/inplacerewrite.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

// WriteFile takes at most a DWORD's worth of bytes at a time.
const qint64 kMaxWriteChunk = 1 << 30;

// Opens the existing file for writing without truncating it; INVALID_HANDLE_VALUE on failure.
HANDLE openExisting(const QString &path)
{
    const QString native = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    return ::CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool moveTo(HANDLE file, qint64 offset)
{
    LARGE_INTEGER position;
    position.QuadPart = offset;
    return ::SetFilePointerEx(file, position, nullptr, FILE_BEGIN) != FALSE;
}

// Where the folder cannot take a new file but the file can be written: in place, in the steps
// that never leave it shorter than its old or its new content. QSaveFile's own fallback would
// empty the file first.
bool saveInPlace(const QString &path, const QByteArray &bytes, QString *reason)
{
    HANDLE file = openExisting(path);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool written = rewriteInPlace(InPlaceFile::platformCalls(qintptr(file)), bytes, reason);
    ::CloseHandle(file);
    return written;
}

} // namespace

// Windows has no shared install with other accounts' links in the folder: QSaveFile writes beside
// the target and renames over it.
bool replaceFileContents(const QString &path, const QByteArray &bytes, QString *reason)
{
    QSaveFile file(path);
    // The explicit flush matters: commit() alone does not notice a failure of the last write.
    if (file.open(QIODevice::WriteOnly)) {
        if (file.write(bytes) == bytes.size() && file.flush() && file.commit())
            return true;
        *reason = file.errorString();
        return false;
    }
    *reason = file.errorString();
    QString inPlaceReason;
    if (QFileInfo::exists(path) && saveInPlace(path, bytes, &inPlaceReason))
        return true;
    if (!inPlaceReason.isEmpty())
        *reason = inPlaceReason;
    return false;
}

InPlaceFile InPlaceFile::platformCalls(qintptr handle)
{
    const HANDLE file = reinterpret_cast<HANDLE>(handle);
    InPlaceFile calls;
    calls.size = [file]() -> qint64 {
        LARGE_INTEGER size;
        return ::GetFileSizeEx(file, &size) ? qint64(size.QuadPart) : -1;
    };
    calls.writeFromStart = [file](const QByteArray &bytes) {
        if (!moveTo(file, 0))
            return false;
        qint64 written = 0;
        while (written < bytes.size()) {
            const DWORD wanted = DWORD(qMin<qint64>(bytes.size() - written, kMaxWriteChunk));
            DWORD done = 0;
            if (!::WriteFile(file, bytes.constData() + written, wanted, &done, nullptr) || done == 0)
                return false;
            written += done;
        }
        return true;
    };
    calls.flush = [file] {
        return ::FlushFileBuffers(file) != FALSE;
    };
    calls.truncate = [file](qint64 length) {
        return moveTo(file, length) && ::SetEndOfFile(file) != FALSE;
    };
    calls.lastError = [] {
        return qt_error_string(int(::GetLastError()));
    };
    return calls;
}

// A named pipe cannot take a file's place in a Windows folder, but a device name or a file far too
// large can be given: a sequential device is refused rather than read until it ends, and no more
// than `maxBytes` is ever read.
bool readFileContents(const QString &path, qint64 maxBytes, QByteArray *bytes, QString *reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = file.errorString();
        return false;
    }
    if (file.isSequential()) {
        *reason = QStringLiteral("not a plain file");
        return false;
    }
    const QByteArray content = file.read(maxBytes + 1);
    if (file.size() > maxBytes || content.size() > maxBytes) {
        *reason = QStringLiteral("larger than %1 bytes").arg(maxBytes);
        return false;
    }
    if (file.error() != QFileDevice::NoError) {
        *reason = file.errorString();
        return false;
    }
    *bytes = content;
    return true;
}
