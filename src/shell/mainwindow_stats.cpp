#include "shell/mainwindow.h"

#include <QLabel>

#include "shell/statstexts.h"

void MainWindow::onStatsUpdated(QJsonObject stats)
{
    const StatsTexts texts = readStatsTexts(stats);
    clientsLabel->setText(texts.clients);
    uptimeLabel->setText(texts.uptime);
    transformLabel->setText(texts.transform);
    worldStateLabel->setText(texts.worldState);
    if (!texts.bind.isEmpty())
        bindLabel->setText(texts.bind);
}
