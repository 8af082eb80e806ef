// The statistics strip: the bind address, the LAN placeholder and the server's live counters.
#include "shell/mainwindow.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>

#include "settings/serverconfig.h"
#include "shell/statstexts.h"
#include "widgets/accessiblegroups.h"

namespace {

const int kStripSpacing = 16;

// The relay server reports no LAN address: the label only holds its place in the strip.
QString lanText()
{
    return QStringLiteral("LAN: —");
}

QLabel *makeStatLabel(const QString &text)
{
    auto *label = new QLabel(text);
    label->setObjectName(QStringLiteral("statLabel"));
    return label;
}

} // namespace

QFrame *MainWindow::buildStatisticsStrip()
{
    auto *strip = new QFrame;
    strip->setObjectName(QStringLiteral("statusStrip"));
    makeAccessibleSummary(strip, QStringLiteral("Statistics"));
    // The keyboard can stop on the strip (after the log, buildUi), and a screen reader then reads
    // its counters in one sentence, its description; changes of the counters are not read out.
    strip->setFocusPolicy(Qt::TabFocus);
    statisticsStrip = strip;
    auto *layout = new QHBoxLayout(strip);
    layout->setContentsMargins(10, 5, 10, 5);
    layout->setSpacing(kStripSpacing);

    // The default settings' address until the settings are read; the counters at zero, the texts
    // that an empty stats object reads as.
    const ServerConfig defaults;
    const StatsTexts zero = readStatsTexts(QJsonObject());
    bindLabel = makeStatLabel(bindText(defaults.host, QString::number(defaults.port)));
    // The bind address comes from the settings file and from the server's stats reply: shown as
    // the characters it holds, never as markup.
    bindLabel->setTextFormat(Qt::PlainText);
    lanLabel = makeStatLabel(lanText());
    clientsLabel = makeStatLabel(zero.clients);
    uptimeLabel = makeStatLabel(zero.uptime);
    transformLabel = makeStatLabel(zero.transform);
    worldStateLabel = makeStatLabel(zero.worldState);
    for (QLabel *label : {bindLabel, lanLabel, clientsLabel, uptimeLabel, transformLabel, worldStateLabel})
        layout->addWidget(label);
    layout->addStretch(0);
    return strip;
}

// The server's stats reply to a poll: the timer's (onUpdateStats), the first one or a command's.
void MainWindow::onStatsUpdated(QJsonObject stats)
{
    showStatistics(readStatsTexts(stats));
}

void MainWindow::resetStatistics()
{
    // An empty stats object reads as all zeros, so the resting texts come from the same reader.
    showStatistics(readStatsTexts(QJsonObject()));
    lanLabel->setText(lanText());
    describeStatistics();
}

void MainWindow::showConfiguredBind(const ServerConfig &config)
{
    bindLabel->setText(bindText(config.host, QString::number(config.port)));
    describeStatistics();
}

// The strip in one sentence, in the order a sighted operator reads it.
void MainWindow::describeStatistics()
{
    QStringList texts;
    for (QLabel *label : {bindLabel, lanLabel, clientsLabel, uptimeLabel, transformLabel, worldStateLabel})
        texts << label->text();
    statisticsStrip->setAccessibleDescription(texts.join(QStringLiteral(", ")));
}

void MainWindow::showStatistics(const StatsTexts &texts)
{
    clientsLabel->setText(texts.clients);
    uptimeLabel->setText(texts.uptime);
    transformLabel->setText(texts.transform);
    worldStateLabel->setText(texts.worldState);
    if (!texts.bind.isEmpty())
        bindLabel->setText(texts.bind);
    describeStatistics();
}
