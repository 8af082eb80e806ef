#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include "serverctl/serverprocess.h"
#include "support/fixtures.h"
#include "support/modalanswer.h"
#include "support/serverfolderwindow.h"
#include "support/windowprobe.h"

// The Ban IP question names what the ban will hit, taken from the player's "address" in the clients
// reply: an IPv4 address, the /64 of an IPv6 address (in brackets), which the server bans as a
// whole, or a bare name.
class TestBanQuestion : public QObject {
    Q_OBJECT

private slots:
    void namesTheAddressInsideTheRecord_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("shownIp");
        QTest::newRow("IPv4 and port") << "203.0.113.7:4000"
                                       << "203.0.113.7";
        QTest::newRow("IPv6 in brackets and port") << "[2001:db8:5::7]:4000"
                                                   << "2001:db8:5::/64";
        QTest::newRow("IPv6, all of the /64 written") << "[2001:DB8:5:0:ffff:ffff:ffff:ffff]:4000"
                                                      << "2001:db8:5::/64";
        QTest::newRow("IPv6 loopback") << "[::1]:43163"
                                       << "::/64";
        QTest::newRow("link-local IPv6 with a scope") << "[fe80::1%eth0]:4000"
                                                      << "fe80::/64";
        QTest::newRow("IPv4 mapped into IPv6") << "[::ffff:198.51.100.2]:5000"
                                               << "198.51.100.2";
        QTest::newRow("IPv6 in brackets, no port") << "[2001:db8::5]"
                                                   << "2001:db8::/64";
        QTest::newRow("unclosed bracket") << "[2001:db8::5"
                                          << "2001:db8::/64";
        QTest::newRow("a name in brackets") << "[somehost]:4000"
                                            << "somehost";
        QTest::newRow("no colon") << "somehost"
                                  << "somehost";
    }

    void namesTheAddressInsideTheRecord()
    {
        QFETCH(QString, address);
        QFETCH(QString, shownIp);
        ServerFolderWindow window;
        WindowProbe &probe = window.probe();
        ServerProcess *process = probe.serverProcess();
        // Nobody answers polls there; the question is answered No, so no command is sent either.
        process->setAdminPort(Fixtures::unusedPort());
        emit process->started();
        emit process->clientsUpdated(QJsonArray{QJsonObject{{"player_id", 7}, {"address", address}}});
        probe.table()->selectRow(0);

        const ModalRecordPtr question = answerNextMessageBox(QMessageBox::No);
        probe.click(probe.button(QStringLiteral("Ban IP")));
        QVERIFY(question->seen);
        QCOMPARE(question->text,
                 QStringLiteral("Ban IP %1 (player 7)?\n\nThey will be disconnected and cannot "
                                "reconnect until unbanned.")
                     .arg(shownIp));
    }
};

QTEST_MAIN(TestBanQuestion)
#include "tst_banquestion.moc"
