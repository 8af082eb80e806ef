#include "serverctl/adminreply.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

namespace AdminReply {

QJsonObject failure(const QString &errorText)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), errorText}};
}

QJsonObject fromLine(const QByteArray &bytes)
{
    const qsizetype lineFeed = bytes.indexOf('\n');
    const QByteArray line = lineFeed < 0 ? bytes : bytes.left(lineFeed);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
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
    return data(reply).value(key).toArray();
}

} // namespace AdminReply
