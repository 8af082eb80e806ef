#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "serverctl/serverprocess.h"
#include "shell/mainwindow.h"
#include "support/fakeadminserver.h"
#include "support/fixtures.h"
#include "support/modalanswer.h"
#include "support/serverfolderwindow.h"
#include "support/windowprobe.h"
#include "widgets/announcer.h"

using namespace Fixtures;

namespace {

const QByteArray kStatsReply = R"({"ok":true,"data":{"connected_clients":3,"uptime_seconds":75.5,)"
                               R"("transform_packets_received":10,"transform_packets_broadcast":20,)"
                               R"("world_state_packets_received":1,"world_state_packets_broadcast":2,)"
                               R"("host":"10.20.30.40","port":"7010"}})"
                               "\n";
const QByteArray kClientsReply = R"({"ok":true,"data":{"clients":[{"player_id":4,"address":"1.2.3.4:5"}]}})"
                                 "\n";

FakeAdminServer::Handler statsAndClients()
{
    return [](const QByteArray &request) {
        const bool stats = QJsonDocument::fromJson(request).object().value("cmd") == QJsonValue("stats");
        return FakeReply::bytes(stats ? kStatsReply : kClientsReply);
    };
}

const QJsonArray kWaitingServer{QJsonArray{"out", "ready\n"}, QJsonArray{"wait"}};

// What the relay writes when another program holds its game port, and how it ends then.
const QString kListenError =
    QStringLiteral("Cannot listen for players on UDP 0.0.0.0:7777: Address already in use. Is another "
                   "server running? Stop it, or choose another port in Settings.");
const QJsonArray kPortHeldServer{QJsonArray{"out", "INFO starting\n"},
                                 QJsonArray{"err", QStringLiteral("ERROR %1\n").arg(kListenError)},
                                 QJsonArray{"exit", 1}};

// A server that crashes a moment after it has started, with one player to show meanwhile.
const QJsonArray kCrashingServer{QJsonArray{"out", "ready\n"}, QJsonArray{"sleep", 2.5},
                                 QJsonArray{"signal", 9}};
// Said with the button that gets the focus, its own news first; as a notification, in the order
// the reports came (the process's error comes before its end).
const QString kCrashSaidWithStart = QStringLiteral("Server stopped. Error: Server process crashed");
const QString kCrashSaid = QStringLiteral("Error: Server process crashed. Server stopped");

} // namespace

class TestLifecycle : public QObject {
    Q_OBJECT

private slots:
    void startPollsAndStop()
    {
        FakeAdminServer server(statsAndClients());
        ServerFolderWindow fixture(ServerFolderWindow::scripted(kWaitingServer, server.port()));
        WindowProbe &probe = fixture.probe();

        QSignalSpy started(probe.serverProcess(), &ServerProcess::started);
        qint64 startedAt = -1;
        // The window shows the settings' bind address from the start until the first poll's reply
        // (at 750 ms) replaces it, so it is read as the start is reported, after the window's own
        // handling of it, and not at some later moment that a slow start may place after that poll.
        QString bindAtStart;
        connect(probe.serverProcess(), &ServerProcess::started, this, [&] {
            startedAt = server.now();
            bindAtStart = probe.statLabel("Bind:")->text();
        });
        probe.click(probe.startButton());
        QVERIFY(!probe.startButton()->isEnabled());
        QCOMPARE(probe.statusMessage(), QStringLiteral("Starting server..."));
        QVERIFY(started.wait(kProcessWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(probe.logLines().contains(QStringLiteral("ready")), kProcessWaitMs);

        QVERIFY(probe.dotRunning());
        QCOMPARE(probe.label("statusText")->text(), QStringLiteral("Running"));
        QVERIFY(!probe.startButton()->isEnabled());
        QVERIFY(probe.stopButton()->isEnabled());
        QVERIFY(probe.button(QStringLiteral("Bans…"))->isEnabled());
        QVERIFY(!probe.button("Kick")->isEnabled());
        QCOMPARE(probe.statusMessage(), QStringLiteral("Server running"));
        QCOMPARE(probe.logLines().first(), QStringLiteral("[GUI] Server started successfully"));
        QCOMPARE(bindAtStart, QStringLiteral("Bind: 0.0.0.0:7777")); // from the settings

        // One poll after 750 ms, then one a second: stats at about 750, 1000 and 2000 ms.
        QTRY_VERIFY_WITH_TIMEOUT(server.requestCount() >= 6, kProcessWaitMs);
        QList<qint64> statsTimes;
        for (const FakeAdminServer::Request &request : server.requests()) {
            if (request.line == R"({"cmd":"stats"})")
                statsTimes << request.receivedMs - startedAt;
        }
        // Bounds leave room for a loaded machine; the order and the spacing are the point.
        const QString times =
            QStringLiteral("%1 %2 %3").arg(statsTimes.at(0)).arg(statsTimes.at(1)).arg(statsTimes.at(2));
        QVERIFY2(statsTimes.at(0) >= 700 && statsTimes.at(0) < 1000, qPrintable(times));
        QVERIFY2(statsTimes.at(1) >= 900 && statsTimes.at(1) < 1400, qPrintable(times));
        const qint64 tick = statsTimes.at(2) - statsTimes.at(1);
        QVERIFY2(tick >= 850 && tick < 1200, qPrintable(times));

        QCOMPARE(probe.statLabel("Clients:")->text(), QStringLiteral("Clients: 3"));
        QCOMPARE(probe.statLabel("Uptime:")->text(), QStringLiteral("Uptime: 1m 15s"));
        QCOMPARE(probe.statLabel("Transform:")->text(), QStringLiteral("Transform: 10 / 20"));
        QCOMPARE(probe.statLabel("WorldState:")->text(), QStringLiteral("WorldState: 1 / 2"));
        QCOMPARE(probe.statLabel("Bind:")->text(),
                 QStringLiteral("Bind: 10.20.30.40:7010")); // from the server
        QCOMPARE(probe.table()->rowCount(), 1);
        probe.table()->selectRow(0);
        QVERIFY(probe.button("Kick")->isEnabled());

        probe.click(probe.stopButton());
        QCOMPARE(probe.statusMessage(), QStringLiteral("Server stopped"));
        QVERIFY(!probe.dotRunning());
        QCOMPARE(probe.label("statusText")->text(), QStringLiteral("Stopped"));
        QVERIFY(probe.startButton()->isEnabled());
        QVERIFY(!probe.stopButton()->isEnabled());
        QVERIFY(!probe.button(QStringLiteral("Bans…"))->isEnabled());
        QVERIFY(!probe.button("Kick")->isEnabled());
        QVERIFY(!probe.button("Ban IP")->isEnabled());
        QCOMPARE(probe.table()->rowCount(), 0);
        QCOMPARE(probe.statLabel("Clients:")->text(), QStringLiteral("Clients: 0"));
        QCOMPARE(probe.statLabel("Uptime:")->text(), QStringLiteral("Uptime: 0s"));
        QCOMPARE(probe.statLabel("Transform:")->text(), QStringLiteral("Transform: 0 / 0"));
        QCOMPARE(probe.statLabel("WorldState:")->text(), QStringLiteral("WorldState: 0 / 0"));
        QCOMPARE(probe.statLabel("LAN:")->text(), QStringLiteral("LAN: —"));
        // The last bind address the server reported stays; the settings' address does not come back.
        QCOMPARE(probe.statLabel("Bind:")->text(), QStringLiteral("Bind: 10.20.30.40:7010"));
        QCOMPARE(probe.logLines().mid(probe.logLines().size() - 2),
                 (QStringList{"[GUI] Server stopped", "Server exited with code 0"}));

        // No poll after the stop.
        const int requests = server.requestCount();
        QTest::qWait(1300);
        QCOMPARE(server.requestCount(), requests);
    }

    // Start and Stop are each disabled by their own press: the keyboard goes to the partner, which
    // says the new state to a screen reader as its description, until the focus leaves it.
    void focusGoesFromStartToStopAndBack()
    {
        FakeAdminServer server(statsAndClients());
        ServerFolderWindow fixture(ServerFolderWindow::scripted(kWaitingServer, server.port()));
        WindowProbe &probe = fixture.probe();
        QVERIFY(QTest::qWaitForWindowActive(&fixture.window()));
        QPushButton *start = probe.startButton();
        QPushButton *stop = probe.stopButton();
        start->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(start->hasFocus());

        QSignalSpy started(probe.serverProcess(), &ServerProcess::started);
        QTest::keyClick(start, Qt::Key_Space);
        QVERIFY(!start->isEnabled());
        QVERIFY(!probe.button("Settings")->hasFocus()); // not passed on while the server starts
        QVERIFY(started.wait(kProcessWaitMs));
        QCOMPARE(QApplication::focusWidget(), stop);
        QCOMPARE(stop->accessibleDescription(), QStringLiteral("Server running"));

        QTRY_VERIFY_WITH_TIMEOUT(probe.logLines().contains(QStringLiteral("ready")), kProcessWaitMs);
        QTest::keyClick(stop, Qt::Key_Space);
        QCOMPARE(probe.statusMessage(), QStringLiteral("Server stopped"));
        QCOMPARE(QApplication::focusWidget(), start);
        QCOMPARE(start->accessibleDescription(), QStringLiteral("Server stopped"));
        QCOMPARE(stop->accessibleDescription(), QString()); // its own again once the focus left it

        probe.button("Settings")->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(!start->hasFocus());
        QCOMPARE(start->accessibleDescription(), QString());
    }

    void crashHandsTheFocusFromStopToStart()
    {
        ServerFolderWindow fixture(ServerFolderWindow::scripted(
            QJsonArray{QJsonArray{"out", "ready\n"}, QJsonArray{"sleep", 1.0}, QJsonArray{"signal", 9}},
            unusedPort()));
        WindowProbe &probe = fixture.probe();
        QVERIFY(QTest::qWaitForWindowActive(&fixture.window()));
        QSignalSpy started(probe.serverProcess(), &ServerProcess::started);
        QSignalSpy stopped(probe.serverProcess(), &ServerProcess::stopped);
        probe.startButton()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(probe.startButton(), Qt::Key_Space);
        QVERIFY(started.wait(kProcessWaitMs));
        QCOMPARE(QApplication::focusWidget(), probe.stopButton());
        QVERIFY(stopped.wait(kProcessWaitMs));
        QCOMPARE(QApplication::focusWidget(), probe.startButton());
        // The crash report that comes with the stop is said once, with the button that has the focus.
        QCOMPARE(probe.startButton()->accessibleDescription(), kCrashSaidWithStart);
    }

    // A crash is heard wherever the keyboard is: on a player's row, on the table, in the settings
    // dialog. The focus stays where it was, and the report goes out once, as a notification.
    void crashIsSaidWhereverTheFocusIs_data()
    {
        QTest::addColumn<QString>("place");
        QTest::newRow("a player's row") << "row";
        QTest::newRow("the players table") << "table";
        QTest::newRow("the settings dialog") << "settings";
    }

    void crashIsSaidWhereverTheFocusIs()
    {
        QFETCH(QString, place);
        FakeAdminServer server(statsAndClients());
        ServerFolderWindow fixture(ServerFolderWindow::scripted(kCrashingServer, server.port()));
        WindowProbe &probe = fixture.probe();
        QVERIFY(QTest::qWaitForWindowActive(&fixture.window()));
        auto *announcer = fixture.window().findChild<Announcer *>();
        QVERIFY(announcer);
        QSignalSpy notified(announcer, &Announcer::notified);
        QSignalSpy stopped(probe.serverProcess(), &ServerProcess::stopped);
        probe.click(probe.startButton());
        QTableWidget *table = probe.table();
        QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 1, kProcessWaitMs);
        table->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(table->hasFocus());
        if (place == QLatin1String("row"))
            QTest::keyClick(table, Qt::Key_Down);
        notified.clear();

        if (place == QLatin1String("settings")) {
            bool crashed = false;
            bool focusStayed = false;
            const ModalRecordPtr dialog = handleNextModal([&](QDialog *settings) {
                // The crash comes while the dialog is open; the dialog is closed whatever came.
                crashed =
                    stopped.wait(kProcessWaitMs) && QTest::qWaitFor([&] { return !notified.isEmpty(); });
                focusStayed = settings->isAncestorOf(QApplication::focusWidget());
                settings->reject();
            });
            probe.click(probe.button(QStringLiteral("Settings")));
            QVERIFY(dialog->seen);
            QVERIFY(crashed);
            QVERIFY(focusStayed);
        } else {
            QWidget *focused = QApplication::focusWidget();
            QVERIFY(stopped.wait(kProcessWaitMs));
            QTRY_COMPARE(notified.size(), 1);
            QCOMPARE(QApplication::focusWidget(), focused);
        }
        QCOMPARE(notified.at(0).at(0).toString(), kCrashSaid);
        QCOMPARE(announcer->lastNotification(), kCrashSaid);
        QCoreApplication::processEvents();
        QCOMPARE(notified.size(), 1); // said once
    }

    // A server that cannot start ends a moment after its start: what it wrote to standard error
    // says why, in the status bar and where the focus goes.
    void failedStartSaysWhy()
    {
        ServerFolderWindow fixture(ServerFolderWindow::scripted(kPortHeldServer, unusedPort()));
        WindowProbe &probe = fixture.probe();
        QVERIFY(QTest::qWaitForWindowActive(&fixture.window()));
        QSignalSpy stopped(probe.serverProcess(), &ServerProcess::stopped);
        probe.startButton()->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(probe.startButton()->hasFocus());
        QTest::keyClick(probe.startButton(), Qt::Key_Space);
        QVERIFY(stopped.wait(kProcessWaitMs));
        const QString said = QStringLiteral("Server stopped: ") + kListenError;
        QCOMPARE(probe.statusMessage(), said);
        QCOMPARE(QApplication::focusWidget(), probe.startButton());
        QCOMPARE(probe.startButton()->accessibleDescription(), said);
        QVERIFY(probe.logLines().contains(QStringLiteral("[GUI] Server stopped")));
    }

    // A stop the operator asked for is no failure, whatever the server wrote before.
    void requestedStopSaysNoReason()
    {
        const QJsonArray script{QJsonArray{"err", "ERROR something went wrong once\n"},
                                QJsonArray{"out", "ready\n"}, QJsonArray{"wait"}};
        ServerFolderWindow fixture(ServerFolderWindow::scripted(script, unusedPort()));
        WindowProbe &probe = fixture.probe();
        probe.click(probe.startButton());
        QTRY_VERIFY_WITH_TIMEOUT(probe.logLines().contains(QStringLiteral("ready")), kProcessWaitMs);
        probe.click(probe.stopButton());
        QCOMPARE(probe.statusMessage(), QStringLiteral("Server stopped"));
    }

    void secondClickStartsOnce()
    {
        ServerFolderWindow fixture(ServerFolderWindow::scripted(kWaitingServer, unusedPort()));
        WindowProbe &probe = fixture.probe();
        QSignalSpy started(probe.serverProcess(), &ServerProcess::started);
        QSignalSpy errors(probe.serverProcess(), &ServerProcess::error);
        probe.click(probe.startButton());
        probe.click(probe.startButton());
        QVERIFY(started.wait(kProcessWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(probe.logLines().contains(QStringLiteral("ready")), kProcessWaitMs);
        QCOMPARE(started.size(), 1);
        QCOMPARE(errors.size(), 0);
        QCOMPARE(probe.serverProcess()->findChildren<QProcess *>().size(), 1);
        probe.click(probe.stopButton());
    }

    void missingInterpreterLeavesBothButtonsDisabled()
    {
        QTemporaryDir emptyBin;
        ScopedEnv path("PATH", emptyBin.path().toLocal8Bit());
        ServerFolderWindow fixture(ServerFolderWindow::scripted(kWaitingServer, unusedPort()));
        WindowProbe &probe = fixture.probe();
        probe.click(probe.startButton());
        const QString message =
            QStringLiteral("Python not found. Please install Python 3.9+ and add it to PATH");
        QCOMPARE(probe.logLines(), QStringList{QStringLiteral("[ERROR] ") + message});
        QCOMPARE(probe.statusMessage(), QStringLiteral("Error: ") + message);
        QVERIFY(!probe.startButton()->isEnabled());
        QVERIFY(!probe.stopButton()->isEnabled());
        QVERIFY(!probe.dotRunning());
    }

    // Start pressed from the keyboard and refused: Start stays disabled, and the keyboard goes on
    // to Settings, which says why.
    void refusedStartMovesTheFocusToSettings()
    {
        QTemporaryDir emptyBin;
        ScopedEnv path("PATH", emptyBin.path().toLocal8Bit());
        ServerFolderWindow fixture(ServerFolderWindow::scripted(kWaitingServer, unusedPort()));
        WindowProbe &probe = fixture.probe();
        QVERIFY(QTest::qWaitForWindowActive(&fixture.window()));
        probe.startButton()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(probe.startButton(), Qt::Key_Space);
        QPushButton *settings = probe.button("Settings");
        QCOMPARE(QApplication::focusWidget(), settings);
        QCOMPARE(settings->accessibleDescription(), probe.statusMessage());
        QVERIFY(!probe.startButton()->isEnabled());
    }

    void passedOverInterpreterIsNamedInTheLogBeforeTheError()
    {
        QTemporaryDir bin;
        writeFile(bin.filePath(QStringLiteral("python")),
                  readFile(fixturePath(QStringLiteral("interpreters/python27.sh"))), true);
        ScopedEnv path("PATH", bin.path().toLocal8Bit());
        ServerFolderWindow fixture(ServerFolderWindow::scripted(kWaitingServer, unusedPort()));
        WindowProbe &probe = fixture.probe();
        probe.click(probe.startButton());
        QCOMPARE(
            probe.logLines(),
            (QStringList{
                QStringLiteral("[GUI] python is Python 2.7.18, older than 3.9: passed over"),
                QStringLiteral("[ERROR] Python not found. Please install Python 3.9+ and add it to PATH")}));
        QVERIFY(!probe.startButton()->isEnabled());
    }

    void crashEndsWithTheCrashMessage()
    {
        ServerFolderWindow fixture(ServerFolderWindow::scripted(
            QJsonArray{QJsonArray{"out", "ready\n"}, QJsonArray{"sleep", 0.3}, QJsonArray{"signal", 9}},
            unusedPort()));
        WindowProbe &probe = fixture.probe();
        QSignalSpy stopped(probe.serverProcess(), &ServerProcess::stopped);
        probe.click(probe.startButton());
        QVERIFY(stopped.wait(kProcessWaitMs));
        QCOMPARE(probe.statusMessage(), QStringLiteral("Error: Server process crashed"));
        QVERIFY(probe.logLines().contains(QStringLiteral("[GUI] Server stopped")));
        QVERIFY(probe.logLines().last() == QStringLiteral("[ERROR] Server process crashed"));
        QVERIFY(!probe.logLines().join(u'\n').contains(QStringLiteral("Server exited with code")));
        QVERIFY(probe.startButton()->isEnabled());
        QVERIFY(!probe.dotRunning());
    }

    void normalExitKeepsServerStopped()
    {
        ServerFolderWindow fixture(ServerFolderWindow::scripted(
            QJsonArray{QJsonArray{"out", "bye\n"}, QJsonArray{"exit", 3}}, unusedPort()));
        WindowProbe &probe = fixture.probe();
        QSignalSpy stopped(probe.serverProcess(), &ServerProcess::stopped);
        probe.click(probe.startButton());
        QVERIFY(stopped.wait(kProcessWaitMs));
        QCOMPARE(probe.statusMessage(), QStringLiteral("Server stopped"));
        QCOMPARE(probe.logLines().mid(probe.logLines().size() - 2),
                 (QStringList{"[GUI] Server stopped", "Server exited with code 3"}));
    }
};

QTEST_MAIN(TestLifecycle)
#include "tst_lifecycle.moc"
