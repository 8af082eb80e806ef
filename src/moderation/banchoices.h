#pragma once

#include <QJsonArray>
#include <QStringList>

// The ban list chooser's entries, built from the server's ban records in their order: records
// without an IP are skipped; an entry reads "IP — reason", or the bare IP without a reason.
struct BanChoices {
    QStringList ips;
    QStringList texts;
};

BanChoices readBanChoices(const QJsonArray &records);

// What a ban of a player at ip covers, as the server lists it: an IPv4 address (also one mapped
// into IPv6), or for IPv6 the /64 the server counts the player's slots by, e.g. "2001:db8:5::/64".
// Text that is no address stays as it is.
QString bannedNetwork(const QString &ip);
