/*
 * Drives the settings dialog from the main window with real button clicks, then checks what the
 * window shows, what it logs and what the file on disk holds. Control passes through nested modal
 * loops: a click on Settings returns only once its dialogs have closed, so the code that answers a
 * dialog must be armed before the click that opens it. The records those handlers return are read
 * afterwards to prove that a dialog appeared and what it said. Each test builds its own window and
 * folder, so no settings carry over from one to the next.
 */
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include "serverctl/serverprocess.h"
#include "settings/configdialog.h"
#include "shell/mainwindow.h"
#include "support/fakeadminserver.h"
#include "support/fixtures.h"
#include "support/modalanswer.h"
#include "support/serverfolderwindow.h"
#include "support/windowprobe.h"

using namespace Fixtures;

namespace {

// Fills the settings dialog and presses one of its buttons.
std::function<void(QDialog *)> editAndPress(QString name, QString host, int port, int adminPort,
                                            QDialogButtonBox::StandardButton button)
{
    // Captures by value because the handler runs after this function has returned, when references
    // to its parameters would dangle.
    return [=](QDialog *dialog) {
        dialog->findChild<QLineEdit *>(QStringLiteral("nameEdit"))->setText(name);
        dialog->findChild<QLineEdit *>(QStringLiteral("hostEdit"))->setText(host);
        dialog->findChild<QSpinBox *>(QStringLiteral("portSpin"))->setValue(port);
        // QSpinBox::setValue clamps to the box's range, so a test port has to lie inside it or a
        // different number is saved.
        dialog->findChild<QSpinBox *>(QStringLiteral("adminPortSpin"))->setValue(adminPort);
        QTest::mouseClick(dialog->findChild<QDialogButtonBox *>()->button(button), Qt::LeftButton);
    };
}

} // namespace

class TestOpenSettings : public QObject {
    Q_OBJECT

private slots:
    void refusedWithoutAServerFolder()
    {
        QTemporaryDir root;
        // The temporary folder is empty, so a search starting there has no server folder to find
        // in it. It is declared before the search and the window, and so is deleted after both.
        ScopedSearchStart search(root.path());
        MainWindow window;
        WindowProbe probe(&window);
        window.show();
        const ModalRecordPtr box = answerNextMessageBox(QMessageBox::Ok);
        probe.click(probe.button("Settings"));
        QCOMPARE(box->className, QStringLiteral("QMessageBox"));
        QCOMPARE(box->title, QStringLiteral("Server Settings"));
        QCOMPARE(box->text,
                 QStringLiteral("Server directory not found. Settings cannot be saved until the Python "
                                "server folder is available."));
        QCOMPARE(box->icon, QMessageBox::Warning);
        // The refusal must leave no trace: no log line, the status still at Ready, and no settings
        // dialog created under the window.
        QVERIFY(probe.logLines().isEmpty());
        QCOMPARE(probe.statusMessage(), QStringLiteral("Ready"));
        QVERIFY(window.findChildren<ConfigDialog *>().isEmpty());
    }

    void saveWhileStopped()
    {
        ServerFolderWindow fixture;
        WindowProbe &probe = fixture.probe();

        // The spaces around the name are deliberate: the label and the file must both end up with
        // plain "Beta".
        const ModalRecordPtr dialog =
            handleNextModal(editAndPress("  Beta  ", "10.0.0.9", 9000, 9001, QDialogButtonBox::Save));
        // No message box is expected while the server is stopped. Arming an answer means that a
        // stray one is closed and recorded, and the check on `seen` then fails, instead of the
        // test hanging in a modal loop.
        const ModalRecordPtr unexpectedBox = answerNextMessageBox(QMessageBox::Ok);
        probe.click(probe.button("Settings"));

        const QString path = fixture.settingsPath();
        QCOMPARE(dialog->title, QStringLiteral("Server Settings"));
        QCOMPARE(probe.label("serverNameLabel")->text(), QStringLiteral("Beta"));
        QCOMPARE(probe.statLabel("Bind:")->text(), QStringLiteral("Bind: 10.0.0.9:9000"));
        QCOMPARE(probe.logLines(), QStringList{QStringLiteral("[GUI] Saved server settings to ") + path});
        QCOMPARE(probe.statusMessage(), QStringLiteral("Settings saved"));
        QCOMPARE(probe.serverProcess()->currentAdminPort(), 9001);
        QVERIFY(!unexpectedBox->seen);
        ServerConfig saved;
        // Reads the file back from disk, so the check does not rest on what the window remembers.
        QVERIFY(loadServerConfig(path, &saved));
        QCOMPARE(saved.server_name, QStringLiteral("Beta"));
    }

    void saveLogsOnlyThePath()
    {
        ServerFolderWindow fixture;
        WindowProbe &probe = fixture.probe();
        const ModalRecordPtr dialog = handleNextModal([](QDialog *settings) {
            // The description has to be filled in before editAndPress, whose last act is to press
            // Save.
            settings->findChild<QPlainTextEdit *>(QStringLiteral("descriptionEdit"))
                ->setPlainText(QStringLiteral("private note 7f3a9c"));
            editAndPress("Delta", "10.1.1.1", 7000, 7001, QDialogButtonBox::Save)(settings);
        });
        probe.click(probe.button("Settings"));
        const QString log = probe.logView()->toPlainText();
        // Without this check the two that follow would also pass on an empty log, had the dialog
        // never opened.
        QVERIFY(dialog->seen);
        QVERIFY(!log.contains(QStringLiteral("7f3a9c")));
        QVERIFY(!log.contains(QStringLiteral("10.1.1.1")));
        QCOMPARE(probe.logLines().size(), 1);
    }

    void cancelChangesNothing()
    {
        ServerFolderWindow fixture(ServerFolderWindow::settingsFile(R"({"server_name": "Original"})"));
        const QString path = fixture.settingsPath();
        WindowProbe &probe = fixture.probe();

        const ModalRecordPtr dialog =
            handleNextModal(editAndPress("Changed", "1.1.1.1", 1000, 1001, QDialogButtonBox::Cancel));
        probe.click(probe.button("Settings"));
        QVERIFY(dialog->seen);
        // Compares bytes, not parsed settings, so even a rewrite that kept the name but added the
        // missing keys would fail.
        QCOMPARE(Fixtures::readFile(path), QByteArray(R"({"server_name": "Original"})"));
        QCOMPARE(probe.label("serverNameLabel")->text(), QStringLiteral("Original"));
        QVERIFY(probe.logLines().isEmpty());
        QCOMPARE(probe.statusMessage(), QStringLiteral("Ready"));
    }

    void failedSaveThenCancelLeavesTheWindowUnchanged()
    {
        ServerFolderWindow fixture(ServerFolderWindow::settingsFile(
            R"({"server_name": "Original", "host": "10.2.3.4", "port": 9100, "admin_port": 9101})"));
        WindowProbe &probe = fixture.probe();
        QCOMPARE(probe.label("serverNameLabel")->text(), QStringLiteral("Original"));
        // The settings file has become a folder: it can be neither read nor written, even by root.
        const QString path = fixture.settingsPath();
        // The file must go first, since mkpath cannot create a folder where a file of that name
        // stands. The window has already read the settings, so it still shows them.
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkpath(path));

        ModalRecordPtr dialog;
        ModalRecordPtr saveFailed;
        // The boxes come in the order load warning, settings dialog, save failure. Each handler
        // arms the next before the click that leads to it; arming later would be too late, because
        // that click may not return until the next box is closed.
        const ModalRecordPtr loadWarning = handleNextModal([&](QDialog *box) {
            dialog = handleNextModal([&](QDialog *settings) {
                saveFailed = answerNextMessageBox(QMessageBox::Ok);
                editAndPress("Changed", "1.1.1.1", 1000, 1001, QDialogButtonBox::Save)(settings);
                // A failed save keeps the dialog open with the edits in it, so it takes Cancel to
                // leave.
                QVERIFY(settings->isVisible());
                QTest::mouseClick(settings->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel),
                                  Qt::LeftButton);
            });
            qobject_cast<QMessageBox *>(box)->button(QMessageBox::Ok)->click();
        });
        probe.click(probe.button("Settings"));

        QCOMPARE(loadWarning->title, QStringLiteral("Config"));
        // The pointer is tested first because it stays null if the warning's handler never ran.
        QVERIFY(dialog && dialog->seen);
        QVERIFY(saveFailed && saveFailed->seen);
        QCOMPARE(saveFailed->title, QStringLiteral("Save failed"));
        QCOMPARE(probe.label("serverNameLabel")->text(), QStringLiteral("Original"));
        QCOMPARE(probe.statLabel("Bind:")->text(), QStringLiteral("Bind: 10.2.3.4:9100"));
        QCOMPARE(probe.serverProcess()->currentAdminPort(), 9101);
        QVERIFY(probe.logLines().isEmpty());
        QCOMPARE(probe.statusMessage(), QStringLiteral("Ready"));
        QVERIFY(QFileInfo(path).isDir());
    }

    // Another account may put anything in the settings file's place: the window opens all the
    // same, showing the defaults, and the settings dialog says the file could not be loaded.
    void windowOpensWhateverStandsInTheFilesPlace_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>(
            "reason"); // said beside the file's name, so the operator knows what to mend
#ifdef Q_OS_UNIX
        QTest::newRow("a named pipe") << QStringLiteral("pipe") << QStringLiteral("not a plain file");
#endif
        QTest::newRow("a 6 GB sparse file")
            << QStringLiteral("huge") << QStringLiteral("larger than 1048576 bytes");
        QTest::newRow("a folder") << QStringLiteral("folder") << QStringLiteral("not a plain file");
    }
    void windowOpensWhateverStandsInTheFilesPlace()
    {
        QFETCH(QString, kind);
        bool prepared = false;
        ServerFolderWindow fixture([&](const QString &folder) {
            const QString path = folder + QStringLiteral("/kestrava-server.json");
            if (kind == QLatin1String("folder")) {
                prepared = QDir().mkpath(path);
                return;
            }
#ifdef Q_OS_UNIX
            if (kind == QLatin1String("pipe")) {
                // Opening a pipe for reading normally blocks until something opens it for writing,
                // so a plain open would freeze the window here.
                prepared = ::mkfifo(QFile::encodeName(path).constData(), 0666) == 0;
                return;
            }
#endif
            // The file must exist before it can be resized. Growing it writes no data, so where
            // sparse files are supported it takes almost no disk space. The qint64 cast matters:
            // 6,000,000,000 does not fit in a 32-bit int.
            writeFile(path, "{");
            prepared = QFile::resize(path, qint64(6) * 1000 * 1000 * 1000);
        });
        if (!prepared)
            QSKIP("this file system cannot hold what the case puts in the file's place");
        WindowProbe &probe = fixture.probe();
        QVERIFY(fixture.window().isVisible());
        QCOMPARE(probe.label("serverNameLabel")->text(), ServerConfig().server_name);
        QCOMPARE(probe.statLabel("Bind:")->text(), QStringLiteral("Bind: 0.0.0.0:7777"));

        ModalRecordPtr dialog;
        const ModalRecordPtr loadWarning = handleNextModal([&](QDialog *box) {
            // Closes the settings dialog without saving; only its appearance after the warning
            // matters here.
            dialog = handleNextModal([](QDialog *settings) { settings->reject(); });
            qobject_cast<QMessageBox *>(box)->button(QMessageBox::Ok)->click();
        });
        probe.click(probe.button("Settings"));
        QCOMPARE(loadWarning->title, QStringLiteral("Config"));
        QFETCH(QString, reason);
        QCOMPARE(loadWarning->text,
                 QStringLiteral("Could not load config; using defaults.\nCould not open %1: %2")
                     .arg(fixture.settingsPath(), reason));
        QVERIFY(dialog && dialog->seen);
    }

    void saveWhileRunningAsksForARestartAndRedirectsPolls()
    {
        FakeAdminServer oldPort;
        FakeAdminServer newPort;
        ServerFolderWindow fixture(ServerFolderWindow::scripted(
            QJsonArray{QJsonArray{"out", "ready\n"}, QJsonArray{"wait"}}, oldPort.port()));
        WindowProbe &probe = fixture.probe();
        probe.click(probe.startButton());
        QTRY_VERIFY_WITH_TIMEOUT(probe.logLines().contains(QStringLiteral("ready")), kProcessWaitMs);
        // Waits until polls really reach the old port; otherwise its count standing still later
        // would prove nothing.
        QTRY_VERIFY_WITH_TIMEOUT(oldPort.requestCount() > 0, kProcessWaitMs);

        ModalRecordPtr information;
        const ModalRecordPtr dialog = handleNextModal([&](QDialog *settings) {
            information = answerNextMessageBox(QMessageBox::Ok);
            // Only the admin port has to change for the polls to move. The new one belongs to a
            // second fake server, which counts what arrives there.
            editAndPress("Gamma", "0.0.0.0", 7777, newPort.port(), QDialogButtonBox::Save)(settings);
        });
        probe.click(probe.button("Settings"));

        QVERIFY(information && information->seen);
        QCOMPARE(information->title, QStringLiteral("Settings saved"));
        QCOMPARE(
            information->text,
            QStringLiteral("Settings were saved.\n\nStop and start the server for them to take effect."));
        QCOMPARE(information->icon, QMessageBox::Information);
        QCOMPARE(probe.statusMessage(), QStringLiteral("Settings saved — restart the server to apply"));
        QCOMPARE(probe.label("serverNameLabel")->text(), QStringLiteral("Gamma"));

        // The count is taken after the save. If it is 3 now, it must still be 3 once the new port
        // has been polled, which shows that polling moved over rather than going to both ports.
        const int oldRequests = oldPort.requestCount();
        QTRY_VERIFY_WITH_TIMEOUT(newPort.requestCount() > 0, kProcessWaitMs);
        QCOMPARE(oldPort.requestCount(), oldRequests);
        // The scripted server waits after printing its line, so the test stops it itself.
        probe.click(probe.stopButton());
    }
};

// The tests show real widgets, so they need the QApplication this macro creates.
QTEST_MAIN(TestOpenSettings)
#include "tst_opensettings.moc"
