/*
 * Builds what a host test needs around it: files and server folders on disk, free ports, temporary
 * changes to process-wide state, and a live scripted server. The folder and settings helpers end
 * in writeFile, which aborts the test program when it cannot open its target, so they report no
 * errors. The two Scoped classes change state in the constructor and undo it in the destructor, so
 * the object has to live until the code that reads the state has run. RunningServerProcess
 * combines these pieces and blocks in its constructor until the server is ready or the wait runs
 * out.
 */
#include "support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QUdpSocket>
#include <QtTest/QTest>

#include "serverctl/serverprocess.h"
#include "settings/serverconfig.h"

namespace Fixtures {

QString fixturePath(const QString &name)
{
    return QStringLiteral(KESTRAVA_FIXTURES_DIR "/") + name;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &content, bool executable)
{
    // QFile creates the file but not its parent folders, so these have to exist first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write fixture file %s", qPrintable(path));
    file.write(content);
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                            QFileDevice::ExeOther);
}

QString makeServerFolder(const QString &root, const QString &script, bool entryOnly)
{
    const QString folder = QDir(root).absoluteFilePath(QStringLiteral("server"));
    QFile source(fixturePath(script));
    if (!source.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(script));
    writeFile(folder + QStringLiteral("/consumer_server_cli.py"), source.readAll());
    if (!entryOnly)
        writeFile(folder + QStringLiteral("/admin_server.py"), "# placeholder\n");
    return folder;
}

void writeScriptedConfig(const QString &path, const QJsonArray &script, int adminPort)
{
    ServerConfig config;
    config.admin_port = adminPort;
    // Goes through the real serializer and back, so the extra "script" key sits beside the same
    // keys a saved settings file has.
    QJsonObject object = QJsonDocument::fromJson(serializeServerConfig(config)).object();
    object.insert(QStringLiteral("script"), script);
    writeFile(path, QJsonDocument(object).toJson());
}

QByteArray defaultSettingsFile()
{
    return "{\n"
           "    \"admin_port\": 7779,\n"
           "    \"host\": \"0.0.0.0\",\n"
           "    \"log_verbosity\": \"info\",\n"
           "    \"max_players\": 16,\n"
           "    \"port\": 7777,\n"
           "    \"server_description\": \"\",\n"
           "    \"server_name\": \"Kestrava Online Server\"\n"
           "}\n";
}

QByteArray settingsOfLength(qsizetype length, char mark)
{
    if (length == 0)
        return QByteArray();
    const QByteArray head = "{\"server_name\": \"";
    const QByteArray tail = "\"}\n";
    // Head and tail take 17 and 3 bytes, so a length of 100 gives a name of 80 marks and 20 gives
    // an empty name. Lengths from 1 to 19 cannot be met.
    return head + QByteArray(length - head.size() - tail.size(), mark) + tail;
}

quint16 unusedPort()
{
    QTcpServer probe;
    // Port 0 lets the system choose. The probe closes on return, so the port is free for the
    // caller but not reserved.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

quint16 unusedUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

// hadValue tells a variable set to nothing from one that was not set. Only the pointer to the name
// is kept, so the name must outlive the object; a string literal does.
ScopedEnv::ScopedEnv(const char *variable, const QByteArray &value)
    : name(variable), oldValue(qgetenv(variable)), hadValue(qEnvironmentVariableIsSet(variable))
{
    qputenv(name, value);
}

ScopedEnv::~ScopedEnv()
{
    if (hadValue)
        qputenv(name, oldValue);
    else
        qunsetenv(name);
}

ScopedSearchStart::ScopedSearchStart(const QString &startDir)
{
    ServerProcess::setSearchStart(startDir);
}

ScopedSearchStart::~ScopedSearchStart()
{
    // Clears the start folder instead of bringing back an earlier one, so two of these objects
    // must not overlap.
    ServerProcess::setSearchStart(QString());
}

RunningServerProcess::RunningServerProcess()
{
    makeServerFolder(root.path(), QStringLiteral("scripted_server.py"));
    ScopedSearchStart search(root.path());
    controller = std::make_unique<ServerProcess>();
    // Both spies are attached before start() so that no early signal is missed.
    QSignalSpy startedSpy(controller.get(), &ServerProcess::started);
    QSignalSpy logs(controller.get(), &ServerProcess::logMessage);
    controller->start(root.filePath(QStringLiteral("settings.json")));
    // The ready line comes after the fixture's SIGTERM handler is in place, so the stop at the end
    // is a clean one.
    started = QTest::qWaitFor(
        [&] {
            return !startedSpy.isEmpty() && !logs.isEmpty() &&
                   logs.last().at(0).toString() == QLatin1String("ready");
        },
        kProcessWaitMs);
}

RunningServerProcess::~RunningServerProcess()
{
    // Stops the server while its folder still exists: root is declared before controller and so is
    // removed after it.
    controller->stop();
}

} // namespace Fixtures
