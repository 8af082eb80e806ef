#include "shell/mainwindow.h"

#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>

#include "serverctl/serverprocess.h"

namespace {

const int kPollIntervalMs = 1000;
// The first poll comes a little before the first timer tick, so the counters fill in quickly.
const int kFirstPollDelayMs = 750;

} // namespace

void MainWindow::updateStatusIndicator(bool running)
{
    statusDot->setProperty("running", running);
    // The style sheet's [running="true"] selector is only evaluated again on a fresh polish.
    statusDot->style()->unpolish(statusDot);
    statusDot->style()->polish(statusDot);
    statusText->setText(running ? QStringLiteral("Running") : QStringLiteral("Stopped"));
    startButton->setEnabled(!running);
    stopButton->setEnabled(running);
}

void MainWindow::onStartServer()
{
    startButton->setEnabled(false);
    statusBar()->showMessage(QStringLiteral("Starting server..."));
    refreshFromConfig();
    serverProcess->start(configPath);
}

void MainWindow::onStopServer()
{
    stopButton->setEnabled(false);
    statusBar()->showMessage(QStringLiteral("Stopping server..."));
    serverProcess->stop();
    // No `stopped` came: the process outlived its kill and still runs (the error says so). Offer
    // Stop again rather than leave the window with nothing to press.
    if (serverRunning)
        stopButton->setEnabled(true);
}

void MainWindow::onServerStarted()
{
    serverRunning = true;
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
    clientsTable->setRowCount(0);
    bansButton->setEnabled(false);
    applyModerationButtonRule();
    resetStatistics();
    statusBar()->showMessage(QStringLiteral("Server stopped"));
    appendLog(QStringLiteral("[GUI] Server stopped"));
}

void MainWindow::onServerError(QString error)
{
    appendLog(QStringLiteral("[ERROR] %1").arg(error));
    statusBar()->showMessage(QStringLiteral("Error: %1").arg(error));
}

// The poll timer's tick. The answer arrives through ServerProcess's signals: onStatsUpdated for the
// counters, onUpdateClients for the table.
void MainWindow::onUpdateStats()
{
    if (serverProcess)
        serverProcess->pollStatus();
}
