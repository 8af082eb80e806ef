#include "moderation/clientrecord.h"

#include <QDateTime>
#include <QJsonObject>

#include <cmath>
#include <limits>

#include "contract/relaycontract.h"

namespace {

// A server could send any number. A date-time counts milliseconds in a qint64, so this is the
// largest number of whole seconds it holds; within it the conversion from the JSON number to
// whole seconds is defined too. Anything beyond shows as unknown.
const qint64 kMaxEpochSeconds = std::numeric_limits<qint64>::max() / 1000;

} // namespace

QString connectedText(const QJsonValue &connectedAt)
{
    if (connectedAt.isString())
        return connectedAt.toString();
    if (!connectedAt.isDouble())
        return QStringLiteral("?");
    const double seconds = std::trunc(connectedAt.toDouble());
    if (!(std::fabs(seconds) <= double(kMaxEpochSeconds)))
        return QStringLiteral("?");
    // At the very ends of that range the local time zone's offset can still carry it out.
    const QDateTime moment = QDateTime::fromSecsSinceEpoch(qint64(seconds));
    return moment.isValid() ? moment.toString(QStringLiteral("HH:mm:ss")) : QStringLiteral("?");
}

ClientRow readClientRecord(const QJsonValue &element)
{
    const QJsonObject record = element.toObject();
    using namespace RelayContract;
    ClientRow row;
    row.playerId = record.value(kClientPlayerId).toInt(0);
    row.address = record.value(kClientAddress).toString();
    row.label = record.value(kClientLabel).toString();
    row.connected = connectedText(record.value(kClientConnectedAt));
    row.packetsSent = record.value(kClientPacketsSent).toInt(0);
    return row;
}

QString addressIp(const QString &address)
{
    if (address.startsWith(u'[')) {
        const qsizetype closing = address.indexOf(u']');
        return closing < 0 ? address.mid(1) : address.mid(1, closing - 1);
    }
    const qsizetype colon = address.indexOf(u':');
    return colon < 0 ? address : address.left(colon);
}
