#include "shell/mainwindow.h"

#include <QLabel>

#include "shell/uptimetext.h"

namespace {

int counter(const QJsonObject &stats, QLatin1String key)
{
    return stats.value(key).toInt(0);
}

} // namespace

void MainWindow::onStatsUpdated(QJsonObject stats)
{
    clientsLabel->setText(
        QStringLiteral("Clients: %1").arg(counter(stats, QLatin1String("connected_clients"))));
    uptimeLabel->setText(uptimeText(stats.value(QLatin1String("uptime_seconds")).toDouble(0)));
    transformLabel->setText(QStringLiteral("Transform: %1 / %2")
                                .arg(counter(stats, QLatin1String("transform_packets_received")))
                                .arg(counter(stats, QLatin1String("transform_packets_broadcast"))));
    worldStateLabel->setText(QStringLiteral("WorldState: %1 / %2")
                                 .arg(counter(stats, QLatin1String("world_state_packets_received")))
                                 .arg(counter(stats, QLatin1String("world_state_packets_broadcast"))));

    const QString host = stats.value(QLatin1String("host")).toString();
    const QString port = stats.value(QLatin1String("port")).toString();
    if (!host.isEmpty() && !port.isEmpty())
        bindLabel->setText(QStringLiteral("Bind: %1:%2").arg(host, port));
}
