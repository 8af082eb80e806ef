#include "settings/safesave.h"

#include <QFile>
#include <QSaveFile>

// Windows has no shared install with other accounts' links in the folder: QSaveFile writes beside
// the target and renames over it, or, where the folder cannot be written, writes in place.
bool replaceFileContents(const QString &path, const QByteArray &bytes, QString *reason)
{
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    // The explicit flush matters: commit() alone does not notice a failure of the last write.
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush() && file.commit())
        return true;
    *reason = file.errorString();
    return false;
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
