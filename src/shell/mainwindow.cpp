#include "shell/mainwindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>

#include "serverctl/serverprocess.h"
#include "settings/serverconfig.h"
#include "widgets/screenfit.h"

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Kestrava Online — Server Host"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/app.ico")));
    setGeometry(100, 100, 960, 640);
    setMinimumSize(780, 520);

    buildUi();
    applyTheme();
    // Where the designed geometry does not fit the screen the window opens on, it is fitted there.
    fitWindowToScreen(this);
    connectSignals();

    statsTimer = new QTimer(this);
    connect(statsTimer, &QTimer::timeout, this, &MainWindow::onUpdateStats);

    serverProcess = new ServerProcess(this);
    connect(serverProcess, &ServerProcess::started, this, &MainWindow::onServerStarted);
    connect(serverProcess, &ServerProcess::stopped, this, &MainWindow::onServerStopped);
    connect(serverProcess, &ServerProcess::logMessage, this, &MainWindow::onServerLog);
    connect(serverProcess, &ServerProcess::clientsUpdated, this, &MainWindow::onUpdateClients);
    connect(serverProcess, &ServerProcess::statsUpdated, this, &MainWindow::onStatsUpdated);
    connect(serverProcess, &ServerProcess::error, this, &MainWindow::onServerError);
    connect(serverProcess, &ServerProcess::adminCommandFinished, this, &MainWindow::onAdminCommandFinished);
    // Beside the log pane: the last error line, said when the server stops on its own.
    connect(serverProcess, &ServerProcess::logMessage, this, &MainWindow::noteErrorLine);

    updateConfigPath();
    refreshFromConfig();
}

MainWindow::~MainWindow()
{
    if (serverRunning)
        serverProcess->stop();
}

void MainWindow::connectSignals()
{
    connect(startButton, &QAbstractButton::clicked, this, &MainWindow::onStartServer);
    connect(stopButton, &QAbstractButton::clicked, this, &MainWindow::onStopServer);
    connect(settingsButton, &QAbstractButton::clicked, this, &MainWindow::onOpenConfig);
    connect(kickButton, &QAbstractButton::clicked, this, &MainWindow::onKickSelectedClient);
    connect(banButton, &QAbstractButton::clicked, this, &MainWindow::onBanSelectedClient);
    connect(bansButton, &QAbstractButton::clicked, this, &MainWindow::onManageBans);
    connect(clientsTable, &QTableWidget::itemSelectionChanged, this, &MainWindow::onClientSelectionChanged);
}

void MainWindow::updateConfigPath()
{
    const QString serverDirectory = serverProcess->serverDirectory();
    const QString folder =
        serverDirectory.isEmpty() ? QCoreApplication::applicationDirPath() : serverDirectory;
    configPath = QDir(folder).absoluteFilePath(kServerConfigFileName);
}

void MainWindow::refreshFromConfig()
{
    ServerConfig loaded;
    QString loadError;
    if (!QFileInfo::exists(configPath)) {
        applyConfig(ServerConfig());
    } else if (loadServerConfig(configPath, &loaded, &loadError)) {
        applyConfig(loaded);
    } else {
        // A file that is there but cannot be read (emptied, cut short, unreadable) is said to be
        // so: shown silently as the defaults, it would pass for a missing one, while the server,
        // which reads the same file, refuses to start.
        applyConfig(ServerConfig());
        appendLog(QStringLiteral("[ERROR] Could not load config %1; using defaults. %2")
                      .arg(configPath, loadError));
        statusBar()->showMessage(QStringLiteral("Could not load config; using defaults"));
    }
}

void MainWindow::applyConfig(const ServerConfig &config)
{
    serverName = config.server_name;
    serverNameLabel->setText(serverName);
    showConfiguredBind(config);
    if (serverProcess)
        serverProcess->setAdminPort(config.admin_port);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (serverRunning)
        serverProcess->stop();
    event->accept();
}
