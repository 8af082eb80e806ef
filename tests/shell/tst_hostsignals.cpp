#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "settings/serverconfig.h"
#include "support/fixtures.h"

using namespace Fixtures;

namespace {

const QByteArray kRelayReady = "log: INFO Listening for players on UDP 127.0.0.1:";

bool portFree(quint16 port)
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, port);
}

// A host process (the test driver) over a temporary folder holding a copy of the shipped relay
// server with free ports. Whatever happens to the test, nothing it started outlives it: the driver
// is killed, and a server it left behind, by then this test's child, is killed and reaped.
class HostUnderTest {
public:
    HostUnderTest()
    {
        const QString serverDir = copyRelayServer(root.path());
        ServerConfig config;
        config.host = QStringLiteral("127.0.0.1");
        config.port = unusedUdpPort();
        config.admin_port = unusedPort();
        adminPort = quint16(config.admin_port);
        saveServerConfig(serverDir + QStringLiteral("/kestrava-server.json"), config);
        // The interpreter the build found, as `python` on a PATH of its own: no shims.
        QFile::link(QStringLiteral(KESTRAVA_PYTHON), bin.filePath(QStringLiteral("python")));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"), bin.path());
        driver.setProcessEnvironment(environment);
        driver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        driver.setChildProcessModifier([] {
            // The driver dies with the test, and starts with the default dispositions whatever
            // this test was started with (nohup ignores SIGHUP).
            ::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(SIGKILL));
            for (int number : {SIGINT, SIGTERM, SIGHUP})
                ::signal(number, SIG_DFL);
        });
        QObject::connect(&driver, &QProcess::readyReadStandardOutput,
                         [this] { output += driver.readAllStandardOutput(); });
        driver.start(QStringLiteral(KESTRAVA_HOST_DRIVER), {root.path()});
    }

    ~HostUnderTest()
    {
        if (driver.state() != QProcess::NotRunning) {
            driver.kill();
            driver.waitForFinished(30000);
        }
        if (relayPid > 0 && ::waitpid(relayPid, nullptr, WNOHANG) == 0) {
            ::kill(relayPid, SIGKILL);
            ::waitpid(relayPid, nullptr, 0);
        }
    }

    // Waits until the relay server announces that it listens; notes its process id.
    bool waitUntilServing()
    {
        if (!QTest::qWaitFor([this] { return output.contains(kRelayReady); }, 60000))
            return false;
        const QRegularExpression pidLine(QStringLiteral("^relay-pid (\\d+)$"),
                                         QRegularExpression::MultilineOption);
        const QRegularExpressionMatch match = pidLine.match(QString::fromUtf8(output));
        if (match.hasMatch())
            relayPid = pid_t(match.captured(1).toLongLong());
        return relayPid > 0;
    }

    QStringList lines(const QString &prefix) const
    {
        QStringList found;
        for (const QString &line : QString::fromUtf8(output).split(u'\n')) {
            if (line.startsWith(prefix))
                found << line.mid(prefix.size())
                             .remove(QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] ")));
        }
        return found;
    }

    QProcess driver;
    QByteArray output;
    pid_t relayPid = 0;
    quint16 adminPort = 0;

private:
    QTemporaryDir root;
    QTemporaryDir bin;
};

} // namespace

// The real host, ended from outside while its real relay server runs. However it ends, the server
// goes with it; a signal it can catch takes the road of closing the window.
class TestHostSignals : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Servers orphaned by a host that died become children of this test, so it can see them go
        // and, should one stay, end it.
        QVERIFY(::prctl(PR_SET_CHILD_SUBREAPER, 1UL) == 0);
    }

    void serverEndsWithTheHost_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("catchable");
        QTest::newRow("SIGINT (Ctrl+C)") << int(SIGINT) << true;
        QTest::newRow("SIGTERM") << int(SIGTERM) << true;
        QTest::newRow("SIGHUP (logout)") << int(SIGHUP) << true;
        QTest::newRow("SIGKILL") << int(SIGKILL) << false;
    }

    void serverEndsWithTheHost()
    {
        QFETCH(int, signalNumber);
        QFETCH(bool, catchable);
        HostUnderTest host;
        QVERIFY2(host.waitUntilServing(), host.output.constData());
        QVERIFY(!processGone(host.relayPid));

        QCOMPARE(::kill(pid_t(host.driver.processId()), signalNumber), 0);
        QVERIFY(host.driver.waitForFinished(60000));
        QTRY_VERIFY_WITH_TIMEOUT(processGone(host.relayPid), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(portFree(host.adminPort), 15000);
        if (!catchable)
            return;

        // The orderly stop: the relay shut down on its terminate, the window saw it end, and the
        // host exited with status 0.
        QCOMPARE(host.driver.exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.driver.exitCode(), 0);
        const QStringList relayLog = host.lines(QStringLiteral("log: "));
        QVERIFY2(relayLog.contains(QStringLiteral("INFO Server stopped")), host.output.constData());
        QCOMPARE(relayLog.last(), QStringLiteral("Server exited with code 0"));
        const QStringList pane = host.lines(QStringLiteral("pane: "));
        QVERIFY2(pane.contains(QStringLiteral("[GUI] Server stopped")), host.output.constData());
        QVERIFY(host.lines(QStringLiteral("error: ")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestHostSignals)
#include "tst_hostsignals.moc"
