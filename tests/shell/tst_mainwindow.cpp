/*
 * Checks the main window from outside: its first appearance, the settings it shows, the warnings
 * for a bad settings file, and the stop that closing brings about. Most tests build a
 * ServerFolderWindow, with settings content or a scripted server where they need one, and look at
 * the widgets through a WindowProbe. Client rows are fed in by emitting the server process's
 * signal, while the closing test starts a real child process and the version test runs the relay
 * script itself. Windows are locals of their test, so cleanup can demand that none is still
 * visible afterwards.
 */
#include <QDir>
#include <QHeaderView>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSignalSpy>
#include <QSplitter>
#include <QTemporaryDir>
#include <QtTest>

#include "serverctl/serverprocess.h"
#include "shell/hoststartup.h"
#include "shell/mainwindow.h"
#include "support/fixtures.h"
#include "support/modalanswer.h"
#include "support/serverfolderwindow.h"
#include "support/windowprobe.h"

using namespace Fixtures;

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after each test function and each data row. A hidden top-level widget may
    // remain; a visible one fails the test that left it.
    void cleanup() { QVERIFY(QApplication::topLevelWidgets().isEmpty() || allHidden()); }

    // The host's version is the one the relay server reports: both are read from one place.
    void applicationIsNamedWithTheRelaysVersion()
    {
        // Sets names that belong to the whole application, so they stay in force for the tests
        // that run after this one.
        nameHostApplication();
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Kestrava Online Host"));
        QCOMPARE(QGuiApplication::applicationDisplayName(), QStringLiteral("Kestrava Online — Server Host"));
        QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("1.0.0"));

        QProcess relay;
        // The script is named by a relative path, so the process has to start in the server's
        // folder.
        relay.setWorkingDirectory(QStringLiteral(KESTRAVA_SERVER_DIR));
        relay.start(QStringLiteral("python3"),
                    {QStringLiteral("consumer_server_cli.py"), QStringLiteral("--version")});
        // The exit code and the output are complete only once the process has ended. The version
        // is printed with a line break, which trimmed() takes off before the comparison.
        QVERIFY(relay.waitForFinished(kProcessWaitMs));
        QCOMPARE(relay.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(relay.readAllStandardOutput()).trimmed(),
                 QCoreApplication::applicationVersion());
    }

    void opensInTheStoppedState()
    {
        QTemporaryDir root;
        // Declared before the window, so it is in force while the window is built and is undone
        // only after the window is gone.
        ScopedSearchStart search(root.path()); // no server folder anywhere
        MainWindow window;
        WindowProbe probe(&window);

        QCOMPARE(window.windowTitle(), QStringLiteral("Kestrava Online — Server Host"));
        QCOMPARE(window.geometry(), QRect(100, 100, 960, 640));
        QCOMPARE(window.minimumSize(), QSize(780, 520));
        QVERIFY(!window.windowIcon().isNull());
        QVERIFY(!window.menuWidget());

        struct Expected {
            QString text;
            QString toolTip;
            bool enabled;
        };
        // Stop and the three player buttons start disabled: no server runs and no player is
        // selected. Start and Settings have to work from the first moment.
        const QList<Expected> buttons = {
            {"Start", "Start the relay server", true},
            {"Stop", "Stop the relay server", false},
            {"Settings", "Edit server settings", true},
            {"Kick", "Disconnect the selected player without banning", false},
            {"Ban IP", "Disconnect and permanently ban the selected player's IP", false},
            {QStringLiteral("Bans…"), "View and unban banned IP addresses", false},
        };
        for (const Expected &expected : buttons) {
            QPushButton *button = probe.button(expected.text);
            // Checked before the pointer is used, and the message names the button that was not
            // found.
            QVERIFY2(button, qPrintable(expected.text));
            QCOMPARE(button->toolTip(), expected.toolTip);
            QCOMPARE(button->isEnabled(), expected.enabled);
        }
        QCOMPARE(probe.startButton()->width(), 72);
        QCOMPARE(probe.stopButton()->width(), 72);
        QCOMPARE(probe.button("Settings")->width(), 80);

        QCOMPARE(probe.label("serverNameLabel")->text(), QStringLiteral("Kestrava Online Server"));
        QCOMPARE(probe.label("statusText")->text(), QStringLiteral("Stopped"));
        QCOMPARE(probe.label("statusDot")->size(), QSize(10, 10));
        QVERIFY(probe.label("statusDot")->text().isEmpty());
        QVERIFY(!probe.dotRunning());
        QStringList stripTexts;
        for (QLabel *label : window.findChildren<QLabel *>(QStringLiteral("statLabel")))
            stripTexts << label->text();
        QCOMPARE(stripTexts, (QStringList{"Bind: 0.0.0.0:7777", QStringLiteral("LAN: —"), "Clients: 0",
                                          "Uptime: 0s", "Transform: 0 / 0", "WorldState: 0 / 0"}));
        QStringList headers;
        for (QLabel *label : window.findChildren<QLabel *>(QStringLiteral("paneHeader")))
            headers << label->text();
        // Sorted because only the presence of the two headers matters here; the splitter test
        // checks which pane is on top.
        headers.sort();
        QCOMPARE(headers, (QStringList{"Connected Clients", "Server Log"}));
        QVERIFY(window.findChild<QFrame *>(QStringLiteral("toolBar")));
        QVERIFY(window.findChild<QFrame *>(QStringLiteral("statusStrip")));
        QCOMPARE(window.findChildren<QFrame *>(QStringLiteral("pane")).size(), 2);
        QCOMPARE(probe.statusMessage(), QStringLiteral("Ready"));
        QVERIFY(probe.logLines().isEmpty());
    }

    void panesAndTableAreConfigured()
    {
        ServerFolderWindow fixture;
        MainWindow &window = fixture.window();
        WindowProbe &probe = fixture.probe();
        window.show();

        auto *splitter = window.findChild<QSplitter *>(QStringLiteral("mainSplitter"));
        QCOMPARE(splitter->orientation(), Qt::Vertical);
        QVERIFY(!splitter->childrenCollapsible());
        QCOMPARE(splitter->count(), 2);
        // In a vertical splitter widget 0 is the upper one, so the table sits above the log.
        QVERIFY(splitter->widget(0)->isAncestorOf(probe.table()));
        QVERIFY(splitter->widget(1)->isAncestorOf(probe.logView()));

        QTableWidget *table = probe.table();
        QCOMPARE(table->columnCount(), 5);
        QStringList labels;
        for (int column = 0; column < 5; ++column)
            labels << table->horizontalHeaderItem(column)->text();
        QCOMPARE(labels, (QStringList{"Player ID", "Address", "Label", "Connected", "Packets"}));
        // The other columns fit their contents (the players table's own tests show how).
        const QList<QHeaderView::ResizeMode> modes = {QHeaderView::Fixed, QHeaderView::Stretch,
                                                      QHeaderView::Stretch, QHeaderView::Fixed,
                                                      QHeaderView::Fixed};
        for (int column = 0; column < 5; ++column)
            QCOMPARE(table->horizontalHeader()->sectionResizeMode(column), modes.at(column));
        QVERIFY(table->verticalHeader()->isHidden());
        QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(table->selectionMode(), QAbstractItemView::SingleSelection);
        QVERIFY(table->alternatingRowColors());
        QVERIFY(!table->showGrid());
        // Keeps cells from being edited by any key or click; the next test tries it with real
        // input.
        QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(table->focusPolicy(), Qt::StrongFocus);
        QCOMPARE(table->rowCount(), 0);

        QPlainTextEdit *log = probe.logView();
        QVERIFY(log->isReadOnly());
        QCOMPARE(log->lineWrapMode(), QPlainTextEdit::NoWrap);
        QCOMPARE(log->placeholderText(), QStringLiteral("Server output appears here…"));
    }

    void cellsCannotBeEditedAndRowsAreSelectedWhole()
    {
        ServerFolderWindow fixture;
        MainWindow &window = fixture.window();
        WindowProbe &probe = fixture.probe();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Fills the table without a server. The objects carry only an id and a label, yet each row
        // must still get an item in all five columns for the count of selected items below.
        emit probe.serverProcess()->clientsUpdated(
            QJsonArray{QJsonObject{{"player_id", 1}, {"label", "one"}},
                       QJsonObject{{"player_id", 2}, {"label", "two"}}});
        QTableWidget *table = probe.table();
        // Row 1, column 2 is the Label cell of the second player. Its rectangle is meaningful only
        // once the window is laid out on screen.
        const QRect cell = table->visualItemRect(table->item(1, 2));
        // A double click and a typed key are the usual ways to open a cell editor. Had one opened,
        // the "x" could replace "two".
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::keyClicks(table->viewport(), "x");
        QCOMPARE(table->item(1, 2)->text(), QStringLiteral("two"));
        QVERIFY(!table->isPersistentEditorOpen(table->item(1, 2)));
        // One click on a single cell selects one row, which is five items.
        QCOMPARE(table->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(table->selectedItems().size(), 5);
    }

    void iconHoldsSeveralSizes()
    {
        QImageReader reader(QStringLiteral(":/icons/app.ico"));
        QVERIFY2(reader.canRead(), qPrintable(reader.errorString()));
        // An icon file can hold several images, and the count shows that the sizes are really in
        // the resource. read() then decodes one of them, since a readable header alone does not
        // prove the pixels are.
        QVERIFY(reader.imageCount() >= 4);
        QVERIFY(!reader.read().isNull());
    }

    void showsTheSettingsFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("bind");
        QTest::newRow("values from the file")
            << QByteArray(R"({"server_name": "Alpha", "host": "10.0.0.5", "port": 9000})") << "Alpha"
            << "Bind: 10.0.0.5:9000";
        // Guards against filling the text in two steps: with "Bind: %1:%2", putting in the host
        // first gives "Bind: a%1b:%2", and the port would then land inside the host as "Bind:
        // a1b:%2". The row also leaves out the name, so the default one must show.
        QTest::newRow("percent sign in the host stays")
            << QByteArray(R"({"host": "a%1b", "port": 1})") << "Kestrava Online Server"
            << "Bind: a%1b:1";
    }

    void showsTheSettingsFile()
    {
        QFETCH(QByteArray, content);
        ServerFolderWindow fixture(ServerFolderWindow::settingsFile(content));
        WindowProbe &probe = fixture.probe();
        // QTEST compares with the column of that name in the current data row, so "name" and
        // "bind" need no QFETCH.
        QTEST(probe.label("serverNameLabel")->text(), "name");
        QTEST(probe.statLabel("Bind:")->text(), "bind");
        QVERIFY(probe.logLines().isEmpty());
        QCOMPARE(probe.statusMessage(), QStringLiteral("Ready"));
    }

    // A settings file that is there but cannot be read shows the defaults and says so, in the log
    // and the status bar: it never passes for a missing file.
    void damagedSettingsFileIsReported_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty") << QByteArray();
        // Broken off inside the host's string, after a complete admin_port of 9100. The test
        // expects port 7779, so values from before the break must not be used.
        QTest::newRow("cut short") << QByteArray("{\n    \"admin_port\": 9100,\n    \"host\": \"10.0");
        // The first line alone is a valid object; the rest after it must make the whole file count
        // as damaged.
        QTest::newRow("new beginning over an old end")
            << QByteArray("{\"server_name\": \"New\"}\n\"server_name\": \"Old server\"}\n");
        QTest::newRow("not JSON") << QByteArray("{not json");
    }

    void damagedSettingsFileIsReported()
    {
        QFETCH(QByteArray, content);
        ServerFolderWindow fixture(ServerFolderWindow::settingsFile(content));
        WindowProbe &probe = fixture.probe();
        QCOMPARE(probe.label("serverNameLabel")->text(), QStringLiteral("Kestrava Online Server"));
        QCOMPARE(probe.statLabel("Bind:")->text(), QStringLiteral("Bind: 0.0.0.0:7777"));
        QCOMPARE(probe.serverProcess()->currentAdminPort(), 7779);

        // The expected reason comes from parsing the same bytes here, so the test does not depend
        // on the wording of Qt's messages.
        QJsonParseError parseError;
        QJsonDocument::fromJson(content, &parseError);
        const QString path = QDir(probe.serverProcess()->serverDirectory())
                                 .absoluteFilePath(QStringLiteral("kestrava-server.json"));
        // Both values go into one arg call, which fills them in a single pass, so a percent sign
        // in the path cannot be taken for a placeholder.
        QCOMPARE(probe.logLines(), QStringList{QStringLiteral("[ERROR] Could not load config %1; using "
                                                              "defaults. Invalid JSON: %2")
                                                   .arg(path, parseError.errorString())});
        QCOMPARE(probe.statusMessage(), QStringLiteral("Could not load config; using defaults"));
    }

    // A name or host holding markup is shown as the characters typed: no heading, no image that
    // stretches the tool bar or the statistics strip.
    void markupInTheSettingsShowsAsText()
    {
        // Sizes measured with plain text, kept outside the block so that they outlast the first
        // window, which is destroyed before the second is built.
        QSize plainName;
        int plainToolBar = 0;
        int plainStrip = 0;
        {
            ServerFolderWindow fixture(
                ServerFolderWindow::settingsFile(R"({"server_name": "Big", "host": "h"})"));
            plainName = fixture.probe().label("serverNameLabel")->sizeHint();
            plainToolBar =
                fixture.window().findChild<QFrame *>(QStringLiteral("toolBar"))->sizeHint().height();
            plainStrip =
                fixture.window().findChild<QFrame *>(QStringLiteral("statusStrip"))->sizeHint().height();
        }
        ServerFolderWindow fixture(ServerFolderWindow::settingsFile(
            R"({"server_name": "<h1>Big</h1>", "host": "<img src='x' width='300' height='200'>"})"));
        MainWindow &window = fixture.window();
        WindowProbe &probe = fixture.probe();
        QLabel *name = probe.label("serverNameLabel");
        QCOMPARE(name->text(), QStringLiteral("<h1>Big</h1>"));
        // A rendered heading would be taller than the plain name. As characters, "<h1>Big</h1>"
        // has 12 against the 3 of "Big", hence the factor of three for the width below.
        QCOMPARE(name->sizeHint().height(), plainName.height());
        // The tags take room as characters do.
        QVERIFY(name->sizeHint().width() > plainName.width() * 3);
        QCOMPARE(probe.statLabel("Bind:")->text(),
                 QStringLiteral("Bind: <img src='x' width='300' height='200'>:7777"));
        // A rendered image would raise the strip towards its 200 pixels, so equal heights show
        // that the bars kept their plain size.
        QCOMPARE(window.findChild<QFrame *>(QStringLiteral("toolBar"))->sizeHint().height(), plainToolBar);
        QCOMPARE(window.findChild<QFrame *>(QStringLiteral("statusStrip"))->sizeHint().height(), plainStrip);
    }

    // A settings file the reader refuses to open says why, beside the file's name, when the
    // operator opens Settings.
    void refusedSettingsFileSaysWhy()
    {
        // Two mebibytes of spaces. The expected text says that the file could not be opened, not
        // that its JSON is invalid, so the refusal comes before any parsing.
        ServerFolderWindow fixture(ServerFolderWindow::settingsFile(QByteArray(2 * 1024 * 1024, ' ')));
        ModalRecordPtr dialog;
        // Set up before the click, because a modal dialog holds the click until it is closed. The
        // handler for the settings dialog is set up inside this one, before the warning is
        // accepted, since that dialog opens only after the warning has gone.
        const ModalRecordPtr box = handleNextModal([&](QDialog *warning) {
            dialog = handleNextModal([](QDialog *settings) { settings->reject(); });
            warning->accept();
        });
        fixture.probe().click(fixture.probe().button(QStringLiteral("Settings")));
        QVERIFY(box->seen);
        const QString opening = QStringLiteral("Could not load config; using defaults.\nCould not open %1: ")
                                    .arg(fixture.settingsPath());
        // The reason's wording is left open: the text must begin with the opening and go on after
        // it.
        QVERIFY2(box->text.startsWith(opening) && box->text.size() > opening.size(), qPrintable(box->text));
        // The pointer is still null if the warning never came up, so it is checked before use.
        QVERIFY(dialog && dialog->seen);
    }

    void adminPortComesFromTheSettingsFile()
    {
        // Differs from the default of 7779, so the value can only have come from the file. The
        // port is known before any start.
        ServerFolderWindow fixture(ServerFolderWindow::settingsFile(R"({"admin_port": 9100})"));
        QCOMPARE(fixture.probe().serverProcess()->currentAdminPort(), 9100);
    }

    void closingWhileRunningStopsTheServer()
    {
        // The script prints one line and then waits, so the process is still alive when the window
        // closes.
        ServerFolderWindow fixture(
            ServerFolderWindow::scripted(QJsonArray{QJsonArray{"out", "ready\n"}, QJsonArray{"wait"}}));
        MainWindow &window = fixture.window();
        WindowProbe &probe = fixture.probe();
        probe.click(probe.startButton());
        // The line in the log proves that the script is running; closing earlier could catch the
        // process while it is still starting.
        QTRY_VERIFY_WITH_TIMEOUT(probe.logLines().contains(QStringLiteral("ready")), kProcessWaitMs);
        // Fetched before the close and read again after it, so the process object has to outlast
        // the process it ran.
        QProcess *child = probe.serverProcess()->findChild<QProcess *>();
        QCOMPARE(child->state(), QProcess::Running);

        // close() returns true only if the window accepts it. The checks that follow do not wait,
        // so the server must have ended by the time it returns.
        QVERIFY(window.close());
        QCOMPARE(child->state(), QProcess::NotRunning);
        QCOMPARE(child->exitCode(), 0);
        QVERIFY(probe.logLines().contains(QStringLiteral("[GUI] Server stopped")));
    }

private:
    // True for an empty list as well; the first visible widget settles the answer.
    static bool allHidden()
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible())
                return false;
        }
        return true;
    }
};

// Creates the QApplication that the widgets need and runs the private slots as tests. The moc
// include follows because the class with Q_OBJECT is defined in a source file.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
