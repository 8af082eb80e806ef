#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "serverctl/serverprocess.h"
#include "shell/mainwindow.h"
#include "support/fixtures.h"
#include "support/serverfolderwindow.h"
#include "support/windowprobe.h"

using namespace Fixtures;

namespace {

// Makes the kill step of `process` do nothing while the object lives, as if the process outlived
// its kill and the wait after it.
class IneffectiveKill {
public:
    explicit IneffectiveKill(ServerProcess &process) : process(process)
    {
        process.setKillStep([](QProcess &, int) { return false; });
    }
    ~IneffectiveKill() { process.setKillStep(nullptr); }
    IneffectiveKill(const IneffectiveKill &) = delete;
    IneffectiveKill &operator=(const IneffectiveKill &) = delete;

private:
    ServerProcess &process;
};

QProcess *serverProcessObject(WindowProbe &probe)
{
    const QList<QProcess *> processes = probe.serverProcess()->findChildren<QProcess *>();
    return processes.isEmpty() ? nullptr : processes.last();
}

} // namespace

// The window's start and stop where the machine does not behave: an interpreter that answers late,
// a server process that will not end.
class TestLifecycleEdges : public QObject {
    Q_OBJECT

private slots:
    void lateInterpreterIsFoundAtStart()
    {
        QTemporaryDir bin;
        for (const QString &name : {QStringLiteral("python"), QStringLiteral("python3")})
            writeFile(bin.filePath(name), readFile(fixturePath(QStringLiteral("slow_first_run_python.sh"))),
                      true);
        ScopedEnv path("PATH", bin.path().toLocal8Bit());
        ScopedEnv realPython("KESTRAVA_REAL_PYTHON", KESTRAVA_PYTHON);

        ServerFolderWindow fixture(ServerFolderWindow::scripted(
            QJsonArray{QJsonArray{"out", "ready\n"}, QJsonArray{"wait"}}, unusedPort()));
        WindowProbe &probe = fixture.probe();
        // Both candidates were probed at start-up, and both were too slow.
        QVERIFY(QFile::exists(bin.filePath(QStringLiteral("python.warm"))));
        QVERIFY(QFile::exists(bin.filePath(QStringLiteral("python3.warm"))));

        probe.click(probe.startButton());
        QTRY_VERIFY_WITH_TIMEOUT(probe.logLines().contains(QStringLiteral("ready")), 20000);
        QCOMPARE(probe.statusMessage(), QStringLiteral("Server running"));
        QVERIFY(!probe.logLines().join(u'\n').contains(QStringLiteral("[ERROR]")));
        probe.click(probe.stopButton());
        QVERIFY(probe.startButton()->isEnabled());
    }

    void processThatOutlivesItsKillLeavesStopToRetry()
    {
        ServerFolderWindow fixture(ServerFolderWindow::scripted(
            QJsonArray{QJsonArray{"ignore_term"}, QJsonArray{"out", "ready\n"}, QJsonArray{"wait"}},
            unusedPort()));
        WindowProbe &probe = fixture.probe();
        probe.click(probe.startButton());
        QTRY_VERIFY_WITH_TIMEOUT(probe.logLines().contains(QStringLiteral("ready")), 20000);

        // Stop pressed from the keyboard: the keyboard comes back to Stop, which says why.
        QVERIFY(QTest::qWaitForWindowActive(&fixture.window()));
        probe.stopButton()->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(probe.stopButton()->hasFocus());
        {
            IneffectiveKill seam(*probe.serverProcess());
            QTest::keyClick(probe.stopButton(), Qt::Key_Space);
        }
        const QString message = QStringLiteral("Server process could not be ended");
        QCOMPARE(QApplication::focusWidget(), probe.stopButton());
        QCOMPARE(probe.stopButton()->accessibleDescription(), QStringLiteral("Error: ") + message);
        QCOMPARE(probe.logLines().last(), QStringLiteral("[ERROR] ") + message);
        QCOMPARE(probe.statusMessage(), QStringLiteral("Error: ") + message);
        QVERIFY(serverProcessObject(probe)->state() == QProcess::Running);
        // The process still runs: the window says so and offers Stop again, not Start.
        QVERIFY(probe.dotRunning());
        QVERIFY(probe.stopButton()->isEnabled());
        QVERIFY(!probe.startButton()->isEnabled());
        // Nor may a start slip past it and orphan the survivor.
        QSignalSpy errors(probe.serverProcess(), &ServerProcess::error);
        probe.serverProcess()->start(fixture.settingsPath());
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Server is already running"));

        // With a kill that works, a second Stop ends it.
        probe.click(probe.stopButton());
        QVERIFY(serverProcessObject(probe)->state() == QProcess::NotRunning);
        QVERIFY(probe.logLines().contains(QStringLiteral("[GUI] Server stopped")));
        QVERIFY(!probe.dotRunning());
        QVERIFY(probe.startButton()->isEnabled());
        QVERIFY(!probe.stopButton()->isEnabled());
    }
};

QTEST_MAIN(TestLifecycleEdges)
#include "tst_lifecycleedges.moc"
