// One rebuild of the clients table (ServerProcess::clientsUpdated -> MainWindow) for 16, 128 and
// 1,000 records, with a selected player to keep; median per rebuild.
#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QTableWidget>

#include <cstdio>

#include "benchsupport.h"
#include "serverctl/serverprocess.h"
#include "shell/mainwindow.h"

namespace {

QJsonArray records(int count, int shift)
{
    QJsonArray clients;
    for (int i = 0; i < count; ++i) {
        const int id = (i + shift) % count + 1;
        clients.append(QJsonObject{
            {"player_id", id},
            {"address", QStringLiteral("10.0.%1.%2:%3").arg(id / 250).arg(id % 250).arg(40000 + id)},
            {"label", QStringLiteral("player-%1").arg(id)},
            {"connected_at", 1700000000.25 + id},
            {"packets_sent", id * 17}});
    }
    return clients;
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
    emit process->stopped();
    return 0;
}
