// The clients table as a poll feeds it (ServerProcess::clientsUpdated -> MainWindow).
//
// First, one rebuild for 16, 128 and 1,000 records with a selected player to keep; median per
// rebuild. Then what a poll costs the host while players play: once a second the stats reply and
// the clients reply arrive, every player's packet count has moved on, and the window lays itself
// out and paints. The host's CPU time per poll is measured with 0 and with 128 players; at one poll
// a second, the milliseconds per poll divided by ten are the share of a core.
#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QTableWidget>

#include <cstdio>
#include <ctime>

#include "benchsupport.h"
#include "serverctl/serverprocess.h"
#include "shell/mainwindow.h"

namespace {

const int kPolls = 60;

QJsonArray records(int count, int shift, int packetsAdded = 0)
{
    QJsonArray clients;
    for (int i = 0; i < count; ++i) {
        const int id = (i + shift) % count + 1;
        clients.append(QJsonObject{
            {"player_id", id},
            {"address", QStringLiteral("10.0.%1.%2:%3").arg(id / 250).arg(id % 250).arg(40000 + id)},
            {"label", QStringLiteral("player-%1").arg(id)},
            {"connected_at", 1700000000.25 + id},
            {"packets_sent", id * 17 + packetsAdded * (20 + id % 7)}});
    }
    return clients;
}

QJsonObject stats(int players, int poll)
{
    return QJsonObject{{"connected_clients", players},
                       {"uptime_seconds", 3600 + poll},
                       {"transform_packets_received", poll * players * 20},
                       {"transform_packets_broadcast", poll * players * players * 20},
                       {"world_state_packets_received", poll},
                       {"world_state_packets_broadcast", poll * players}};
}

// CPU time of this process in milliseconds (processor time on POSIX systems).
double cpuMilliseconds()
{
    return 1000.0 * double(std::clock()) / CLOCKS_PER_SEC;
}

void measureRebuilds(ServerProcess *process, QTableWidget *table)
{
    for (const int count : {16, 128, 1000}) {
        const QJsonArray first = records(count, 0);
        const QJsonArray second = records(count, 1);
        emit process->clientsUpdated(first);
        table->selectRow(count / 2);
        // Alternate the order so the selected player moves every time.
        int round = 0;
        const QList<double> rebuilds =
            Bench::timeRuns(200, [&] { emit process->clientsUpdated(++round % 2 ? second : first); });
        const QList<double> withPaint = Bench::timeRuns(200, [&] {
            emit process->clientsUpdated(++round % 2 ? second : first);
            table->viewport()->repaint();
        });
        std::printf("%4d records: median %.3f ms per rebuild, %.3f ms with the repaint\n", count,
                    Bench::median(rebuilds), Bench::median(withPaint));
    }
}

// One poll's replies, then what the event loop does with them: layout and painting.
double cpuPerPoll(MainWindow &window, ServerProcess *process, int players)
{
    emit process->clientsUpdated(records(players, 0));
    QApplication::processEvents();
    const double before = cpuMilliseconds();
    for (int poll = 1; poll <= kPolls; ++poll) {
        emit process->statsUpdated(stats(players, poll));
        emit process->clientsUpdated(records(players, 0, poll));
        window.repaint();
        QApplication::processEvents();
    }
    return (cpuMilliseconds() - before) / kPolls;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    MainWindow window;
    window.show();
    ServerProcess *process = window.findChild<ServerProcess *>();
    QTableWidget *table = window.findChild<QTableWidget *>();
    emit process->started();

    measureRebuilds(process, table);
    emit process->clientsUpdated(QJsonArray());
    for (const int players : {0, 128}) {
        const double ms = cpuPerPoll(window, process, players);
        std::printf(
            "poll with %3d players: %.2f ms of CPU per poll, %.2f %% of a core at one poll a second\n",
            players, ms, ms / 10.0);
    }
    emit process->stopped();
    return 0;
}
