// The tool bar pane: Start, Stop and Settings, the server name and the running indicator, and the
// server's start and stop as the operator sees them, with the poll timer that runs in between.
#include "shell/mainwindow.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>

#include "serverctl/serverprocess.h"
#include "shell/exitreason.h"
#include "widgets/accessiblegroups.h"
#include "widgets/announcer.h"
#include "widgets/panewidgets.h"

namespace {

const int kPollIntervalMs = 1000;
// The first poll comes a little before the first timer tick, so the counters fill in quickly.
const int kFirstPollDelayMs = 750;

const int kStartStopWidth = 72;
const int kSettingsWidth = 80;
const int kNameSpacing = 12;
const int kStatusDotSize = 10;
// The running indicator says in words what its colour shows.
const QString kRunningName = QStringLiteral("Server running");
const QString kStoppedName = QStringLiteral("Server stopped");
// A server that ends this soon after it started, unasked, did not start: what it last wrote to
// standard error says why.
const qint64 kShortRunMs = 10000;

} // namespace

QFrame *MainWindow::buildToolBar()
{
    auto *toolBar = new QFrame;
    toolBar->setObjectName(QStringLiteral("toolBar"));
    makeAccessibleGroup(toolBar, QStringLiteral("Server controls"));
    auto *layout = new QHBoxLayout(toolBar);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(6);

    serverNameLabel = new QLabel(serverName);
    serverNameLabel->setObjectName(QStringLiteral("serverNameLabel"));
    // The name comes from the settings file: shown as the characters it holds, never as markup.
    serverNameLabel->setTextFormat(Qt::PlainText);
    startButton = makeButton(QStringLiteral("Start"), QStringLiteral("Start the relay server"));
    startButton->setObjectName(QStringLiteral("startButton"));
    startButton->setFixedWidth(kStartStopWidth);
    stopButton = makeButton(QStringLiteral("Stop"), QStringLiteral("Stop the relay server"));
    stopButton->setObjectName(QStringLiteral("stopButton"));
    stopButton->setFixedWidth(kStartStopWidth);
    stopButton->setEnabled(false);
    settingsButton = makeButton(QStringLiteral("Settings"), QStringLiteral("Edit server settings"));
    settingsButton->setFixedWidth(kSettingsWidth);
    statusDot = new QLabel;
    statusDot->setObjectName(QStringLiteral("statusDot"));
    statusDot->setFixedSize(kStatusDotSize, kStatusDotSize);
    statusDot->setProperty("running", false);
    statusDot->setAccessibleName(kStoppedName);
    statusText = new QLabel(QStringLiteral("Stopped"));
    statusText->setObjectName(QStringLiteral("statusText"));

    layout->addWidget(startButton);
    layout->addWidget(stopButton);
    layout->addWidget(settingsButton);
    layout->addSpacing(kNameSpacing);
    layout->addWidget(serverNameLabel, 1);
    layout->addWidget(statusDot);
    layout->addWidget(statusText);
    return toolBar;
}

void MainWindow::updateStatusIndicator(bool running)
{
    statusDot->setProperty("running", running);
    // The style sheet's [running="true"] selector is only evaluated again on a fresh polish.
    statusDot->style()->unpolish(statusDot);
    statusDot->style()->polish(statusDot);
    statusDot->setAccessibleName(running ? kRunningName : kStoppedName);
    statusText->setText(running ? QStringLiteral("Running") : QStringLiteral("Stopped"));

    // The button that is now of use takes the keyboard from the one that is not, when that one had
    // it or gave it up on being pressed; a disabled button would otherwise pass it on to Settings.
    QPushButton *offered = running ? stopButton : startButton;
    QPushButton *withdrawn = running ? startButton : stopButton;
    const bool focusFollows = focusWidget() == withdrawn || (focusParked && !focusWidget());
    focusParked = false;
    offered->setEnabled(true);
    const QString said = running ? kRunningName : stoppedText(exitReason());
    if (focusFollows) {
        // Said as the button gets the focus: a screen reader reads its description with its name.
        announcer->sayWithFocus(offered, said);
        offered->setFocus(Qt::OtherFocusReason);
    } else {
        announcer->say(said);
    }
    withdrawn->setEnabled(false);
}

// Why the server stopped, when it stopped on its own shortly after it started; otherwise empty.
QString MainWindow::exitReason() const
{
    if (stopRequested || !runTimer.isValid() || runTimer.elapsed() > kShortRunMs)
        return QString();
    return lastErrorLine;
}

void MainWindow::noteErrorLine(const QString &logMessage)
{
    const QString line = errorLineOf(logMessage);
    if (!line.isEmpty())
        lastErrorLine = line;
}

// The pressed button is about to be disabled while the server starts or stops, and its partner
// is not enabled yet. Rather than let the focus fall to the next control (Settings) and come back,
// the focus is set down until the partner can take it (updateStatusIndicator).
void MainWindow::parkFocusOf(QPushButton *pressed)
{
    if (focusWidget() != pressed)
        return;
    pressed->clearFocus();
    focusParked = true;
    focusParkedBy = pressed;
}

// The focus set down by parkFocusOf goes back to `button` when the start or stop came to nothing.
void MainWindow::unparkFocusTo(QPushButton *button)
{
    if (!focusParked)
        return;
    focusParked = false;
    if (!focusWidget() && button->isEnabled())
        button->setFocus(Qt::OtherFocusReason);
}

void MainWindow::onStartServer()
{
    parkFocusOf(startButton);
    startButton->setEnabled(false);
    stopRequested = false;
    lastErrorLine.clear();
    runTimer.invalidate();
    statusBar()->showMessage(QStringLiteral("Starting server..."));
    refreshFromConfig();
    serverProcess->start(configPath);
}

void MainWindow::onStopServer()
{
    parkFocusOf(stopButton);
    stopButton->setEnabled(false);
    stopRequested = true;
    statusBar()->showMessage(QStringLiteral("Stopping server..."));
    serverProcess->stop();
    // No `stopped` came: the process outlived its kill and still runs (the error says so). Offer
    // Stop again rather than leave the window with nothing to press; the error is said with it.
    if (serverRunning) {
        stopRequested = false;
        stopButton->setEnabled(true);
        if (focusParked && !focusWidget())
            announcer->sayWithFocus(stopButton, QString());
        unparkFocusTo(stopButton);
    }
}

void MainWindow::onServerStarted()
{
    serverRunning = true;
    runTimer.start();
    updateStatusIndicator(true);
    bansButton->setEnabled(true);
    statsTimer->start(kPollIntervalMs);
    statusBar()->showMessage(QStringLiteral("Server running"));
    appendLog(QStringLiteral("[GUI] Server started successfully"));

    auto *firstPoll = new QTimer(this);
    firstPoll->setSingleShot(true);
    connect(firstPoll, &QTimer::timeout, this, [this, firstPoll] {
        if (serverProcess)
            serverProcess->pollStatus();
        firstPoll->deleteLater();
    });
    firstPoll->start(kFirstPollDelayMs);
}

void MainWindow::onServerStopped()
{
    serverRunning = false;
    updateStatusIndicator(false);
    statsTimer->stop();
    clearPlayersPane();
    resetStatistics();
    statusBar()->showMessage(stoppedText(exitReason()));
    appendLog(QStringLiteral("[GUI] Server stopped"));
    runTimer.invalidate();
    stopRequested = false;
}

void MainWindow::onServerError(QString error)
{
    appendLog(QStringLiteral("[ERROR] %1").arg(error));
    const QString status = QStringLiteral("Error: %1").arg(error);
    statusBar()->showMessage(status);
    // A start that was refused leaves Start and Stop disabled: the focus set down on Start goes on
    // to Settings, the next control, which says why. The focus set down on Stop waits for the
    // stop's end (onStopServer), which offers Stop again when the process outlived it.
    if (focusParked && focusParkedBy == startButton && !focusWidget()) {
        focusParked = false;
        announcer->sayWithFocus(settingsButton, status);
        settingsButton->setFocus(Qt::OtherFocusReason);
        return;
    }
    announcer->say(status);
}

// The poll timer's tick. The answer arrives through ServerProcess's signals: onStatsUpdated for the
// counters, onUpdateClients for the table.
void MainWindow::onUpdateStats()
{
    if (serverProcess)
        serverProcess->pollStatus();
}
