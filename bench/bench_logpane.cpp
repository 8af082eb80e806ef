// Log pane ingestion: lines per second through the real path (a process flooding standard output
// -> ServerProcess -> the window's log pane) against a naive per-line QTextEdit::append of the
// same lines, the largest event-loop stall while a server floods, and memory per line.
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>

#include "benchsupport.h"
#include "serverctl/serverprocess.h"
#include "shell/mainwindow.h"

namespace {

const int kThroughputLines = 50000;
const int kMemoryLines = 100000;
const int kFloodSeconds = 10;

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

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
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
    return 0;
}
