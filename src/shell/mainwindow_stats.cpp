#include "shell/mainwindow.h"

#include <QLabel>

#include "settings/serverconfig.h"
#include "shell/statstexts.h"

// The server's stats reply to a poll: the timer's (onUpdateStats), the first one or a command's.
void MainWindow::onStatsUpdated(QJsonObject stats)
{
    showStatistics(readStatsTexts(stats));
}

void MainWindow::resetStatistics()
{
    // An empty stats object reads as all zeros, so the resting texts come from the same reader.
    showStatistics(readStatsTexts(QJsonObject()));
    // The relay server reports no LAN address: the label only holds its place in the strip.
    lanLabel->setText(QStringLiteral("LAN: —"));
}

void MainWindow::showConfiguredBind(const ServerConfig &config)
{
    bindLabel->setText(bindText(config.host, QString::number(config.port)));
}

void MainWindow::showStatistics(const StatsTexts &texts)
{
    clientsLabel->setText(texts.clients);
    uptimeLabel->setText(texts.uptime);
    transformLabel->setText(texts.transform);
    worldStateLabel->setText(texts.worldState);
    if (!texts.bind.isEmpty())
        bindLabel->setText(texts.bind);
}
