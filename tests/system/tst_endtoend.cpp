/*
 * Drives the host window by clicks against the relay server and bot processes, and reads the
 * results from its table, labels and log pane. initTestCase copies the relay into a temporary
 * folder and saves the settings the first test starts with; the second test then changes them
 * through the settings dialog. Dialog answers are armed before the click that opens the dialog,
 * because the click returns only after the dialog has closed. What another process causes is
 * awaited with the QTRY macros, while what must be true when a click returns is compared at once.
 */
#include <QDialogButtonBox>
#include <QHostAddress>
#include <QInputDialog>
#include <QJsonArray>
#include <QLineEdit>
#include <QProcess>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include "serverctl/serverprocess.h"
#include "settings/serverconfig.h"
#include "shell/mainwindow.h"
#include "support/fixtures.h"
#include "support/modalanswer.h"
#include "support/windowprobe.h"

using namespace Fixtures;

namespace {

// Column 2 holds the label, and each row needs an item there. Gives -1 for a label that is not in
// the table, so wait for the row before selecting it.
int rowWithLabel(QTableWidget *table, const QString &label)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 2)->text() == label)
            return row;
    }
    return -1;
}

// Sorted, so that a comparison does not depend on the row order; expected lists have to be in
// sorted order too.
QStringList labels(QTableWidget *table)
{
    QStringList result;
    for (int row = 0; row < table->rowCount(); ++row)
        result << table->item(row, 2)->text();
    result.sort();
    return result;
}

} // namespace

// The host against the shipped relay server, with simulated players sending from their own
// loopback addresses so that a ban hits one group only.
class TestEndToEnd : public QObject {
    Q_OBJECT

    QTemporaryDir root;
    QString serverDir;
    // The UDP port the bots send to. The second test moves the server to another port without
    // changing this, so startBots fits only the first.
    quint16 gamePort = 0;
    std::vector<std::unique_ptr<QProcess>> bots;

    // Starts one bot process that plays count players: prefix "alpha" with a count of 2 shows up
    // as alpha-1 and alpha-2. It does not wait for them to join, so callers wait for the table
    // rows.
    QProcess *startBots(const QString &prefix, const QString &source, int count)
    {
        auto process = std::make_unique<QProcess>();
        // The script is named by a relative path, so it is found only from the server folder.
        process->setWorkingDirectory(serverDir);
        process->start(ServerProcess::findPython(),
                       {QStringLiteral("bots.py"), QStringLiteral("--port"), QString::number(gamePort),
                        QStringLiteral("--count"), QString::number(count), QStringLiteral("--rate"),
                        QStringLiteral("5"), QStringLiteral("--duration"), QStringLiteral("60"),
                        QStringLiteral("--prefix"), prefix, QStringLiteral("--source"), source});
        bots.push_back(std::move(process));
        // The vector owns the process. The pointer stays valid when the vector grows, since only
        // the unique_ptr is moved.
        return bots.back().get();
    }

private slots:
    void initTestCase()
    {
        serverDir = copyRelayServer(root.path());
        gamePort = unusedUdpPort();
        ServerConfig config;
        config.host = QStringLiteral("127.0.0.1");
        config.port = gamePort;
        config.admin_port = unusedPort();
        config.server_name = QStringLiteral("End to end");
        QVERIFY(saveServerConfig(serverDir + QStringLiteral("/kestrava-server.json"), config));
    }

    void cleanupTestCase()
    {
        for (auto &process : bots) {
            // Bots may still be running here, also after a failed check. Waiting for each one
            // makes sure it has ended before the temporary folder is removed.
            process->kill();
            process->waitForFinished();
        }
    }

    void operatorSessionWithRealPlayers()
    {
        // Must come before the window, which reads its settings from the folder found while it is
        // being constructed.
        ScopedSearchStart search(root.path());
        MainWindow window;
        WindowProbe probe(&window);
        window.show();
        probe.click(probe.startButton());
        QTRY_VERIFY_WITH_TIMEOUT(
            probe.logLines().contains(QStringLiteral("INFO Kestrava Online relay server 1.0.0: End to end")),
            kProcessWaitMs);
        QCOMPARE(probe.statusMessage(), QStringLiteral("Server running"));

        startBots(QStringLiteral("alpha"), QStringLiteral("127.0.0.2"), 2);
        QProcess *bravo = startBots(QStringLiteral("bravo"), QStringLiteral("127.0.0.3"), 1);
        QTableWidget *table = probe.table();
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        QTRY_COMPARE_WITH_TIMEOUT(labels(table), (QStringList{"alpha-1", "alpha-2", "bravo-1"}),
                                  kProcessWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(probe.statLabel("Transform:")->text() != QStringLiteral("Transform: 0 / 0"),
                                 kProcessWaitMs);
        // One poll asks for the counters before the table, so a player who joins in between shows in
        // the table a poll before the counter counts it.
        QTRY_COMPARE_WITH_TIMEOUT(probe.statLabel("Clients:")->text(), QStringLiteral("Clients: 3"),
                                  kProcessWaitMs);
        QCOMPARE(probe.statLabel("Bind:")->text(), QStringLiteral("Bind: 127.0.0.1:%1").arg(gamePort));

        // Kick one player: its row goes at once, the others stay.
        table->selectRow(rowWithLabel(table, QStringLiteral("alpha-1")));
        ModalRecordPtr kickQuestion = answerNextMessageBox(QMessageBox::Yes);
        probe.click(probe.button(QStringLiteral("Kick")));
        // The click has returned, so the box has been answered and its text recorded. Had no box
        // come, the text would be empty and this check would fail.
        QVERIFY(kickQuestion->text.startsWith(QStringLiteral("Kick player ")));
        // Compared without waiting, so a row that went only with a later poll would fail the test.
        QCOMPARE(labels(table), (QStringList{"alpha-2", "bravo-1"}));
        QVERIFY(probe.logLines().last().startsWith(QStringLiteral("[ADMIN] Player ")));
        // This line may arrive later and need not be the last, so the whole log is searched until
        // it turns up.
        QTRY_VERIFY_WITH_TIMEOUT(probe.logLines().join(u'\n').contains(QStringLiteral("(alpha-1) kicked")),
                                 kProcessWaitMs);

        // Ban the other group's IP: that player goes and its bot process ends.
        table->selectRow(rowWithLabel(table, QStringLiteral("bravo-1")));
        ModalRecordPtr banQuestion = answerNextMessageBox(QMessageBox::Yes);
        probe.click(probe.button(QStringLiteral("Ban IP")));
        QVERIFY(banQuestion->text.startsWith(QStringLiteral("Ban IP 127.0.0.3 (player ")));
        QCOMPARE(labels(table), QStringList{"alpha-2"});
        QVERIFY(bravo->waitForFinished(kProcessWaitMs));

        // The ban is listed, and lifting it lets a player from that address in again.
        ModalRecordPtr confirmation;
        const ModalRecordPtr chooser = handleNextModal([&confirmation](QDialog *dialog) {
            // Accepting the chooser brings up the confirmation, so its answer is armed first. The
            // outer variable keeps that record alive; if it were dropped, the watch would end and
            // the box would stay unanswered.
            confirmation = answerNextMessageBox(QMessageBox::Yes);
            qobject_cast<QInputDialog *>(dialog)->accept();
        });
        probe.click(probe.button(QStringLiteral("Bans…")));
        // The items were recorded before the handler closed the dialog, so they show the list as
        // it was offered.
        QCOMPARE(chooser->items, QStringList{"127.0.0.3"});
        QCOMPARE(confirmation->text, QStringLiteral("Remove 127.0.0.3 from the ban list?"));
        QCOMPARE(probe.logLines().last(), QStringLiteral("[ADMIN] IP 127.0.0.3 unbanned."));
        // Uses the address bravo was banned on, so charlie-1 can appear only if the server itself
        // has lifted the ban.
        startBots(QStringLiteral("charlie"), QStringLiteral("127.0.0.3"), 1);
        QTRY_COMPARE_WITH_TIMEOUT(labels(table), (QStringList{"alpha-2", "charlie-1"}), kProcessWaitMs);

        probe.click(probe.stopButton());
        // No wait here: by the time the click returns, the server must have ended and its exit
        // must be in the log.
        QCOMPARE(probe.logLines().last(), QStringLiteral("Server exited with code 0"));
        QCOMPARE(table->rowCount(), 0);
    }

    void savedSettingsReachTheNextStart()
    {
        ScopedSearchStart search(root.path());
        MainWindow window;
        WindowProbe probe(&window);
        window.show();

        // Fresh ports, so that the log lines checked below cannot come from the settings
        // initTestCase saved.
        const quint16 newGamePort = unusedUdpPort();
        const quint16 newAdminPort = unusedPort();
        // Capturing by reference works because the handler runs during the click below, while
        // these locals are still alive.
        const ModalRecordPtr dialog = handleNextModal([&](QDialog *settings) {
            settings->findChild<QLineEdit *>(QStringLiteral("nameEdit"))->setText(QStringLiteral("Renamed"));
            settings->findChild<QSpinBox *>(QStringLiteral("portSpin"))->setValue(newGamePort);
            settings->findChild<QSpinBox *>(QStringLiteral("adminPortSpin"))->setValue(newAdminPort);
            QTest::mouseClick(settings->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Save),
                              Qt::LeftButton);
        });
        probe.click(probe.button(QStringLiteral("Settings")));
        // Without this check, a dialog that never opened would show up only later, as a wait for
        // the new name that times out.
        QVERIFY(dialog->seen);

        probe.click(probe.startButton());
        QTRY_VERIFY_WITH_TIMEOUT(
            probe.logLines().contains(QStringLiteral("INFO Kestrava Online relay server 1.0.0: Renamed")),
            kProcessWaitMs);
        // The host address was not touched in the dialog, so this line also shows that saving kept
        // the value from initTestCase.
        QVERIFY(probe.logLines().contains(
            QStringLiteral("INFO Listening for players on UDP 127.0.0.1:%1 (up to 16); admin on 127.0.0.1:%2")
                .arg(newGamePort)
                .arg(newAdminPort)));
        QTRY_VERIFY_WITH_TIMEOUT(probe.statLabel("Uptime:")->text() != QStringLiteral("Uptime: 0s"),
                                 kProcessWaitMs);
        probe.click(probe.stopButton());
        QCOMPARE(probe.logLines().last(), QStringLiteral("Server exited with code 0"));
    }
};

// Widgets need the QApplication that this main creates. The moc file is included because the
// Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
