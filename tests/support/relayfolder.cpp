#include "support/relayfolder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace Fixtures {

QString copyRelayServer(const QString &root)
{
    const QString folder = QDir(root).absoluteFilePath(QStringLiteral("server"));
    QDir().mkpath(folder);
    const QDir source(QStringLiteral(KESTRAVA_SERVER_DIR));
    // The entry scripts, the relay's package beside them and the table of what it and the host
    // agree on, which it reads at start; as installed, without the relay's own tests.
    const QStringList shipped{QStringLiteral("*.py"), QStringLiteral("contract.json")};
    QDirIterator files(source.path(), shipped, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString relative = source.relativeFilePath(files.next());
        if (relative.startsWith(QStringLiteral("tests/")) || relative.contains(QStringLiteral("__pycache__")))
            continue;
        const QString target = folder + u'/' + relative;
        QDir().mkpath(QFileInfo(target).path());
        QFile::copy(source.absoluteFilePath(relative), target);
    }
    return folder;
}

} // namespace Fixtures
