#include "settings/safesave.h"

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
