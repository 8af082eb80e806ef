/*
 * Drives the real main window through its Kick, Ban IP and Bans… buttons and checks what the
 * operator sees and hears against what reaches a fake admin server. Most tests fake a running
 * server by emitting the process object's signals; those about polling or about focus after a kick
 * or ban start a scripted process instead, so that real polls fill the table. Since a click
 * returns only when its dialogs are done, each test arms its dialog answers first, then clicks,
 * then checks the dialog records, the requests, the log and the status bar. The fake server and
 * the window are shared fixture state, torn down after each test run.
 */
#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QtTest>

#include "contract/relaycontract.h"
#include "serverctl/serverprocess.h"
#include "shell/mainwindow.h"
#include "support/fakeadminserver.h"
#include "support/fixtures.h"
#include "support/modalanswer.h"
#include "support/serverfolderwindow.h"
#include "support/windowprobe.h"

namespace {

// Replies by command name; unknown commands get a bare success.
FakeAdminServer::Handler replies(const QMap<QString, QByteArray> &byCommand)
{
    // The map is captured by value because the server calls the handler long after the caller's
    // temporary map is gone. The line feed that ends a reply is added here, so map entries must
    // not carry their own.
    return [byCommand](const QByteArray &request) {
        return FakeReply::bytes(byCommand.value(FakeAdminServer::commandOf(request), R"({"ok":true})") +
                                '\n');
    };
}

// A successful "bans" reply line of exactly `size` bytes (no line feed): a thousand bans, then
// white space before the last brace, which JSON allows, up to the size.
QByteArray listReply(qsizetype size)
{
    QByteArray reply = R"({"ok":true,"data":{"bans":[)";
    for (int i = 0; i < 1000; ++i) {
        // Only the first record goes without a leading comma, which keeps the array valid JSON.
        reply += QStringLiteral(R"(%1{"ip":"10.0.%2.%3","reason":"spam"})")
                     .arg(i == 0 ? QString() : QStringLiteral(","))
                     .arg(i / 256)
                     .arg(i % 256)
                     .toLatin1();
    }
    reply += "]}";
    // The extra 1 leaves room for the closing brace appended next, so the padded reply ends
    // exactly on the size asked for.
    reply += QByteArray(size - reply.size() - 1, ' ');
    return reply + '}';
}

// Holds the window's once-a-second poll, so that any poll seen afterwards is one a command caused.
int holdPeriodicPolls(MainWindow &window)
{
    int held = 0;
    // Only timers owned directly by the window are looked at. Repeating ones are stopped and
    // single-shot ones left alone, since those may belong to a command under way. The count lets a
    // caller check that it held exactly the one poll it meant to.
    for (QTimer *timer : window.findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (timer->isActive() && !timer->isSingleShot()) {
            timer->stop();
            ++held;
        }
    }
    return held;
}

} // namespace

// Each private slot is a test, and a slot whose name ends in _data supplies the rows for the test
// of the same name. The fixture members are filled by setUpWindow(), or in part by tests that
// start their own window, and emptied by cleanup().
class TestModerationWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeAdminServer> server;
    // Declared after the server, so that even without cleanup() the window would be destroyed
    // first.
    std::unique_ptr<ServerFolderWindow> window;
    // Points into the object held by `window`, so it is valid only while that object lives.
    WindowProbe *probe = nullptr;

    // A window that believes its server runs, talking to the fake admin server, with two players.
    void setUpWindow(const QMap<QString, QByteArray> &byCommand, const QString &address = "10.1.2.3:4567")
    {
        // The server has to exist before the window is told of it, because its port is handed to
        // the process object below.
        server = std::make_unique<FakeAdminServer>(replies(byCommand));
        window = std::make_unique<ServerFolderWindow>();
        probe = &window->probe();
        QVERIFY(QTest::qWaitForWindowExposed(&window->window()));
        ServerProcess *process = probe->serverProcess();
        process->setAdminPort(server->port());
        // No process is launched: emitting the signal by hand is what puts the window into its
        // running state. The client list follows as if a poll had delivered it.
        emit process->started();
        emit process->clientsUpdated(QJsonArray{QJsonObject{{"player_id", 3}, {"address", "10.9.9.9:1"}},
                                                QJsonObject{{"player_id", 7}, {"address", address}}});
        // Row 1 is player 7, the one the tests act on. Player 3 in row 0 is there so that acting
        // on the wrong row would show.
        probe->table()->selectRow(1);
    }

    // Drops the polling commands and keeps the rest in order of arrival. Tests compare the whole
    // list, so a duplicate or an unexpected extra command fails them as surely as a missing one.
    QList<QJsonObject> moderationRequests() const
    {
        QList<QJsonObject> requests;
        for (const QJsonObject &request : server->requestObjects()) {
            const QString command = request.value("cmd").toString();
            if (command != QLatin1String("stats") && command != QLatin1String("clients"))
                requests << request;
        }
        return requests;
    }

private slots:
    // Qt Test runs this after every test and every data row, also after a failed one. The probe
    // pointer goes first as it points into the window, and the window goes before the server it
    // talks to. Tests that never filled `window` merely reset an empty pointer.
    void cleanup()
    {
        probe = nullptr;
        window.reset();
        server.reset();
    }

    // Follows one kick from the question to the report: the text asked, the request sent, and the
    // server's message repeated in the log with a prefix and in the status bar without one.
    void kickAfterYes()
    {
        setUpWindow({{"kick", R"({"ok":true,"message":"Player 7 kicked"})"}});
        // Armed before the click, because the click does not return until the question has been
        // answered.
        const ModalRecordPtr question = answerNextMessageBox(QMessageBox::Yes);
        probe->click(probe->button("Kick"));

        QVERIFY(question->seen);
        QCOMPARE(question->title, QStringLiteral("Kick player"));
        QCOMPARE(question->text, QStringLiteral("Kick player 7 (10.1.2.3:4567)? They can reconnect."));
        QCOMPARE(question->textFormat, Qt::PlainText);
        QCOMPARE(moderationRequests(),
                 (QList<QJsonObject>{{{"cmd", "kick"}, {"playerId", 7}, {"reason", ""}}}));
        QCOMPARE(probe->logLines().last(), QStringLiteral("[ADMIN] Player 7 kicked"));
        QCOMPARE(probe->statusMessage(), QStringLiteral("Player 7 kicked"));
    }

    void questionSaysThePlayersLabel_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("described");
        QTest::newRow("Kick") << "Kick"
                              << "bot-3"
                              << "Label: bot-3";
        QTest::newRow("Ban IP") << "Ban IP"
                                << "bot-3"
                                << "Label: bot-3";
        // Without a label the description must be empty, rather than a bare "Label: " with nothing
        // after it.
        QTest::newRow("no label") << "Kick" << QString() << QString();
    }

    // The question's text names id and address; a screen reader hears as well the label by which
    // the operator found the row. The text stays as it is.
    void questionSaysThePlayersLabel()
    {
        QFETCH(QString, button);
        QFETCH(QString, label);
        QFETCH(QString, described);
        setUpWindow({});
        // Replaces the list from setUpWindow() with one that has labels. Player 3 gets a different
        // label, so that reading the wrong row would be noticed.
        emit probe->serverProcess()->clientsUpdated(
            QJsonArray{QJsonObject{{"player_id", 3}, {"address", "10.9.9.9:1"}, {"label", "other"}},
                       QJsonObject{{"player_id", 7}, {"address", "10.1.2.3:4567"}, {"label", label}}});
        // The row is selected again because the table has just been given a new list.
        probe->table()->selectRow(1);
        QString heard;
        QString shown;
        // The texts are read inside the handler, while the box is still open. Answering No ends
        // the click without a command, which the last check relies on.
        const ModalRecordPtr question = handleNextModal([&](QDialog *dialog) {
            auto *box = qobject_cast<QMessageBox *>(dialog);
            heard = QAccessible::queryAccessibleInterface(box)->text(QAccessible::Description);
            shown = box->text();
            box->button(QMessageBox::No)->click();
        });
        probe->click(probe->button(button));
        QVERIFY(question->seen);
        QCOMPARE(heard, described);
        QVERIFY(shown.contains(QStringLiteral("10.1.2.3")));
        QVERIFY(!shown.contains(QStringLiteral("bot-3")));
        QVERIFY(moderationRequests().isEmpty());
    }

    void kickAfterNoSendsNothing()
    {
        setUpWindow({});
        // Counted after the set-up, which may log lines of its own, so that only lines caused by
        // the declined kick would make a difference.
        const int logLinesBefore = int(probe->logLines().size());
        const ModalRecordPtr question = answerNextMessageBox(QMessageBox::No);
        probe->click(probe->button("Kick"));
        QVERIFY(question->seen);
        QVERIFY(moderationRequests().isEmpty());
        QCOMPARE(probe->logLines().size(), logLinesBefore);
    }

    // Either reply must lead to the same request. Only the log line differs, and whether a warning
    // box follows.
    void playerLeavingDuringTheQuestionIsStillTheOneKicked_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<bool>("warned");
        QTest::newRow("the server kicks")
            << QByteArray(R"({"ok":true,"message":"Player 7 kicked"})") << "[ADMIN] Player 7 kicked" << false;
        QTest::newRow("the server no longer knows the player")
            << QByteArray(R"({"ok":false,"error":"Player 7 not found"})")
            << "[ADMIN ERROR] Player 7 not found" << true;
    }

    // The player to kick is settled when the question opens. An update that arrives behind it
    // shrinks the table to player 3, yet the request must still carry id 7 and not whichever row
    // is there now.
    void playerLeavingDuringTheQuestionIsStillTheOneKicked()
    {
        QFETCH(QByteArray, reply);
        setUpWindow({{"kick", reply}});
        ServerProcess *process = probe->serverProcess();
        std::vector<ModalRecordPtr> warning;
        const ModalRecordPtr question = handleNextModal([&](QDialog *dialog) {
            // A poll behind the open question: player 7 has left, player 3 remains.
            emit process->clientsUpdated(
                QJsonArray{QJsonObject{{"player_id", 3}, {"address", "10.9.9.9:1"}}});
            // The warning can open only after Yes, so its answer is armed here, between the
            // question's appearance and the click that closes it. After a successful kick no box
            // comes and the record stays unseen.
            warning = answerMessageBoxes({QMessageBox::Ok});
            qobject_cast<QMessageBox *>(dialog)->button(QMessageBox::Yes)->click();
        });
        probe->click(probe->button("Kick"));

        QVERIFY(question->seen);
        QCOMPARE(question->text, QStringLiteral("Kick player 7 (10.1.2.3:4567)? They can reconnect."));
        // Shows that the update really took effect while the question was open; otherwise the
        // check on the request would prove nothing.
        QCOMPARE(probe->table()->rowCount(), 1);
        QCOMPARE(probe->table()->item(0, 0)->text(), QStringLiteral("3"));
        QCOMPARE(moderationRequests(),
                 (QList<QJsonObject>{{{"cmd", "kick"}, {"playerId", 7}, {"reason", ""}}}));
        QTEST(probe->logLines().last(), "logged");
        QTEST(warning.at(0)->seen, "warned");
    }

    void onlyASuccessfulCommandPolls_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QStringList>("sent"); // by the click, in order
        const QByteArray done = R"({"ok":true})";
        const QByteArray refused = R"({"ok":false,"error":"refused"})";
        // A successful command is followed by one stats and clients pair, so the table catches up
        // at once. A refused one changed nothing and is followed by no poll.
        QTest::newRow("kick succeeds") << "Kick" << done << QStringList{"kick", "stats", "clients"};
        QTest::newRow("kick fails") << "Kick" << refused << QStringList{"kick"};
        // The window's poll, then the ban's own.
        QTest::newRow("ban succeeds")
            << "Ban IP" << done << QStringList{"ban", "stats", "clients", "stats", "clients"};
        QTest::newRow("ban fails") << "Ban IP" << refused << QStringList{"ban"};
    }

    // With a server process that really runs: a poll is sent only then.
    void onlyASuccessfulCommandPolls()
    {
        QFETCH(QString, button);
        QFETCH(QByteArray, reply);
        const QByteArray clients =
            R"({"ok":true,"data":{"clients":[{"player_id":7,"address":"10.1.2.3:4"}]}})";
        // Kick and ban share the row's reply, since each row presses only one of the buttons.
        // "stats" is not in the map and gets the bare success.
        server = std::make_unique<FakeAdminServer>(
            replies({{"kick", reply}, {"ban", reply}, {"clients", clients}}));
        // The scripted process prints "ready" and then stays alive until stopped, which keeps the
        // window polling the fake server's port.
        ServerFolderWindow running(ServerFolderWindow::scripted(
            QJsonArray{QJsonArray{"out", "ready\n"}, QJsonArray{"wait"}}, server->port()));
        WindowProbe &host = running.probe();
        host.click(host.startButton());
        QTRY_VERIFY_WITH_TIMEOUT(host.logLines().contains(QStringLiteral("ready")), Fixtures::kProcessWaitMs);
        // The row can only come from a real poll, so this also waits until polling works before it
        // is held.
        QTRY_COMPARE_WITH_TIMEOUT(host.table()->rowCount(), 1, Fixtures::kProcessWaitMs);
        // Must come after the table has filled, as the poll is what fills it. Exactly one timer is
        // expected: with none held, a periodic poll could slip in among the commands compared
        // below.
        QCOMPARE(holdPeriodicPolls(running.window()), 1);
        host.table()->selectRow(0);

        // Marks where the click's own commands begin; the polls sent during start-up are cut off
        // by mid() below.
        const int before = server->requestCount();
        // The second answer is for the warning, which comes only if the command fails. On success
        // its record must stay unseen.
        const std::vector<ModalRecordPtr> boxes = answerMessageBoxes({QMessageBox::Yes, QMessageBox::Ok});
        host.click(host.button(button));
        QVERIFY(boxes.at(0)->seen);
        QCOMPARE(boxes.at(1)->seen, reply.contains("false")); // the failure's warning box
        QTEST(server->commands().mid(before), "sent");
        host.click(host.stopButton());
    }

    void focusReturnsToTheTableWhenThePlayerGoes_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("report");
        QTest::newRow("Kick") << "Kick"
                              << "Player 7 kicked";
        // The ban reply below carries no message, so the report expected is the window's own
        // wording, while the kick row expects the server's.
        QTest::newRow("Ban IP") << "Ban IP"
                                << "Player banned.";
    }

    // Pressed from the keyboard: the command's poll no longer lists the player, so Kick and Ban IP
    // have nothing to act on; the keyboard goes back to the table for the next player, and the
    // outcome is said there.
    void focusReturnsToTheTableWhenThePlayerGoes()
    {
        QFETCH(QString, button);
        QFETCH(QString, report);
        // Shared with the handler, which lives in the server until cleanup() and so outlasts this
        // function's locals. Being atomic, the flag can be set and read on different threads.
        auto removed = std::make_shared<std::atomic<bool>>(false);
        server = std::make_unique<FakeAdminServer>([removed](const QByteArray &request) {
            const QString command = FakeAdminServer::commandOf(request);
            if (command == QLatin1String("kick") || command == QLatin1String("ban")) {
                // From here on the client lists leave out player 7, as if the command had taken
                // effect on the server.
                removed->store(true);
                return FakeReply::bytes(command == QLatin1String("kick")
                                            ? R"({"ok":true,"message":"Player 7 kicked"})"
                                              "\n"
                                            : R"({"ok":true})"
                                              "\n");
            }
            // The comma belongs to player 7's piece, so the array is valid JSON with or without
            // it.
            const QByteArray seven = removed->load() ? "" : R"({"player_id":7,"address":"10.1.2.3:4"},)";
            return FakeReply::bytes(R"({"ok":true,"data":{"clients":[)" + seven +
                                    R"({"player_id":8,"address":"10.1.2.4:4"}]}})"
                                    "\n");
        });
        ServerFolderWindow running(ServerFolderWindow::scripted(
            QJsonArray{QJsonArray{"out", "ready\n"}, QJsonArray{"wait"}}, server->port()));
        WindowProbe &host = running.probe();
        // Keyboard focus is given only to widgets of an active window, so the focus checks need
        // this first.
        QVERIFY(QTest::qWaitForWindowActive(&running.window()));
        host.click(host.startButton());
        QTRY_COMPARE_WITH_TIMEOUT(host.table()->rowCount(), 2, Fixtures::kProcessWaitMs);
        // With the periodic poll held, player 7 can leave the table only through the poll that the
        // command itself causes.
        holdPeriodicPolls(running.window());
        QTableWidget *table = host.table();
        table->setFocus(Qt::TabFocusReason);
        // Down takes the table from no current row to the first one, player 7, the way a keyboard
        // user would select it.
        QTest::keyClick(table, Qt::Key_Down);
        QCOMPARE(table->currentRow(), 0);
        QPushButton *pressed = host.button(button);
        pressed->setFocus(Qt::BacktabFocusReason);
        QTRY_VERIFY(pressed->hasFocus());

        const ModalRecordPtr question = answerNextMessageBox(QMessageBox::Yes);
        // Space presses the focused button. The question, the command and the poll after it all
        // run within this call, so the checks below need no waiting.
        QTest::keyClick(pressed, Qt::Key_Space);
        QVERIFY(question->seen);
        QCOMPARE(table->rowCount(), 1);
        // The poll removed the selected player and nothing is selected in its place. A disabled
        // button cannot keep the focus, which is why it has to go somewhere useful.
        QVERIFY(!pressed->isEnabled());
        // The window's focus, which the keyboard finds when the question's box has handed it back.
        QCOMPARE(running.window().focusWidget(), table);
        QCOMPARE(table->accessibleDescription(), report);
        QCOMPARE(host.statusMessage(), report);
        host.click(host.stopButton());
    }

    void banSaysWhoElseWent_data()
    {
        QTest::addColumn<QByteArray>("afterBan"); // the players listed once the ban is done
        QTest::addColumn<QString>("said");
        const QByteArray other = R"({"player_id":9,"address":"10.0.0.6:1"})";
        QTest::newRow("all behind the address went")
            << other << "Player 2 (bot-2) banned (IP 10.0.0.5), and 2 other players behind that address.";
        // Players 3 and 4 shared the banned address with player 2. If both vanish the count is 2;
        // with player 4 still listed it is 1, and the wording turns singular. Player 9 has another
        // address and must not be counted.
        QTest::newRow("one of them still listed")
            << QByteArray(R"({"player_id":4,"address":"10.0.0.5:3"},)") + other
            << "Player 2 (bot-2) banned (IP 10.0.0.5), and 1 other player behind that address.";
    }

    // The server's report names the one player banned; the others behind the address are gone
    // from the table as well, and a screen reader hears how many. The log and the status bar keep
    // the report as it came.
    void banSaysWhoElseWent()
    {
        QFETCH(QByteArray, afterBan);
        QFETCH(QString, said);
        const QByteArray report = "Player 2 (bot-2) banned (IP 10.0.0.5).";
        auto banned = std::make_shared<std::atomic<bool>>(false);
        server = std::make_unique<FakeAdminServer>([banned, afterBan, report](const QByteArray &request) {
            const QString command = FakeAdminServer::commandOf(request);
            if (command == QLatin1String("ban")) {
                banned->store(true);
                // Compact output keeps the object on one line, which matters because a line feed
                // ends the reply.
                const QJsonObject reply{{"ok", true}, {"message", QString::fromLatin1(report)}};
                return FakeReply::bytes(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
            }
            const QByteArray before = R"({"player_id":2,"address":"10.0.0.5:1","label":"bot-2"},)"
                                      R"({"player_id":3,"address":"10.0.0.5:2"},)"
                                      R"({"player_id":4,"address":"10.0.0.5:3"},)"
                                      R"({"player_id":9,"address":"10.0.0.6:1"})";
            return FakeReply::bytes(R"({"ok":true,"data":{"clients":[)" +
                                    (banned->load() ? afterBan : before) + "]}}\n");
        });
        ServerFolderWindow running(ServerFolderWindow::scripted(
            QJsonArray{QJsonArray{"out", "ready\n"}, QJsonArray{"wait"}}, server->port()));
        WindowProbe &host = running.probe();
        QVERIFY(QTest::qWaitForWindowActive(&running.window()));
        host.click(host.startButton());
        QTRY_COMPARE_WITH_TIMEOUT(host.table()->rowCount(), 4, Fixtures::kProcessWaitMs);
        holdPeriodicPolls(running.window());
        QTableWidget *table = host.table();
        table->setFocus(Qt::TabFocusReason);
        QTest::keyClick(table, Qt::Key_Down);
        // Row 0 is player 2, the one the server's report names.
        QCOMPARE(table->currentRow(), 0);
        QPushButton *ban = host.button(QStringLiteral("Ban IP"));
        ban->setFocus(Qt::BacktabFocusReason);
        QTRY_VERIFY(ban->hasFocus());

        const ModalRecordPtr question = answerNextMessageBox(QMessageBox::Yes);
        QTest::keyClick(ban, Qt::Key_Space);
        QVERIFY(question->seen);
        QCOMPARE(running.window().focusWidget(), table);
        // Only the description heard at the table has the count added. The status bar and the log,
        // checked next, must hold the report unchanged.
        QCOMPARE(table->accessibleDescription(), said);
        QCOMPARE(host.statusMessage(), QString::fromLatin1(report));
        QCOMPARE(host.logLines().last(), QStringLiteral("[ADMIN] %1").arg(QString::fromLatin1(report)));
        host.click(host.stopButton());
    }

    // Unbanning leaves the Bans… button usable, so the focus returns to that button and the
    // outcome is said there, unlike a kick or ban, which moves the focus to the table.
    void unbanOutcomeIsSaidOnBans()
    {
        setUpWindow({{"bans", R"({"ok":true,"data":{"bans":[{"ip":"1.1.1.1"}]}})"},
                     {"unban", R"({"ok":true,"message":"1.1.1.1 unbanned"})"}});
        QVERIFY(QTest::qWaitForWindowActive(&window->window()));
        QPushButton *bans = probe->button(QStringLiteral("Bans…"));
        bans->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(bans->hasFocus());
        ModalRecordPtr confirmation;
        QString offered;
        const ModalRecordPtr chooser = handleNextModal([&](QDialog *dialog) {
            // The chooser's combo box says the entry it offers, not only its label.
            offered = dialog->findChild<QComboBox *>()->accessibleDescription();
            // The confirmation follows once the chooser is accepted, so its answer has to be armed
            // before accept().
            confirmation = answerNextMessageBox(QMessageBox::Yes);
            dialog->accept();
        });
        QTest::keyClick(bans, Qt::Key_Space);
        QVERIFY(chooser->seen);
        QCOMPARE(offered, QStringLiteral("1.1.1.1 (1 ban)"));
        // The record stays null if the chooser's handler never ran, so the pointer is tested
        // before it is used.
        QVERIFY(confirmation && confirmation->seen);
        QCOMPARE(window->window().focusWidget(), bans);
        QCOMPARE(bans->accessibleDescription(), QStringLiteral("1.1.1.1 unbanned"));
    }

    void banShowsTheIp_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("shownIp");
        QTest::newRow("ip and port") << "10.1.2.3:4567"
                                     << "10.1.2.3";
        QTest::newRow("no colon") << "somehost"
                                  << "somehost";
        // Everything before the colon counts as the IP, so here it is empty. The question then
        // shows a gap, and the ban still goes ahead.
        QTest::newRow("leading colon") << ":4567"
                                       << "";
    }

    void banShowsTheIp()
    {
        QFETCH(QString, address);
        QFETCH(QString, shownIp);
        setUpWindow({{"ban", R"({"ok":true})"}}, address);
        const ModalRecordPtr question = answerNextMessageBox(QMessageBox::Yes);
        probe->click(probe->button("Ban IP"));
        QCOMPARE(question->title, QStringLiteral("Ban IP"));
        QCOMPARE(question->text,
                 QStringLiteral("Ban IP %1 (player 7)?\n\nThey will be disconnected and cannot "
                                "reconnect until unbanned.")
                     .arg(shownIp));
        // The request names the player by id and carries no address, so an address that cannot be
        // split affects only the question's text.
        QCOMPARE(moderationRequests(),
                 (QList<QJsonObject>{{{"cmd", "ban"}, {"playerId", 7}, {"reason", ""}}}));
        // The reply has no message, so the window's own wording is logged.
        QCOMPARE(probe->logLines().last(), QStringLiteral("[ADMIN] Player banned."));
    }

    void noUsableBansShowsTheEmptyListBox_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("empty list") << QByteArray(R"({"ok":true,"data":{"bans":[]}})");
        // Four unusable entries: an empty ip, no ip at all, an ip that is a number, and a bare
        // string instead of an object. Each is passed over, which leaves the same result as an
        // empty list.
        QTest::newRow("no record with an ip")
            << QByteArray(R"({"ok":true,"data":{"bans":[{"ip":""},{"reason":"x"},{"ip":5},"1.2.3.4"]}})");
    }

    void noUsableBansShowsTheEmptyListBox()
    {
        QFETCH(QByteArray, reply);
        setUpWindow({{"bans", reply}});
        const ModalRecordPtr box = answerNextMessageBox(QMessageBox::Ok);
        probe->click(probe->button(QStringLiteral("Bans…")));
        QCOMPARE(box->title, QStringLiteral("Banned IPs"));
        QCOMPARE(box->text, QStringLiteral("No IPs are currently banned."));
        QCOMPARE(box->icon, QMessageBox::Information);
    }

    // Checks how entries are built: ip and reason joined by a dash, the ip alone where there is no
    // reason, and no entry where the ip is empty. Markup in a reason stays literal text.
    void unbanChosenEntry()
    {
        setUpWindow({{"bans", R"({"ok":true,"data":{"bans":[{"ip":"1.1.1.1","reason":"<b>spam</b>"},)"
                              R"({"ip":"2.2.2.2"},{"ip":"","reason":"skipped"}]}})"},
                     {"unban", R"({"ok":true,"message":"2.2.2.2 unbanned"})"}});
        ModalRecordPtr confirmation;
        const ModalRecordPtr chooser = handleNextModal([&confirmation](QDialog *dialog) {
            auto *input = qobject_cast<QInputDialog *>(dialog);
            QCOMPARE(input->textValue(), QStringLiteral("1.1.1.1 — <b>spam</b>")); // the first is preselected
            input->setTextValue(QStringLiteral("2.2.2.2"));
            confirmation = answerNextMessageBox(QMessageBox::Yes);
            input->accept();
        });
        probe->click(probe->button(QStringLiteral("Bans…")));

        QCOMPARE(chooser->title, QStringLiteral("Banned IPs"));
        QCOMPARE(chooser->text, QStringLiteral("Select an IP to unban:"));
        QCOMPARE(chooser->items, (QStringList{QStringLiteral("1.1.1.1 — <b>spam</b>"), "2.2.2.2"}));
        QVERIFY(confirmation && confirmation->seen);
        QCOMPARE(confirmation->title, QStringLiteral("Unban IP"));
        QCOMPARE(confirmation->text, QStringLiteral("Remove 2.2.2.2 from the ban list?"));
        // The list is fetched first, and the unban then names the entry picked, not the
        // preselected one.
        QCOMPARE(moderationRequests(),
                 (QList<QJsonObject>{{{"cmd", "bans"}}, {{"cmd", "unban"}, {"ip", "2.2.2.2"}}}));
        QCOMPARE(probe->statusMessage(), QStringLiteral("2.2.2.2 unbanned"));
    }

    void chooserSaysHowManyBans_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("count");
        QTest::newRow("one") << QByteArray(R"({"ok":true,"data":{"bans":[{"ip":"1.1.1.1"}]}})") << "1 ban";
        // The record with the empty ip is not offered and not counted, so four records make "3
        // bans".
        QTest::newRow("three, one without an ip")
            << QByteArray(R"({"ok":true,"data":{"bans":[{"ip":"1.1.1.1","reason":"spam"},{"ip":"2.2.2.2"},)"
                          R"({"ip":""},{"ip":"3.3.3.3"}]}})")
            << "3 bans";
    }

    // The number of bans is heard with the entry offered, and in the list as it opens; the dialog's
    // own texts stay as they are.
    void chooserSaysHowManyBans()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, count);
        setUpWindow({{"bans", reply}});
        QString described;
        QString listDescribed;
        QString movedTo;
        const ModalRecordPtr chooser = handleNextModal([&](QDialog *dialog) {
            auto *combo = dialog->findChild<QComboBox *>();
            described = QAccessible::queryAccessibleInterface(combo)->text(QAccessible::Description);
            listDescribed = combo->view()->accessibleDescription();
            combo->setCurrentIndex(combo->count() - 1);
            movedTo = combo->accessibleDescription();
            dialog->reject();
        });
        probe->click(probe->button(QStringLiteral("Bans…")));
        QVERIFY(chooser->seen);
        QCOMPARE(described, QStringLiteral("%1 (%2)").arg(chooser->items.first(), count));
        QCOMPARE(listDescribed, count);
        QCOMPARE(movedTo, QStringLiteral("%1 (%2)").arg(chooser->items.last(), count));
        QCOMPARE(chooser->text, QStringLiteral("Select an IP to unban:"));
        QCOMPARE(chooser->title, QStringLiteral("Banned IPs"));
    }

    // Opening the chooser already costs one "bans" request, so that one is expected and no "unban"
    // may follow it.
    void cancelledChooserSendsNothing()
    {
        setUpWindow({{"bans", R"({"ok":true,"data":{"bans":[{"ip":"1.1.1.1"}]}})"}});
        const ModalRecordPtr chooser = handleNextModal([](QDialog *dialog) { dialog->reject(); });
        probe->click(probe->button(QStringLiteral("Bans…")));
        QVERIFY(chooser->seen);
        QCOMPARE(moderationRequests(), (QList<QJsonObject>{{{"cmd", "bans"}}}));
    }

    void failedUnbanIsReportedEverywhere()
    {
        setUpWindow({{"bans", R"({"ok":true,"data":{"bans":[{"ip":"1.1.1.1"}]}})"},
                     {"unban", R"({"ok":false,"error":"<img src=x> E"})"}});
        std::vector<ModalRecordPtr> boxes;
        const ModalRecordPtr chooser = handleNextModal([&boxes](QDialog *dialog) {
            // Yes answers the confirmation and Ok the warning about the failure, in the order they
            // open.
            boxes = answerMessageBoxes({QMessageBox::Yes, QMessageBox::Ok});
            qobject_cast<QInputDialog *>(dialog)->accept();
        });
        probe->click(probe->button(QStringLiteral("Bans…")));

        // The vector is filled only if the chooser appeared, so its size is checked before it is
        // indexed.
        QCOMPARE(boxes.size(), size_t(2));
        QVERIFY(boxes[1]->seen);
        QCOMPARE(boxes[1]->title, QStringLiteral("Admin command failed"));
        QCOMPARE(boxes[1]->text, QStringLiteral("<img src=x> E"));
        QCOMPARE(boxes[1]->textFormat, Qt::PlainText);
        QCOMPARE(boxes[1]->icon, QMessageBox::Warning);
        // The same server text carries a different prefix in each place: the log uses "[ADMIN
        // ERROR]", the status bar "Admin error:", and the box none. Its markup has to come through
        // untouched in all three.
        QCOMPARE(probe->logLines().last(), QStringLiteral("[ADMIN ERROR] <img src=x> E"));
        QCOMPARE(probe->statusMessage(), QStringLiteral("Admin error: <img src=x> E"));
    }

    // A ban list the host could not have is a failure, shown as one: never followed by the box that
    // says nobody is banned. Replies at the admin channel's size bound, on either side of it.
    void failedListingShowsOnlyTheWarning_data()
    {
        const qsizetype cap = RelayContract::kAdminReplyMaxBytes;
        QTest::addColumn<QByteArray>("reply"); // sent as it stands, then the connection closes
        QTest::addColumn<QString>("warning");
        QTest::newRow("refused by the server")
            << QByteArray("{\"ok\":false}\n") << QStringLiteral("Could not list bans.");
        // The line feed is not part of the size given to listReply(), so the reply proper is one
        // byte too long by itself. The content is otherwise a valid list, which leaves its length
        // as the only ground for refusal.
        QTest::newRow("one byte over the bound")
            << listReply(cap + 1) + '\n'
            << QStringLiteral("Admin response larger than %1 bytes").arg(cap);
        // The first 2000 bytes stop in the middle of the ban array and have no line feed, so the
        // reader never gets a complete line.
        QTest::newRow("cut short") << listReply(4096).left(2000)
                                   << QStringLiteral("Timed out waiting for admin response");
        QTest::newRow("not JSON") << QByteArray("<html>502 Bad Gateway</html>\n")
                                  << QStringLiteral("Invalid admin response JSON");
    }

    void failedListingShowsOnlyTheWarning()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, warning);
        setUpWindow({});
        // Set in place of the replies() handler because that one would add a line feed to every
        // reply, and the row that is cut short must arrive without one.
        server->setHandler([reply](const QByteArray &request) {
            return FakeAdminServer::commandOf(request) == QLatin1String("bans")
                       ? FakeReply::bytes(reply)
                       : FakeReply::bytes("{\"ok\":true}\n");
        });
        // Two answers are armed although one box is expected: a second box would be closed and
        // recorded instead of blocking the test, and the check below then reports its text.
        const std::vector<ModalRecordPtr> boxes = answerMessageBoxes({QMessageBox::Ok, QMessageBox::Ok});
        probe->click(probe->button(QStringLiteral("Bans…")));
        QVERIFY(boxes[0]->seen);
        QCOMPARE(boxes[0]->title, QStringLiteral("Admin command failed"));
        QCOMPARE(boxes[0]->text, warning);
        QVERIFY2(!boxes[1]->seen, qPrintable(boxes[1]->text)); // every box comes within the click
        QCOMPARE(probe->logLines().last(), QStringLiteral("[ADMIN ERROR] %1").arg(warning));
        QCOMPARE(probe->statusMessage(), QStringLiteral("Admin error: %1").arg(warning));
    }

    // The longest reply the relay may send is read and offered whole.
    void listAtTheBoundIsOffered()
    {
        const QByteArray reply = listReply(RelayContract::kAdminReplyMaxBytes);
        // Checks the test's own input, since a reply even slightly shorter would no longer test
        // the bound.
        QCOMPARE(reply.size(), qsizetype(RelayContract::kAdminReplyMaxBytes));
        setUpWindow({{"bans", reply}});
        const ModalRecordPtr chooser = handleNextModal([](QDialog *dialog) { dialog->reject(); });
        probe->click(probe->button(QStringLiteral("Bans…")));
        QVERIFY(chooser->seen);
        QCOMPARE(chooser->title, QStringLiteral("Banned IPs"));
        QCOMPARE(chooser->items.size(), qsizetype(1000));
        QCOMPARE(chooser->items.first(), QStringLiteral("10.0.0.0 — spam"));
        // The thousandth ban has index 999, which is 3 × 256 + 231. Finding it last shows that the
        // list was not cut at the end.
        QCOMPARE(chooser->items.last(), QStringLiteral("10.0.3.231 — spam"));
    }

    void playerLabelMarkupIsShownLiterally()
    {
        // The markup is passed as the player's address, which the question repeats. Answering No
        // is enough here, as only the question is checked.
        setUpWindow({{"kick", R"({"ok":true})"}}, QStringLiteral("<a href='x'>addr</a>"));
        const ModalRecordPtr question = answerNextMessageBox(QMessageBox::No);
        probe->click(probe->button("Kick"));
        QCOMPARE(question->text, QStringLiteral("Kick player 7 (<a href='x'>addr</a>)? They can reconnect."));
        QCOMPARE(question->textFormat, Qt::PlainText);
    }
};

// Supplies main() with an application object and runs the slots above. The .moc file is included
// after it because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestModerationWindow)
#include "tst_moderationwindow.moc"
