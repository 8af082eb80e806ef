// Soak: the host polling the real relay server while 32 simulated players play, for a long time
// (30 minutes by default). Reports poll failures, memory over time beside the log pane's size,
// and the longest event-loop stall.
//     build-bench/bench/bench_soak [minutes]
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>
#include <QUdpSocket>

#include <cstdio>
#include <iterator>

#include "benchsupport.h"
#include "serverctl/serverprocess.h"
#include "settings/serverconfig.h"
#include "shell/mainwindow.h"
#include "support/relayfolder.h"

namespace {

const int kPlayers = 32;
// The relay takes at most 16 players from one address: the bots come from two.
const char *const kBotSources[] = {"127.0.0.1", "127.0.0.2"};
const int kRateHz = 20;
const int kSampleEverySeconds = 60;

quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int minutes = argc > 1 ? QByteArray(argv[1]).toInt() : 30;

    QTemporaryDir root;
    const QString serverDir = Fixtures::copyRelayServer(root.path());
    ServerConfig config;
    config.host = QStringLiteral("127.0.0.1");
    config.port = freeUdpPort();
    config.admin_port = freeUdpPort() + 1;
    config.max_players = kPlayers;
    saveServerConfig(serverDir + QStringLiteral("/kestrava-server.json"), config);
    ServerProcess::setSearchStart(root.path());

    MainWindow window;
    window.show();
    auto *process = window.findChild<ServerProcess *>();
    auto *log = window.findChild<QPlainTextEdit *>(QStringLiteral("logView"));
    qint64 statsOk = 0;
    qint64 clientsOk = 0;
    qint64 adminLines = 0;
    QObject::connect(process, &ServerProcess::statsUpdated, &window, [&] { ++statsOk; });
    QObject::connect(process, &ServerProcess::clientsUpdated, &window, [&] { ++clientsOk; });
    QObject::connect(process, &ServerProcess::logMessage, &window, [&](const QString &line) {
        if (line.startsWith(QLatin1String("[ADMIN]")))
            ++adminLines;
    });

    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    qint64 longestStall = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &window, [&] {
        const qint64 now = clock.elapsed();
        longestStall = qMax(longestStall, now - lastTick);
        lastTick = now;
    });

    QProcess bots[std::size(kBotSources)];
    for (QProcess &group : bots) {
        group.setWorkingDirectory(serverDir);
        group.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    QTimer sampler;
    const qint64 startHeap = Bench::heapBytesInUse();
    QObject::connect(process, &ServerProcess::started, &window, [&] {
        for (size_t i = 0; i < std::size(kBotSources); ++i)
            bots[i].start(ServerProcess::findPython(),
                          {QStringLiteral("bots.py"), QStringLiteral("--port"), QString::number(config.port),
                           QStringLiteral("--count"), QString::number(kPlayers / int(std::size(kBotSources))),
                           QStringLiteral("--rate"), QString::number(kRateHz), QStringLiteral("--duration"),
                           QString::number(minutes * 60), QStringLiteral("--prefix"),
                           QStringLiteral("bot%1").arg(i + 1), QStringLiteral("--source"),
                           QString::fromLatin1(kBotSources[i])});
        clock.restart();
        lastTick = 0;
        ticker.start(10);
        sampler.start(kSampleEverySeconds * 1000);
        std::printf(
            "minute  polls  stats ok  clients ok  [ADMIN] lines  heap MiB  heap growth MiB  log chars  "
            "RSS MiB  longest stall ms\n");
    });
    QObject::connect(&sampler, &QTimer::timeout, &window, [&] {
        const double elapsedSeconds = clock.elapsed() / 1000.0;
        const qint64 heap = Bench::heapBytesInUse();
        std::printf("%6.1f  %5.0f  %8lld  %10lld  %13lld  %8.1f  %15.2f  %9d  %7.1f  %16lld\n",
                    elapsedSeconds / 60, elapsedSeconds, static_cast<long long>(statsOk),
                    static_cast<long long>(clientsOk), static_cast<long long>(adminLines), heap / 1048576.0,
                    (heap - startHeap) / 1048576.0, log->document()->characterCount(),
                    Bench::residentBytes() / 1048576.0, static_cast<long long>(longestStall));
        std::fflush(stdout);
        if (elapsedSeconds >= minutes * 60)
            QCoreApplication::quit();
    });

    window.findChild<QPushButton *>(QStringLiteral("startButton"))->click();
    const int result = QApplication::exec();
    for (QProcess &group : bots) {
        group.kill();
        group.waitForFinished();
    }
    return result;
}
