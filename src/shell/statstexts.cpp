#include "shell/statstexts.h"

#include "contract/relaycontract.h"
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
    using namespace RelayContract;
    StatsTexts texts;
    texts.clients = QStringLiteral("Clients: %1").arg(counter(stats, kStatsConnectedClients));
    texts.uptime = uptimeText(stats.value(kStatsUptimeSeconds).toDouble(0));
    texts.transform = QStringLiteral("Transform: %1 / %2")
                          .arg(counter(stats, kStatsTransformPacketsReceived))
                          .arg(counter(stats, kStatsTransformPacketsBroadcast));
    texts.worldState = QStringLiteral("WorldState: %1 / %2")
                           .arg(counter(stats, kStatsWorldStatePacketsReceived))
                           .arg(counter(stats, kStatsWorldStatePacketsBroadcast));

    const QString host = stats.value(kStatsHost).toString();
    const QString port = stats.value(kStatsPort).toString();
    if (!host.isEmpty() && !port.isEmpty())
        texts.bind = bindText(host, port);
    return texts;
}

QString bindText(const QString &host, const QString &port)
{
    // One substitution for both, so a percent sign in the host text is not taken for a placeholder.
    return QStringLiteral("Bind: %1:%2").arg(host, port);
}
