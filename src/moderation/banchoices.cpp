/*
 * Turns ban records into two parallel lists, where one index names the same ban in both, and
 * reduces an address to the text of the ban covering it.
 */
#include "moderation/banchoices.h"

#include <QHostAddress>
#include <QJsonObject>

BanChoices readBanChoices(const QJsonArray &records)
{
    BanChoices choices;
    for (const QJsonValue &element : records) {
        const QJsonObject record = element.toObject();
        const QString ip = record.value(QLatin1String("ip")).toString();
        if (ip.isEmpty())
            continue;
        const QString reason = record.value(QLatin1String("reason")).toString();
        choices.ips.append(ip);
        // Both values go into one arg call, so a "%1" inside a reason stays literal.
        choices.texts.append(reason.isEmpty() ? ip : QStringLiteral("%1 — %2").arg(ip, reason));
    }
    return choices;
}

QString bannedNetwork(const QString &ip)
{
    QHostAddress address;
    if (!address.setAddress(ip) || address.protocol() != QAbstractSocket::IPv6Protocol)
        return ip;
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    if (mapped)
        return QHostAddress(ipv4).toString();
    Q_IPV6ADDR network = address.toIPv6Address();
    // Clears the low 64 bits: 2001:db8:5::1 becomes 2001:db8:5::/64.
    for (int byte = 8; byte < 16; ++byte)
        network[byte] = 0;
    return QHostAddress(network).toString() + QStringLiteral("/64");
}
