// Log pane ingestion: lines per second through the real path (a process flooding standard output
// -> ServerProcess -> the window's log pane) against a naive per-line QTextEdit::append of the
// same lines, the largest event-loop stall while a server floods, and memory per line. Then the
// worst churn a stranger can cause (2.05 million lines of about 100 characters an hour) through the
// window's own entry for the server's lines, with the host's resident memory as the pane reaches
// its limit and keeps dropping, and select-all and copy at the limit.
//   bench_logpane            all of it, the churn for one hour's worth of lines
//   bench_logpane churn H    the churn alone, for H hours' worth (24: a day's)
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>
#include <malloc.h>

#include "benchsupport.h"
#include "serverctl/serverprocess.h"
#include "shell/mainwindow.h"

namespace {

const int kThroughputLines = 50000;
const int kMemoryLines = 100000;
const int kFloodSeconds = 10;
const qint64 kChurnLinesPerHour = 2050000;
const int kChurnLinesPerSecond = int(kChurnLinesPerHour / 3600); // one pass of the event loop each

void writePlan(const QString &root, const QByteArray &plan)
{
    QFile file(root + QStringLiteral("/server/kestrava-server.json"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(plan);
}

struct PaneRun {
    double linesPerSecond = 0;
    qint64 maxStallMs = 0;
    int lines = 0;
};

// Starts the flood server from the window and measures until it has exited.
PaneRun runThroughWindow(MainWindow &window)
{
    ServerProcess *process = window.findChild<ServerProcess *>();
    PaneRun run;
    QElapsedTimer clock;
    qint64 firstLineNs = -1;
    qint64 lastLineNs = 0;
    QObject::connect(process, &ServerProcess::logMessage, &window, [&](const QString &line) {
        if (!line.startsWith(QLatin1String("flood line")))
            return;
        if (firstLineNs < 0)
            firstLineNs = clock.nsecsElapsed();
        lastLineNs = clock.nsecsElapsed();
        ++run.lines;
    });

    // A fast timer whose ticks show how long the event loop was held at a time.
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    qint64 lastTickNs = -1;
    QObject::connect(&ticker, &QTimer::timeout, &window, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (lastTickNs >= 0)
            run.maxStallMs = qMax(run.maxStallMs, (now - lastTickNs) / 1000000);
        lastTickNs = now;
    });

    QEventLoop untilStopped;
    QObject::connect(process, &ServerProcess::stopped, &untilStopped, &QEventLoop::quit);
    clock.start();
    ticker.start(1);
    window.findChild<QPushButton *>(QStringLiteral("startButton"))->click();
    untilStopped.exec();
    QCoreApplication::processEvents();
    ticker.stop();
    QObject::disconnect(process, &ServerProcess::logMessage, &window, nullptr);
    run.linesPerSecond = run.lines / ((lastLineNs - firstLineNs) / 1e9);
    return run;
}

double naiveAppendRate(const QStringList &lines)
{
    QTextEdit naive;
    naive.setReadOnly(true);
    naive.setLineWrapMode(QTextEdit::NoWrap);
    naive.resize(944, 300);
    naive.show();
    QElapsedTimer clock;
    clock.start();
    for (const QString &text : lines) {
        const QString stamped = QStringLiteral("[%1] %2").arg(
            QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")), text);
        naive.append(stamped);
        QTextCursor cursor = naive.textCursor();
        cursor.movePosition(QTextCursor::End);
        naive.setTextCursor(cursor);
    }
    QCoreApplication::processEvents();
    return lines.size() / (clock.nsecsElapsed() / 1e9);
}

// A join or leave line as the relay prints it for an address it has not seen: about 100
// characters with the host's time stamp.
QString churnLine(qint64 n)
{
    return QStringLiteral(
               "INFO join from [2001:db8:4b2f:91c0:%1:%2:9abc:def0]:53122 label \"Player %3\" slot %4")
        .arg(n / 65536 % 65536, 4, 16, QLatin1Char('0'))
        .arg(n % 65536, 4, 16, QLatin1Char('0'))
        .arg(n % 1000000, 6, 10, QLatin1Char('0'))
        .arg(n % 128);
}

void runChurn(double hours)
{
    malloc_trim(0); // what the runs before left free goes back, so the start is this window's own
    MainWindow window;
    window.show();
    QCoreApplication::processEvents();
    ServerProcess *process = window.findChild<ServerProcess *>();
    auto *log = window.findChild<QPlainTextEdit *>(QStringLiteral("logView"));
    const qint64 total = qint64(hours * kChurnLinesPerHour);
    const qint64 startRss = Bench::residentBytes();
    qint64 rssAtLimit = 0;
    qint64 peakAfterLimit = 0;
    std::printf("churn: %lld lines (%.1f h of %lld lines/h), %d lines a pass; resident at start %.0f MiB\n",
                static_cast<long long>(total), hours, static_cast<long long>(kChurnLinesPerHour),
                kChurnLinesPerSecond, startRss / 1048576.0);
    QElapsedTimer clock;
    clock.start();
    const qint64 report = qMax<qint64>(total / 10, 1);
    for (qint64 n = 0; n < total;) {
        for (int i = 0; i < kChurnLinesPerSecond && n < total; ++i, ++n)
            emit process->logMessage(churnLine(n));
        QCoreApplication::processEvents();
        const qint64 rss = Bench::residentBytes();
        if (rssAtLimit == 0 && n >= MainWindow::kLogKeptLines)
            rssAtLimit = rss;
        if (rssAtLimit > 0)
            peakAfterLimit = qMax(peakAfterLimit, rss);
        if (n % report < kChurnLinesPerSecond)
            std::printf("  %lld lines in, %d kept, resident %.0f MiB, %.1f us a line so far\n",
                        static_cast<long long>(n), log->document()->blockCount(), rss / 1048576.0,
                        clock.nsecsElapsed() / 1e3 / double(n));
    }
    std::printf("churn: %.0f s, %.1f us a line; resident at the limit %.0f MiB (%.0f bytes a kept line), "
                "highest after it %.0f MiB\n",
                clock.elapsed() / 1000.0, clock.nsecsElapsed() / 1e3 / double(total), rssAtLimit / 1048576.0,
                double(rssAtLimit - startRss) / MainWindow::kLogKeptLines, peakAfterLimit / 1048576.0);

    Bench::resetPeakResident();
    clock.start();
    log->selectAll();
    log->copy();
    const qsizetype copied = QGuiApplication::clipboard()->text().size();
    std::printf("select all and copy at the limit: %lld characters, %.0f ms, resident peak %.0f MiB\n",
                static_cast<long long>(copied), clock.nsecsElapsed() / 1e6,
                Bench::peakResidentBytes() / 1048576.0);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "churn") {
        runChurn(argc > 2 ? QByteArray(argv[2]).toDouble() : 1.0);
        return 0;
    }
    QTemporaryDir root;
    ServerProcess::setSearchStart(Bench::makeServerTree(root.path(), QStringLiteral("flood_server.py")));

    QStringList lines;
    for (int i = 0; i < kThroughputLines; ++i)
        lines << QStringLiteral("flood line %1 with some typical server text").arg(i);

    double realRate = 0;
    {
        MainWindow window;
        window.show();
        writePlan(root.path(), QByteArray("{\"lines\": ") + QByteArray::number(kThroughputLines) + "}");
        const PaneRun run = runThroughWindow(window);
        realRate = run.linesPerSecond;
        std::printf("real path:   %d lines, %.0f lines/s\n", run.lines, realRate);
    }
    const double naiveRate = naiveAppendRate(lines);
    std::printf("naive append: %d lines, %.0f lines/s\n", int(lines.size()), naiveRate);
    std::printf("ratio real / naive: %.1fx\n", realRate / naiveRate);

    {
        MainWindow window;
        window.show();
        writePlan(root.path(), QByteArray("{\"seconds\": ") + QByteArray::number(kFloodSeconds) + "}");
        const PaneRun run = runThroughWindow(window);
        std::printf("flood for %d s: %d lines (%.0f lines/s), largest event-loop stall %lld ms\n",
                    kFloodSeconds, run.lines, run.linesPerSecond, static_cast<long long>(run.maxStallMs));
    }

    {
        MainWindow window;
        window.show();
        QCoreApplication::processEvents();
        const qint64 before = Bench::heapBytesInUse();
        writePlan(root.path(), QByteArray("{\"lines\": ") + QByteArray::number(kMemoryLines) + "}");
        const PaneRun run = runThroughWindow(window);
        const qint64 after = Bench::heapBytesInUse();
        std::printf("memory: %d lines added %.1f MiB of heap, %.0f bytes per line\n", run.lines,
                    (after - before) / 1048576.0, double(after - before) / run.lines);
    }
    runChurn(1.0);
    return 0;
}
