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
