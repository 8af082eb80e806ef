#include "settings/safesave.h"

#include "settings/inplacerewrite.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kTemporaryNameAttempts = 100;
const mode_t kCreateMode = 0666; // the umask, or the folder's default ACL, decides
const mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
// A save writes its temporary file and renames it within milliseconds: one a minute old was left
// by a save that was killed half-way.
const time_t kAbandonedAfterSeconds = 60;
const QByteArray kTemporarySuffix = ".tmp";
const qsizetype kMaxTemporaryTagLength = 16; // a 64-bit number in hexadecimal
const qsizetype kReadChunkBytes = 64 * 1024;

struct Target {
    QByteArray folder; // canonical, no links
    QByteArray name;
    QByteArray path() const { return folder + '/' + name; }
};

QString describeErrno(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString shown(const QByteArray &path)
{
    return QFile::decodeName(path);
}

bool canonicalFolder(const QByteArray &folder, QByteArray *canonical)
{
    char *resolved = ::realpath(folder.constData(), nullptr);
    if (!resolved)
        return false;
    *canonical = QByteArray(resolved);
    std::free(resolved);
    return true;
}

// A link is trusted only where no other account could have put it: in a folder that only its
// owner may write, the owner and the link's owner being root or this account.
bool linkIsTrusted(const QByteArray &folder, const struct stat &link)
{
    struct stat status;
    if (::stat(folder.constData(), &status) != 0)
        return false;
    const uid_t self = ::geteuid();
    const bool trustedOwner = status.st_uid == 0 || status.st_uid == self;
    const bool trustedLink = link.st_uid == 0 || link.st_uid == self;
    return trustedOwner && trustedLink && !(status.st_mode & (S_IWGRP | S_IWOTH));
}

bool resolveTarget(const QString &path, Target *target, QString *reason)
{
    const QFileInfo info(path);
    if (info.fileName().isEmpty()) {
        *reason = QStringLiteral("no file name in the path");
        return false;
    }
    if (!canonicalFolder(QFile::encodeName(info.absolutePath()), &target->folder)) {
        *reason = describeErrno(errno);
        return false;
    }
    target->name = QFile::encodeName(info.fileName());

    struct stat entry;
    if (::lstat(target->path().constData(), &entry) != 0 || !S_ISLNK(entry.st_mode) ||
        !linkIsTrusted(target->folder, entry))
        return true;

    // One step only: a link found where this one leads is replaced, never followed.
    QByteArray destination(PATH_MAX, '\0');
    const ssize_t length = ::readlink(target->path().constData(), destination.data(), destination.size());
    if (length <= 0 || length >= destination.size()) {
        *reason = QStringLiteral("cannot read the link %1").arg(shown(target->path()));
        return false;
    }
    destination.truncate(length);
    if (!destination.startsWith('/'))
        destination = target->folder + '/' + destination;
    const QFileInfo linked(QFile::decodeName(destination));
    const QByteArray linkPath = target->path();
    if (linked.fileName().isEmpty() ||
        !canonicalFolder(QFile::encodeName(linked.absolutePath()), &target->folder)) {
        *reason = QStringLiteral("the link %1 leads to %2, whose folder is missing")
                      .arg(shown(linkPath), shown(destination));
        return false;
    }
    target->name = QFile::encodeName(linked.fileName());
    return true;
}

bool writeAll(int descriptor, const QByteArray &bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t result =
            ::write(descriptor, bytes.constData() + written, size_t(bytes.size() - written));
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return false;
        written += result;
    }
    return true;
}

// The mode of the new file: a replaced file's own, else what creation gave it; in a folder its
// group shares, with the group's read and write bits, so that one operator's umask never locks
// the others out.
bool settleMode(int descriptor, const Target &target)
{
    struct stat created;
    if (::fstat(descriptor, &created) != 0)
        return false;
    mode_t wanted = created.st_mode & 0777;
    struct stat existing;
    if (::lstat(target.path().constData(), &existing) == 0 && S_ISREG(existing.st_mode))
        wanted = existing.st_mode & 0777;
    struct stat folder;
    if (::stat(target.folder.constData(), &folder) == 0 && (folder.st_mode & S_ISGID) &&
        (folder.st_mode & S_IWGRP))
        wanted |= kGroupReadWrite;
    return wanted == (created.st_mode & 0777) || ::fchmod(descriptor, wanted) == 0;
}

QByteArray temporaryPrefix(const Target &target)
{
    return '.' + target.name + '.';
}

// Only the names this writer makes: "." + name + "." + up to 16 hexadecimal digits + ".tmp".
bool isOwnTemporaryName(const QByteArray &entry, const Target &target)
{
    const QByteArray prefix = temporaryPrefix(target);
    if (!entry.startsWith(prefix) || !entry.endsWith(kTemporarySuffix))
        return false;
    const QByteArray tag = entry.mid(prefix.size(), entry.size() - prefix.size() - kTemporarySuffix.size());
    if (tag.isEmpty() || tag.size() > kMaxTemporaryTagLength)
        return false;
    for (const char digit : tag) {
        if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f')))
            return false;
    }
    return true;
}

// A save killed between creating its temporary file and renaming it leaves the file behind; the
// next save of the same file removes such leftovers. Only plain files are removed, never followed.
void removeAbandonedTemporaries(const Target &target)
{
    DIR *folder = ::opendir(target.folder.constData());
    if (!folder)
        return;
    const time_t cutoff = ::time(nullptr) - kAbandonedAfterSeconds;
    while (const dirent *entry = ::readdir(folder)) {
        struct stat status;
        if (isOwnTemporaryName(QByteArray(entry->d_name), target) &&
            ::fstatat(::dirfd(folder), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode) && status.st_mtime < cutoff)
            ::unlinkat(::dirfd(folder), entry->d_name, 0);
    }
    ::closedir(folder);
}

int createTemporary(const Target &target, QByteArray *temporaryPath)
{
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        const QByteArray suffix = QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        *temporaryPath = target.folder + '/' + temporaryPrefix(target) + suffix + kTemporarySuffix;
        const int descriptor = ::open(temporaryPath->constData(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreateMode);
        if (descriptor >= 0 || errno != EEXIST)
            return descriptor;
    }
    errno = EEXIST;
    return -1;
}

bool replaceByRename(const Target &target, int descriptor, const QByteArray &temporaryPath,
                     const QByteArray &bytes, QString *reason)
{
    bool written = settleMode(descriptor, target) && writeAll(descriptor, bytes) && ::fsync(descriptor) == 0;
    int error = errno;
    if (::close(descriptor) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && ::rename(temporaryPath.constData(), target.path().constData()) == 0)
        return true;
    if (written)
        error = errno;
    ::unlink(temporaryPath.constData());
    *reason = describeErrno(error);
    return false;
}

// Part of the settings file's contract: a file its writer may change in a folder it may not
// write is still saved, in place (see rewriteInPlace). A link there is refused, and so is anything
// but a plain file (a named pipe would block the save).
bool saveInPlace(const Target &target, const QByteArray &bytes, QString *reason)
{
    const int descriptor = ::open(target.path().constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        *reason = errno == ELOOP ? QStringLiteral("%1 is a link in a folder this account cannot write; "
                                                  "a link there is never written through")
                                       .arg(shown(target.path()))
                                 : describeErrno(errno);
        return false;
    }
    struct stat status;
    const bool statted = ::fstat(descriptor, &status) == 0;
    if (!statted || !S_ISREG(status.st_mode)) {
        *reason = statted ? QStringLiteral("%1 is not a plain file").arg(shown(target.path()))
                          : describeErrno(errno);
        ::close(descriptor);
        return false;
    }
    bool written = rewriteInPlace(InPlaceFile::platformCalls(descriptor), bytes, reason);
    if (::close(descriptor) != 0 && written) {
        written = false;
        *reason = describeErrno(errno);
    }
    return written;
}

// The content of the open file behind `descriptor`, when it is a plain file of at most `maxBytes`
// (checked again while reading: the file may grow after its size was taken).
bool readPlainFile(int descriptor, qint64 maxBytes, QByteArray *bytes, QString *reason)
{
    struct stat status;
    if (::fstat(descriptor, &status) != 0) {
        *reason = describeErrno(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        *reason = QStringLiteral("not a plain file");
        return false;
    }
    const QString tooLarge = QStringLiteral("larger than %1 bytes").arg(maxBytes);
    if (status.st_size > maxBytes) {
        *reason = tooLarge;
        return false;
    }
    QByteArray content;
    QByteArray chunk(kReadChunkBytes, '\0');
    while (content.size() <= maxBytes) {
        const ssize_t received = ::read(descriptor, chunk.data(), size_t(chunk.size()));
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0) {
            *reason = describeErrno(errno);
            return false;
        }
        if (received == 0) {
            *bytes = content;
            return true;
        }
        content.append(chunk.constData(), received);
    }
    *reason = tooLarge;
    return false;
}

} // namespace

bool readFileContents(const QString &path, qint64 maxBytes, QByteArray *bytes, QString *reason)
{
    Target target;
    if (!resolveTarget(path, &target, reason))
        return false;
    // O_NONBLOCK: opening a named pipe would otherwise wait for a writer that never comes. It does
    // not change how a plain file reads. O_NOFOLLOW: a link here is one the save would replace.
    const int descriptor =
        ::open(target.path().constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        *reason = errno == ELOOP ? QStringLiteral("%1 is a link, which is not followed here "
                                                  "(a save replaces it with a plain file)")
                                       .arg(shown(target.path()))
                                 : describeErrno(errno);
        return false;
    }
    const bool read = readPlainFile(descriptor, maxBytes, bytes, reason);
    ::close(descriptor);
    return read;
}

bool replaceFileContents(const QString &path, const QByteArray &bytes, QString *reason)
{
    Target target;
    if (!resolveTarget(path, &target, reason))
        return false;
    removeAbandonedTemporaries(target);
    QByteArray temporaryPath;
    const int descriptor = createTemporary(target, &temporaryPath);
    if (descriptor >= 0)
        return replaceByRename(target, descriptor, temporaryPath, bytes, reason);
    if (errno == EACCES || errno == EPERM || errno == EROFS)
        return saveInPlace(target, bytes, reason);
    *reason = describeErrno(errno);
    return false;
}

InPlaceFile InPlaceFile::platformCalls(qintptr handle)
{
    const int descriptor = int(handle);
    InPlaceFile calls;
    calls.size = [descriptor]() -> qint64 {
        struct stat status;
        return ::fstat(descriptor, &status) == 0 ? qint64(status.st_size) : -1;
    };
    calls.writeFromStart = [descriptor](const QByteArray &bytes) {
        return ::lseek(descriptor, 0, SEEK_SET) == 0 && writeAll(descriptor, bytes);
    };
    calls.flush = [descriptor] {
        return ::fsync(descriptor) == 0;
    };
    calls.truncate = [descriptor](qint64 length) {
        int result;
        do
            result = ::ftruncate(descriptor, off_t(length));
        while (result != 0 && errno == EINTR);
        return result == 0;
    };
    calls.lastError = [] {
        return describeErrno(errno);
    };
    return calls;
}
