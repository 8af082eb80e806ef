// Saves a settings file through the host's own reader and writer, as the settings dialog does, so
// that a test can save as another account:
//   kestrava_save_settings PATH [host=TEXT] [port=N] [admin_port=N] [server_name=TEXT]
// Exit 0 when saved; 1 with the writer's message when not; 2 on a usage error. A file that cannot be
// loaded is reported on standard error and the defaults are saved over, as the dialog does.
#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>

#include "settings/serverconfig.h"

namespace {

bool setField(ServerConfig *config, const QString &key, const QString &value)
{
    bool isNumber = false;
    const int number = value.toInt(&isNumber);
    if (key == QLatin1String("host"))
        config->host = value;
    else if (key == QLatin1String("server_name"))
        config->server_name = value;
    else if (key == QLatin1String("port") && isNumber)
        config->port = number;
    else if (key == QLatin1String("admin_port") && isNumber)
        config->admin_port = number;
    else
        return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 2) {
        err << "usage: kestrava_save_settings PATH [KEY=VALUE]...\n";
        return 2;
    }
    const QString path = arguments.at(1);
    ServerConfig config;
    QString message;
    if (QFileInfo::exists(path) && !loadServerConfig(path, &config, &message)) {
        err << message << "; using defaults\n";
        config = ServerConfig();
    }
    for (const QString &argument : arguments.mid(2)) {
        const qsizetype equals = argument.indexOf(u'=');
        if (equals < 1 || !setField(&config, argument.left(equals), argument.mid(equals + 1))) {
            err << "not a KEY=VALUE this tool sets: " << argument << '\n';
            return 2;
        }
    }
    if (!saveServerConfig(path, config, &message)) {
        err << message << '\n';
        return 1;
    }
    return 0;
}
