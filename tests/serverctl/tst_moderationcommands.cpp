/*
 * Checks the moderation calls of ServerProcess: the JSON each one sends, the signal it reports
 * with, its return value and the polling that follows a ban. A FakeAdminServer answers every
 * request with one fixed line and keeps the requests for comparison. Most tests use a
 * ServerProcess that has started no server, which is enough for single commands; those about
 * polling go through withRunningProcess(), because a poll sends nothing unless a server runs.
 */
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <functional>

#include "contract/relaycontract.h"
#include "serverctl/serverprocess.h"
#include "support/fakeadminserver.h"
#include "support/fixtures.h"

namespace {

// Gives every request the same answer, whatever the command. The line feed is added here because
// the host accepts a reply only once its line has ended. The line is captured by value, so the
// handler does not depend on the caller's array.
FakeAdminServer::Handler always(const QByteArray &line)
{
    return [line](const QByteArray &) {
        return FakeReply::bytes(line + '\n');
    };
}

// Goes through the test table as an int: the rows cast it to int and reportTexts() casts it back.
enum class Command { Kick, Ban, Unban };

bool run(ServerProcess &process, Command command)
{
    // There is no default case, so that compilers which check enum switches can point out a new
    // command not handled here. The return after the switch is for values outside the enum.
    switch (command) {
    case Command::Kick:
        return process.kickPlayer(7, QString());
    case Command::Ban:
        return process.banPlayer(7, QString());
    case Command::Unban:
        return process.unbanIp(QStringLiteral("10.0.0.9"));
    }
    return false;
}

// Runs `body` with a ServerProcess whose (fixture) server runs, so that it polls, talking to
// `server`; false when the fixture server did not start.
bool withRunningProcess(FakeAdminServer &server, const std::function<void(ServerProcess &)> &body)
{
    // The running server belongs to this object and lasts until the function returns, so body must
    // not keep the reference it is given.
    Fixtures::RunningServerProcess running;
    if (!running.isRunning())
        return false;
    // Has to come before body, so that the commands sent there reach the fake admin server.
    running.process().setAdminPort(server.port());
    body(running.process());
    return true;
}

} // namespace

class TestModerationCommands : public QObject {
    Q_OBJECT

private slots:
    void requestsCarryEveryKey()
    {
        FakeAdminServer server(always(R"({"ok":true})"));
        ServerProcess process;
        process.setAdminPort(server.port());
        // The reason is a null QString here; the request must still carry it as an empty string
        // and not leave the key out.
        process.kickPlayer(7, QString());
        process.banPlayer(12, QStringLiteral("spam"));
        process.unbanIp(QStringLiteral("10.0.0.9"));
        process.listBans();

        const QList<QJsonObject> requests = server.requestObjects();
        QCOMPARE(requests.size(), 4); // the ban's own poll sends nothing: no server is running
        QCOMPARE(requests.at(0), (QJsonObject{{"cmd", "kick"}, {"playerId", 7}, {"reason", ""}}));
        QCOMPARE(requests.at(1), (QJsonObject{{"cmd", "ban"}, {"playerId", 12}, {"reason", "spam"}}));
        QCOMPARE(requests.at(2), (QJsonObject{{"cmd", "unban"}, {"ip", "10.0.0.9"}}));
        QCOMPARE(requests.at(3), (QJsonObject{{"cmd", "bans"}}));
        // The number must travel as a JSON number and the reason as a JSON string, not as null.
        QVERIFY(requests.at(0).value("playerId").isDouble());
        QVERIFY(requests.at(0).value("reason").isString());
    }

    void reportTexts_data()
    {
        QTest::addColumn<int>("command");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("report");

        QTest::newRow("kick, server message")
            << int(Command::Kick) << QByteArray(R"({"ok":true,"message":"Bye"})") << true << "Bye";
        QTest::newRow("kick, no message")
            << int(Command::Kick) << QByteArray(R"({"ok":true})") << true << "Player kicked.";
        QTest::newRow("ban, no message")
            << int(Command::Ban) << QByteArray(R"({"ok":true})") << true << "Player banned.";
        // The server's message is used only if it is a string; the number 3 is passed over in
        // favour of the built-in text.
        QTest::newRow("unban, message not a string")
            << int(Command::Unban) << QByteArray(R"({"ok":true,"message":3})") << true << "IP unbanned.";
        // The built-in text replaces a message that is missing or of the wrong type, not one that
        // is merely empty.
        QTest::newRow("empty message used as is")
            << int(Command::Kick) << QByteArray(R"({"ok":true,"message":""})") << true << "";
        // Only the JSON value true counts as success. The text "true" and the number 1 are taken
        // as failure, and since no error text came with them the built-in one is reported.
        QTest::newRow("ok as the string true")
            << int(Command::Kick) << QByteArray(R"({"ok":"true"})") << false << "Kick failed.";
        QTest::newRow("ok as the number 1")
            << int(Command::Ban) << QByteArray(R"({"ok":1})") << false << "Ban failed.";
        QTest::newRow("server error text")
            << int(Command::Unban) << QByteArray(R"({"ok":false,"error":"not banned"})") << false
            << "not banned";
        QTest::newRow("error not a string")
            << int(Command::Unban) << QByteArray(R"({"ok":false,"error":4})") << false << "Unban failed.";
        QTest::newRow("unreadable reply")
            << int(Command::Kick) << QByteArray("oops") << false << "Invalid admin response JSON";
    }

    void reportTexts()
    {
        QFETCH(int, command);
        QFETCH(QByteArray, reply);
        FakeAdminServer server(always(reply));
        ServerProcess process;
        process.setAdminPort(server.port());
        // The spy has to be in place before the command runs, because the signal is sent during
        // the call.
        QSignalSpy reports(&process, &ServerProcess::adminCommandFinished);
        const bool result = run(process, Command(command));
        // One command gives exactly one report. Its first argument is the outcome, which must
        // equal the return value, and its second is the text.
        QCOMPARE(reports.size(), 1);
        QTEST(reports.at(0).at(0).toBool(), "ok");
        QTEST(reports.at(0).at(1).toString(), "report");
        QTEST(result, "ok");
    }

    void unreachableServerReportsTheConnectError()
    {
        ServerProcess process;
        // No server listens on this port, so the failure arises in the host itself and must reach
        // the user through the same signal as a refusal by the server.
        process.setAdminPort(Fixtures::unusedPort());
        QSignalSpy reports(&process, &ServerProcess::adminCommandFinished);
        QVERIFY(!process.kickPlayer(1, QString()));
        QVERIFY(reports.at(0).at(1).toString().startsWith(QStringLiteral("Could not connect to admin port")));
    }

    void banList_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("records"); // -1: no list at all, as for a failure
        QTest::addColumn<QStringList>("reports");
        QTest::newRow("two records")
            << QByteArray(R"({"ok":true,"data":{"bans":[{"ip":"1.2.3.4"},{"ip":"5.6.7.8"}]}})") << 2
            << QStringList{};
        // A successful reply without a usable array gives an empty list and no report. Only a
        // failed command gives no list, so callers can tell "nobody is banned" from "could not
        // ask".
        QTest::newRow("no data") << QByteArray(R"({"ok":true})") << 0 << QStringList{};
        QTest::newRow("data without bans") << QByteArray(R"({"ok":true,"data":{}})") << 0 << QStringList{};
        QTest::newRow("bans not an array")
            << QByteArray(R"({"ok":true,"data":{"bans":"1.2.3.4"}})") << 0 << QStringList{};
        QTest::newRow("failure without text")
            << QByteArray(R"({"ok":false})") << -1 << QStringList{"Could not list bans."};
        QTest::newRow("failure with text")
            << QByteArray(R"({"ok":false,"error":"E"})") << -1 << QStringList{"E"};
        QTest::newRow("unreadable reply")
            << QByteArray("{\"ok\":true,") << -1 << QStringList{"Invalid admin response JSON"};
    }

    void banList()
    {
        QFETCH(QByteArray, reply);
        FakeAdminServer server(always(reply));
        ServerProcess process;
        process.setAdminPort(server.port());
        QSignalSpy reports(&process, &ServerProcess::adminCommandFinished);
        const std::optional<QJsonArray> bans = process.listBans();
        // Maps an absent list to -1, which no real list can have as its size.
        QTEST(bans ? int(bans->size()) : -1, "records");
        QStringList texts;
        for (const auto &arguments : reports) {
            // Listing sends a signal only when it fails, so a report of success here would be
            // wrong in itself.
            QCOMPARE(arguments.at(0).toBool(), false);
            texts << arguments.at(1).toString();
        }
        QTEST(texts, "reports");
    }

    void successfulBanPollsAfterTheReport()
    {
        FakeAdminServer server(always(R"({"ok":true})"));
        bool banned = false;
        QVERIFY(withRunningProcess(server, [&](ServerProcess &process) {
            // The window's handler polls on every successful report; the ban's own poll comes after it.
            connect(&process, &ServerProcess::adminCommandFinished, this, [&] { process.pollStatus(); });
            banned = process.banPlayer(3, QString());
        }));
        QVERIFY(banned);
        // The ban goes out first. Its report then triggers the handler's poll, stats and clients,
        // and after the handler has returned banPlayer() polls for itself with the same two.
        QCOMPARE(server.commands(), (QStringList{"ban", "stats", "clients", "stats", "clients"}));
    }

    // A command the relay's contract names that no call of the host sends fails here; the relay's
    // own tests hold its handlers and PROTOCOL.md to the same list.
    void theCallsSendEveryCommandOfTheContract()
    {
        FakeAdminServer server(always(R"({"ok":true})"));
        // A running server is needed because pollStatus() is the call that sends stats and
        // clients.
        QVERIFY(withRunningProcess(server, [](ServerProcess &process) {
            process.pollStatus();
            process.kickPlayer(1, QString());
            process.banPlayer(1, QString());
            process.unbanIp(QStringLiteral("10.0.0.9"));
            process.listBans();
        }));

        QStringList sent = server.commands();
        QStringList named;
        for (QLatin1String command : RelayContract::kAdminCommands)
            named << command;
        sent.removeDuplicates(); // the ban polls once more
        // Both lists are sorted since only the set of names matters. Equality works in both
        // directions: a command that is sent but not named in the contract fails as well.
        sent.sort();
        named.sort();
        QCOMPARE(sent, named);
    }

    void failedBanDoesNotPoll()
    {
        FakeAdminServer server(always(R"({"ok":false})"));
        // Starts as true so that the check below can pass only if banPlayer() really returned
        // false.
        bool banned = true;
        QVERIFY(withRunningProcess(
            server, [&](ServerProcess &process) { banned = process.banPlayer(3, QString()); }));
        QVERIFY(!banned);
        // The single request is the ban itself; a poll after it would add more.
        QCOMPARE(server.requestCount(), 1);
    }
};

QTEST_GUILESS_MAIN(TestModerationCommands)
#include "tst_moderationcommands.moc"
