#include "support/relayfolder.h"

#include <QDir>
#include <QFile>

namespace Fixtures {

QString copyRelayServer(const QString &root)
{
    const QString folder = QDir(root).absoluteFilePath(QStringLiteral("server"));
    QDir().mkpath(folder);
    const QDir source(QStringLiteral(KESTRAVA_SERVER_DIR));
    // The relay's modules and the table of what it and the host agree on, which it reads at start.
    const QStringList shipped{QStringLiteral("*.py"), QStringLiteral("contract.json")};
    for (const QString &name : source.entryList(shipped, QDir::Files))
        QFile::copy(source.absoluteFilePath(name), folder + u'/' + name);
    return folder;
}

} // namespace Fixtures
