#include <QElapsedTimer>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "serverctl/linesplitter.h"
#include "serverctl/serverprocess.h"
#include "shell/mainwindow.h"
#include "support/fixtures.h"
#include "support/serverfolderwindow.h"
#include "support/windowprobe.h"

using namespace Fixtures;

namespace {

// Records the longest time the event loop went without running a 10 ms timer.
class StallMeter : public QObject {
public:
    StallMeter()
    {
        clock.start();
        connect(&ticker, &QTimer::timeout, this, [this] { longest = qMax(longest, clock.restart()); });
        ticker.start(10);
    }
    qint64 longestMs() const { return longest; }

private:
    QTimer ticker;
    QElapsedTimer clock;
    qint64 longest = 0;
};

// The bounded wait the host may take at most: Stop waits 3000 ms for a process to end.
const qint64 kBoundedWaitMs = 3000;
// What a loaded two-core machine adds to a stall (3.4 s seen for the flood under the sanitizers
// there). A loop held for the whole 10 s flood still fails.
const qint64 kLoadAllowanceMs = 4000;

} // namespace

// Server processes that misbehave in every way we could think of; the window must survive each,
// end in the stopped state with the right messages, and never hold its event loop longer than
// its own bounded waits.
class TestHostileProcesses : public QObject {
    Q_OBJECT

private slots:
    void windowSurvives_data()
    {
        QTest::addColumn<QJsonArray>("script");
        QTest::addColumn<bool>("needsStop");
        QTest::addColumn<QString>("finalStatus");
        QTest::addColumn<QStringList>("expectedLines");
        QTest::addColumn<qint64>("stallLimitMs");

        QTest::newRow("exits at once")
            << QJsonArray{QJsonArray{"exit", 0}} << false << "Server stopped"
            << QStringList{"[GUI] Server stopped", "Server exited with code 0"} << kBoundedWaitMs;
        QTest::newRow("crashes by a signal")
            << QJsonArray{QJsonArray{"signal", 11}} << false << "Error: Server process crashed"
            << QStringList{"[GUI] Server stopped", "[ERROR] Server process crashed"} << kBoundedWaitMs;
        QTest::newRow("floods both streams for 10 s")
            << QJsonArray{QJsonArray{"flood", 10}, QJsonArray{"exit", 0}} << false << "Server stopped"
            << QStringList{"Server exited with code 0"} << kBoundedWaitMs; // its first lines may be dropped
        QTest::newRow("writes invalid UTF-8")
            << QJsonArray{QJsonArray{"out_bytes", "41ff42c30a"}, QJsonArray{"err_bytes", "ff0a"},
                          QJsonArray{"exit", 0}}
            << false << "Server stopped" << QStringList{QStringLiteral("A\uFFFDB\uFFFD")} << kBoundedWaitMs;
        QTest::newRow("writes a 10 MiB line without a line feed")
            << QJsonArray{QJsonArray{"out_repeat", "x", 10 * 1024 * 1024}, QJsonArray{"err", "written\n"},
                          QJsonArray{"wait"}}
            << true << "Server stopped"
            << QStringList{"[STDERR] written", QString(LineSplitter::kMaxLineLength, u'x'),
                           LineSplitter::omittedNote(10 * 1024 * 1024 - LineSplitter::kMaxShownLineLength)}
            << kBoundedWaitMs;
        QTest::newRow("ignores terminate")
            << QJsonArray{QJsonArray{"ignore_term"}, QJsonArray{"out", "stubborn\n"}, QJsonArray{"wait"}}
            << true << "Error: Server process crashed"
            << QStringList{"stubborn", "[ERROR] Server process crashed"} << kBoundedWaitMs + 500;
        QTest::newRow("leaves a grandchild holding the pipes")
            << QJsonArray{QJsonArray{"out", "parent\n"}, QJsonArray{"grandchild", 20}, QJsonArray{"exit", 0}}
            << false << "Server stopped" << QStringList{"parent", "Server exited with code 0"}
            << kBoundedWaitMs;
    }

    void windowSurvives()
    {
        QFETCH(QJsonArray, script);
        QFETCH(bool, needsStop);
        QFETCH(QStringList, expectedLines);
        QFETCH(qint64, stallLimitMs);

        ServerFolderWindow fixture(ServerFolderWindow::scripted(script, unusedPort()));
        MainWindow &window = fixture.window();
        WindowProbe &probe = fixture.probe();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        StallMeter stalls;
        QSignalSpy stopped(probe.serverProcess(), &ServerProcess::stopped);
        probe.click(probe.startButton());
        if (needsStop) {
            QTRY_VERIFY_WITH_TIMEOUT(probe.logLines().contains(expectedLines.first()), kProcessWaitMs);
            QVERIFY(probe.stopButton()->isEnabled());
            probe.click(probe.stopButton());
        }
        if (stopped.isEmpty())
            QVERIFY(stopped.wait(30000));
        QCoreApplication::processEvents();

        QTEST(probe.statusMessage(), "finalStatus");
        const QStringList lines = probe.logLines();
        for (const QString &expected : expectedLines)
            QVERIFY2(lines.contains(expected), qPrintable(expected.left(80)));
        QVERIFY(lines.size() <= MainWindow::kLogKeptLines + 1);
        QVERIFY(!probe.dotRunning());
        QVERIFY(probe.startButton()->isEnabled());
        QVERIFY(!probe.stopButton()->isEnabled());
        qInfo("longest event-loop stall: %lld ms", static_cast<long long>(stalls.longestMs()));
        QVERIFY2(stalls.longestMs() <= stallLimitMs + kLoadAllowanceMs,
                 qPrintable(QString::number(stalls.longestMs())));

        // The window can start a server again afterwards.
        writeScriptedConfig(fixture.settingsPath(),
                            QJsonArray{QJsonArray{"out", "again\n"}, QJsonArray{"exit", 0}}, unusedPort());
        probe.click(probe.startButton());
        QVERIFY(stopped.wait(kProcessWaitMs));
        QVERIFY(probe.logLines().contains(QStringLiteral("again")));
    }
};

QTEST_MAIN(TestHostileProcesses)
#include "tst_hostileprocesses.moc"
