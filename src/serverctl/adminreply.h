#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// Reading of admin replies, shared by the status poll and the moderation commands.
namespace AdminReply {

// The reply to a request, made up locally when the exchange failed.
QJsonObject failure(const QString &errorText);

// Parses the bytes before the first line feed of `bytes`; anything that is not a JSON object
// gives the "Invalid admin response JSON" failure. Taken by value: a reply moved in is cut at its
// line feed where it lies, not copied (a ban list's reply runs to tens of megabytes).
QJsonObject fromLine(QByteArray bytes);

// "ok" counts only as a JSON true.
bool isOk(const QJsonObject &reply);

// The string under `key`, or `fallback` when the key is missing or not a string.
QString text(const QJsonObject &reply, QLatin1String key, const QString &fallback);

// "data" as an object (empty when missing or of another type).
QJsonObject data(const QJsonObject &reply);

// The array under `key` inside "data" (empty when either is missing or of another type).
QJsonArray dataArray(const QJsonObject &reply, QLatin1String key);

} // namespace AdminReply
