#include "moderation/clientrecord.h"

#include <QDateTime>
#include <QJsonObject>

#include <cmath>

namespace {

// A server could send any number; beyond this (some 3,000 years from 1970) the conversion to
// whole seconds and to a date is no longer meaningful, so such a value shows as unknown.
const double kMaxEpochSeconds = 1.0e11;

} // namespace

QString connectedText(const QJsonValue &connectedAt)
{
    if (connectedAt.isString())
        return connectedAt.toString();
    if (!connectedAt.isDouble())
        return QStringLiteral("?");
    const double seconds = std::trunc(connectedAt.toDouble());
    if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxEpochSeconds)
        return QStringLiteral("?");
    return QDateTime::fromSecsSinceEpoch(qint64(seconds)).toString(QStringLiteral("HH:mm:ss"));
}

ClientRow readClientRecord(const QJsonValue &element)
{
    const QJsonObject record = element.toObject();
    ClientRow row;
    row.playerId = record.value(QLatin1String("player_id")).toInt(0);
    row.address = record.value(QLatin1String("address")).toString();
    row.label = record.value(QLatin1String("label")).toString();
    row.connected = connectedText(record.value(QLatin1String("connected_at")));
    row.packetsSent = record.value(QLatin1String("packets_sent")).toInt(0);
    return row;
}

QString addressIp(const QString &address)
{
    const qsizetype colon = address.indexOf(u':');
    return colon < 0 ? address : address.left(colon);
}
