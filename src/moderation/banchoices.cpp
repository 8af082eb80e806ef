#include "moderation/banchoices.h"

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
        choices.texts.append(reason.isEmpty() ? ip : QStringLiteral("%1 — %2").arg(ip, reason));
    }
    return choices;
}
