#include "support/relayfolder.h"

#include <QDir>
#include <QFile>

namespace Fixtures {

QString copyRelayServer(const QString &root)
{
    const QString folder = QDir(root).absoluteFilePath(QStringLiteral("server"));
    QDir().mkpath(folder);
    const QDir source(QStringLiteral(KESTRAVA_SERVER_DIR));
    for (const QString &name : source.entryList({QStringLiteral("*.py")}, QDir::Files))
        QFile::copy(source.absoluteFilePath(name), folder + u'/' + name);
    return folder;
}

} // namespace Fixtures
