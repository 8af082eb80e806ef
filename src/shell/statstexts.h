#pragma once

#include <QJsonObject>
#include <QString>

// The statistics strip's texts for one stats object from the server. Reading never fails:
// missing or unsuitable values read as zero or empty.
struct StatsTexts {
    QString clients;
    QString uptime;
    QString transform;
    QString worldState;
    QString bind; // empty when the object does not carry both host and port as strings
};

StatsTexts readStatsTexts(const QJsonObject &stats);

// "Bind: host:port", as the strip shows the address the server listens on.
QString bindText(const QString &host, const QString &port);
