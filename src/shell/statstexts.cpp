#include "shell/statstexts.h"

#include "shell/uptimetext.h"

namespace {

// Packet counters pass the 32-bit range within days of a busy server's run, so counts are read as
// 64-bit whole numbers; anything else (a fraction, a string, a number beyond 64 bits) reads as 0.
qint64 counter(const QJsonObject &stats, QLatin1String key)
{
    return stats.value(key).toInteger(0);
}

} // namespace

StatsTexts readStatsTexts(const QJsonObject &stats)
{
    StatsTexts texts;
    texts.clients = QStringLiteral("Clients: %1").arg(counter(stats, QLatin1String("connected_clients")));
    texts.uptime = uptimeText(stats.value(QLatin1String("uptime_seconds")).toDouble(0));
    texts.transform = QStringLiteral("Transform: %1 / %2")
                          .arg(counter(stats, QLatin1String("transform_packets_received")))
                          .arg(counter(stats, QLatin1String("transform_packets_broadcast")));
    texts.worldState = QStringLiteral("WorldState: %1 / %2")
                           .arg(counter(stats, QLatin1String("world_state_packets_received")))
                           .arg(counter(stats, QLatin1String("world_state_packets_broadcast")));

    const QString host = stats.value(QLatin1String("host")).toString();
    const QString port = stats.value(QLatin1String("port")).toString();
    if (!host.isEmpty() && !port.isEmpty())
        texts.bind = bindText(host, port);
    return texts;
}

QString bindText(const QString &host, const QString &port)
{
    // One substitution for both, so a percent sign in the host text is not taken for a placeholder.
    return QStringLiteral("Bind: %1:%2").arg(host, port);
}
