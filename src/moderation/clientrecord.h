#pragma once

#include <QJsonValue>
#include <QString>

// One row of the clients table, read from one element of the "clients" array. Reading never
// fails: missing or mistyped values give their defaults, and a non-object element a row of them.
struct ClientRow {
    int playerId = 0;
    QString address;
    QString label;
    QString connected;
    int packetsSent = 0;
};

ClientRow readClientRecord(const QJsonValue &element);

// The clients table's columns, one per field of ClientRow, in the order shown.
enum ClientColumn : int {
    ClientIdColumn,
    ClientAddressColumn,
    ClientLabelColumn,
    ClientConnectedColumn,
    ClientPacketsColumn,
    ClientColumnCount
};

// "HH:mm:ss" in local time for a number of seconds since the epoch (fraction dropped), the text
// itself for a string, "?" for anything else.
QString connectedText(const QJsonValue &connectedAt);

// The IP part of an "ip:port" address: the text before the first ':', or all of it. An IPv6
// address is written "[ip]:port", since its own colons would end it early: then the text inside
// the brackets (all that follows '[' when the ']' is missing).
QString addressIp(const QString &address);
