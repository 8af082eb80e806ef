/*
 * Turns one line of an admin exchange into a JSON object and reads fields from it, with local
 * failures shaped so that isOk() and text() read them like any reply.
 */
#include "serverctl/adminreply.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

namespace AdminReply {

QJsonObject failure(const QString &errorText)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), errorText}};
}

QJsonObject fromLine(QByteArray bytes)
{
    // Text after the line feed would make fromJson() reject the whole input.
    const qsizetype lineFeed = bytes.indexOf('\n');
    if (lineFeed >= 0)
        bytes.truncate(lineFeed);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return failure(QStringLiteral("Invalid admin response JSON"));
    return document.object();
}

bool isOk(const QJsonObject &reply)
{
    return reply.value(QLatin1String("ok")).toBool(false);
}

QString text(const QJsonObject &reply, QLatin1String key, const QString &fallback)
{
    return reply.value(key).toString(fallback);
}

QJsonObject data(const QJsonObject &reply)
{
    return reply.value(QLatin1String("data")).toObject();
}

QJsonArray dataArray(const QJsonObject &reply, QLatin1String key)
{
    // A missing "data" needs no check: looking up a key in the empty object yields an empty array.
    return data(reply).value(key).toArray();
}

} // namespace AdminReply
