/*
 * Tests how ServerProcess polls its admin port, against a fake server that answers with fixed
 * lines. Except in the last test, a server process is running first; the test then points the
 * admin port at the fake or at an unused port, calls pollStatus and reads requests and signals as
 * soon as it returns. One poll asks for stats and, if that succeeds, for clients. Failed stats
 * requests are counted and logged at chosen counts, failed clients requests at each poll.
 */
#include <QSignalSpy>
#include <QtTest>

#include "serverctl/serverprocess.h"
#include "support/fakeadminserver.h"
#include "support/fixtures.h"

namespace {

// Answers "stats" and "clients" from two fixed replies.
FakeAdminServer::Handler byCommand(const QByteArray &statsLine, const QByteArray &clientsLine)
{
    // Captured by value, because the returned handler is called after the two parameters are gone.
    // A command other than stats gets the clients line.
    return [=](const QByteArray &request) {
        return FakeReply::bytes(FakeAdminServer::commandOf(request) == QLatin1String("stats") ? statsLine
                                                                                              : clientsLine);
    };
}

// The line feed that ends a reply is a separate ordinary literal, because a raw string would keep
// it as a backslash and an n.
const QByteArray kStatsOk = R"({"ok":true,"data":{"connected_clients":2}})"
                            "\n";
const QByteArray kStatsBusy = R"({"ok":false,"error":"busy"})"
                              "\n";
const QByteArray kClientsOk = R"({"ok":true,"data":{"clients":[{"player_id":1}]}})"
                              "\n";

QStringList texts(const QSignalSpy &spy)
{
    QStringList result;
    for (const auto &arguments : spy)
        result << arguments.at(0).toString();
    return result;
}

} // namespace

class TestStatusPoll : public QObject {
    Q_OBJECT

private slots:
    void pollSendsStatsThenClients()
    {
        Fixtures::RunningServerProcess running;
        QVERIFY(running.isRunning());
        FakeAdminServer server(byCommand(kStatsOk, kClientsOk));
        ServerProcess &process = running.process();
        process.setAdminPort(server.port());

        QSignalSpy stats(&process, &ServerProcess::statsUpdated);
        QSignalSpy clients(&process, &ServerProcess::clientsUpdated);
        int requestsWhenStatsArrived = -1;
        // Reads the count at the moment of the signal; a spy could not tell whether the clients
        // request had gone out by then.
        connect(&process, &ServerProcess::statsUpdated, this,
                [&] { requestsWhenStatsArrived = server.requestCount(); });
        process.pollStatus();

        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests().at(0).line, QByteArray(R"({"cmd":"stats"})"));
        QCOMPARE(server.requests().at(1).line, QByteArray(R"({"cmd":"clients"})"));
        QCOMPARE(requestsWhenStatsArrived, 1); // the strip is updated before the clients request
        QCOMPARE(stats.at(0).at(0).toJsonObject().value(QStringLiteral("connected_clients")).toInt(), 2);
        QCOMPARE(clients.at(0).at(0).toJsonArray().size(), 1);
    }

    // A reply with ok true is a success even without usable data: both signals are still sent,
    // with an empty object and an empty array. The second row has an array where the data object
    // belongs and an object where the client list belongs.
    void payloadDefaults_data()
    {
        QTest::addColumn<QByteArray>("statsLine");
        QTest::addColumn<QByteArray>("clientsLine");
        QTest::addColumn<QJsonObject>("stats");
        QTest::addColumn<QJsonArray>("clients");
        QTest::newRow("no data anywhere") << QByteArray("{\"ok\":true}\n") << QByteArray("{\"ok\":true}\n")
                                          << QJsonObject() << QJsonArray();
        QTest::newRow("data of the wrong type")
            << QByteArray("{\"ok\":true,\"data\":[1]}\n")
            << QByteArray("{\"ok\":true,\"data\":{\"clients\":{}}}\n") << QJsonObject() << QJsonArray();
    }

    void payloadDefaults()
    {
        QFETCH(QByteArray, statsLine);
        QFETCH(QByteArray, clientsLine);
        Fixtures::RunningServerProcess running;
        QVERIFY(running.isRunning());
        FakeAdminServer server(byCommand(statsLine, clientsLine));
        running.process().setAdminPort(server.port());
        QSignalSpy stats(&running.process(), &ServerProcess::statsUpdated);
        QSignalSpy clients(&running.process(), &ServerProcess::clientsUpdated);
        running.process().pollStatus();
        QCOMPARE(stats.size(), 1);
        QTEST(stats.at(0).at(0).toJsonObject(), "stats");
        QCOMPARE(clients.size(), 1);
        QTEST(clients.at(0).at(0).toJsonArray(), "clients");
    }

    void statsFailuresAreThinned()
    {
        Fixtures::RunningServerProcess running;
        QVERIFY(running.isRunning());
        ServerProcess &process = running.process();
        process.setAdminPort(Fixtures::unusedPort());
        QSignalSpy logs(&process, &ServerProcess::logMessage);
        QList<int> loggedAt;
        // Comparing the log size before and after works because a poll logs before it returns.
        // Poll 61 shows that logging does not go on after the sixtieth failure.
        for (int poll = 1; poll <= 61; ++poll) {
            const qsizetype before = logs.size();
            process.pollStatus();
            if (logs.size() > before)
                loggedAt << poll;
        }
        // Failures 1 and 2 are silent; the third, tenth, thirtieth and sixtieth of an unbroken run
        // are reported.
        QCOMPARE(loggedAt, (QList<int>{3, 10, 30, 60}));
        QVERIFY(texts(logs).at(0).startsWith(
            QStringLiteral("[ADMIN] Could not connect to admin port 127.0.0.1:")));
    }

    // Two failures, a success, then three failures. The log must still be empty after the second
    // failure that follows the success; a count that had gone on would have reached 3 one poll
    // earlier. The third failure logs the server's own error text.
    void successRestartsTheFailureCount()
    {
        Fixtures::RunningServerProcess running;
        QVERIFY(running.isRunning());
        ServerProcess &process = running.process();
        FakeAdminServer server(byCommand(kStatsBusy, kClientsOk));
        process.setAdminPort(server.port());
        QSignalSpy logs(&process, &ServerProcess::logMessage);

        process.pollStatus();
        process.pollStatus();
        server.setHandler(byCommand(kStatsOk, kClientsOk));
        process.pollStatus();
        server.setHandler(byCommand(kStatsBusy, kClientsOk));
        process.pollStatus();
        process.pollStatus();
        QCOMPARE(logs.size(), 0);
        process.pollStatus();
        QCOMPARE(texts(logs), QStringList{"[ADMIN] busy"});
    }

    void statsFailureWithoutTextUsesTheDefault()
    {
        Fixtures::RunningServerProcess running;
        QVERIFY(running.isRunning());
        ServerProcess &process = running.process();
        // Two wrong types at once: ok is a string and not the boolean, so the reply is a failure,
        // and error is a number, so it gives no text to show.
        FakeAdminServer server(byCommand("{\"ok\":\"true\",\"error\":5}\n", kClientsOk));
        process.setAdminPort(server.port());
        QSignalSpy logs(&process, &ServerProcess::logMessage);
        for (int poll = 0; poll < 3; ++poll)
            process.pollStatus();
        QCOMPARE(texts(logs), QStringList{"[ADMIN] Admin stats request failed."});
        QCOMPARE(server.requestCount(), 3); // no clients request after a failed stats request
    }

    void clientsFailureIsLoggedEveryTime_data()
    {
        QTest::addColumn<QByteArray>("clientsLine");
        QTest::addColumn<QString>("logged");
        QTest::newRow("server's text")
            << QByteArray("{\"ok\":false,\"error\":\"no list\"}\n") << "[ADMIN] no list";
        QTest::newRow("no text") << QByteArray("{\"ok\":false}\n") << "[ADMIN] Admin clients request failed.";
        QTest::newRow("unreadable reply")
            << QByteArray("nonsense\n") << "[ADMIN] Invalid admin response JSON";
    }

    // Stats succeed in both polls and clients fail, so two equal lines are expected where stats
    // failures would still be silent. A failed reply is not passed on as an empty list either.
    void clientsFailureIsLoggedEveryTime()
    {
        QFETCH(QByteArray, clientsLine);
        QFETCH(QString, logged);
        Fixtures::RunningServerProcess running;
        QVERIFY(running.isRunning());
        ServerProcess &process = running.process();
        FakeAdminServer server(byCommand(kStatsOk, clientsLine));
        process.setAdminPort(server.port());
        QSignalSpy logs(&process, &ServerProcess::logMessage);
        QSignalSpy clients(&process, &ServerProcess::clientsUpdated);
        process.pollStatus();
        process.pollStatus();
        QCOMPARE(texts(logs), (QStringList{logged, logged}));
        QCOMPARE(clients.size(), 0);
    }

    // An object that was never started has no server to ask, so pollStatus returns without a
    // request although the fake is there to answer.
    void nothingIsSentWhileNotRunning()
    {
        FakeAdminServer server;
        ServerProcess process;
        process.setAdminPort(server.port());
        QSignalSpy stats(&process, &ServerProcess::statsUpdated);
        process.pollStatus();
        QCOMPARE(server.requestCount(), 0);
        QCOMPARE(stats.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestStatusPoll)
#include "tst_statuspoll.moc"
