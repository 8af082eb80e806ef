#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include "serverctl/serverprocess.h"
#include "shell/mainwindow.h"
#include "support/fakeadminserver.h"
#include "support/modalanswer.h"
#include "support/windowprobe.h"

namespace {

QString commandOf(const QByteArray &line)
{
    return QJsonDocument::fromJson(line).object().value(QStringLiteral("cmd")).toString();
}

// Replies by command name; unknown commands get a bare success.
FakeAdminServer::Handler replies(const QMap<QString, QByteArray> &byCommand)
{
    return [byCommand](const QByteArray &request) {
        return FakeReply::bytes(byCommand.value(commandOf(request), R"({"ok":true})") + '\n');
    };
}

} // namespace

class TestModerationWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeAdminServer> server;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<WindowProbe> probe;

    // A window that believes its server runs, talking to the fake admin server, with two players.
    void setUpWindow(const QMap<QString, QByteArray> &byCommand, const QString &address = "10.1.2.3:4567")
    {
        server = std::make_unique<FakeAdminServer>(replies(byCommand));
        window = std::make_unique<MainWindow>();
        probe = std::make_unique<WindowProbe>(window.get());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        ServerProcess *process = probe->serverProcess();
        process->setAdminPort(server->port());
        emit process->started();
        emit process->clientsUpdated(QJsonArray{QJsonObject{{"player_id", 3}, {"address", "10.9.9.9:1"}},
                                                QJsonObject{{"player_id", 7}, {"address", address}}});
        probe->table()->selectRow(1);
    }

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
    void cleanup()
    {
        probe.reset();
        window.reset();
        server.reset();
    }

    void kickAfterYes()
    {
        setUpWindow({{"kick", R"({"ok":true,"message":"Player 7 kicked"})"}});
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

    void kickAfterNoSendsNothing()
    {
        setUpWindow({});
        const int logLinesBefore = int(probe->logLines().size());
        const ModalRecordPtr question = answerNextMessageBox(QMessageBox::No);
        probe->click(probe->button("Kick"));
        QVERIFY(question->seen);
        QVERIFY(moderationRequests().isEmpty());
        QCOMPARE(probe->logLines().size(), logLinesBefore);
    }

    void banShowsTheIp_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("shownIp");
        QTest::newRow("ip and port") << "10.1.2.3:4567"
                                     << "10.1.2.3";
        QTest::newRow("no colon") << "somehost"
                                  << "somehost";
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
        QCOMPARE(moderationRequests(),
                 (QList<QJsonObject>{{{"cmd", "ban"}, {"playerId", 7}, {"reason", ""}}}));
        QCOMPARE(probe->logLines().last(), QStringLiteral("[ADMIN] Player banned."));
    }

    void noUsableBansShowsTheEmptyListBox_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("empty list") << QByteArray(R"({"ok":true,"data":{"bans":[]}})");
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
        QCOMPARE(moderationRequests(),
                 (QList<QJsonObject>{{{"cmd", "bans"}}, {{"cmd", "unban"}, {"ip", "2.2.2.2"}}}));
        QCOMPARE(probe->statusMessage(), QStringLiteral("2.2.2.2 unbanned"));
    }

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
            boxes = answerMessageBoxes({QMessageBox::Yes, QMessageBox::Ok});
            qobject_cast<QInputDialog *>(dialog)->accept();
        });
        probe->click(probe->button(QStringLiteral("Bans…")));

        QCOMPARE(boxes.size(), size_t(2));
        QVERIFY(boxes[1]->seen);
        QCOMPARE(boxes[1]->title, QStringLiteral("Admin command failed"));
        QCOMPARE(boxes[1]->text, QStringLiteral("<img src=x> E"));
        QCOMPARE(boxes[1]->textFormat, Qt::PlainText);
        QCOMPARE(boxes[1]->icon, QMessageBox::Warning);
        QCOMPARE(probe->logLines().last(), QStringLiteral("[ADMIN ERROR] <img src=x> E"));
        QCOMPARE(probe->statusMessage(), QStringLiteral("Admin error: <img src=x> E"));
    }

    void failedListingShowsTheWarningThenTheEmptyList()
    {
        setUpWindow({{"bans", R"({"ok":false})"}});
        const std::vector<ModalRecordPtr> boxes = answerMessageBoxes({QMessageBox::Ok, QMessageBox::Ok});
        probe->click(probe->button(QStringLiteral("Bans…")));
        QCOMPARE(boxes[0]->title, QStringLiteral("Admin command failed"));
        QCOMPARE(boxes[0]->text, QStringLiteral("Could not list bans."));
        QCOMPARE(boxes[1]->title, QStringLiteral("Banned IPs"));
        QCOMPARE(boxes[1]->text, QStringLiteral("No IPs are currently banned."));
        QCOMPARE(probe->logLines().last(), QStringLiteral("[ADMIN ERROR] Could not list bans."));
    }

    void playerLabelMarkupIsShownLiterally()
    {
        setUpWindow({{"kick", R"({"ok":true})"}}, QStringLiteral("<a href='x'>addr</a>"));
        const ModalRecordPtr question = answerNextMessageBox(QMessageBox::No);
        probe->click(probe->button("Kick"));
        QCOMPARE(question->text, QStringLiteral("Kick player 7 (<a href='x'>addr</a>)? They can reconnect."));
        QCOMPARE(question->textFormat, Qt::PlainText);
    }
};

QTEST_MAIN(TestModerationWindow)
#include "tst_moderationwindow.moc"
