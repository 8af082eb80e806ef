#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMainWindow>
#include <QString>
#include <QTextCursor>

class QCloseEvent;
class QLabel;
class QPushButton;
class QSplitter;
class QTableWidget;
class QTextEdit;
class QTimer;
class ServerProcess;
struct ServerConfig;

// The host's one window: tool bar, statistics strip, clients table and server log. It owns the
// server process controller and drives the status poll while the server runs.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void onStartServer();
    void onStopServer();
    void onOpenConfig();
    void onServerStarted();
    void onServerStopped();
    void onServerLog(QString message);
    void onUpdateStats();
    void onUpdateClients(QJsonArray clients);
    void onServerError(QString error);
    void onKickSelectedClient();
    void onBanSelectedClient();
    void onManageBans();
    void onClientSelectionChanged();
    void onAdminCommandFinished(bool ok, QString message);
    void onStatsUpdated(QJsonObject stats);

private:
    void buildUi();
    void applyTheme();
    void connectSignals();
    void updateConfigPath();
    void refreshFromConfig();
    void applyConfig(const ServerConfig &config);
    void appendLog(const QString &text);
    void updateStatusIndicator(bool running);

    void applyModerationButtonRule();
    void resetStatistics();
    void finishLogBatch();
    bool selectedPlayer(int *playerId, QString *address) const;

    QWidget *central = nullptr;
    QLabel *serverNameLabel = nullptr;
    QLabel *statusDot = nullptr;
    QLabel *statusText = nullptr;
    QPushButton *startButton = nullptr;
    QPushButton *stopButton = nullptr;
    QPushButton *settingsButton = nullptr;
    QLabel *uptimeLabel = nullptr;
    QLabel *clientsLabel = nullptr;
    QLabel *transformLabel = nullptr;
    QLabel *worldStateLabel = nullptr;
    QLabel *bindLabel = nullptr;
    QLabel *lanLabel = nullptr;
    QSplitter *mainSplitter = nullptr;
    QTableWidget *clientsTable = nullptr;
    QPushButton *kickButton = nullptr;
    QPushButton *banButton = nullptr;
    QPushButton *bansButton = nullptr;
    QTextEdit *logView = nullptr;
    ServerProcess *serverProcess = nullptr;
    QTimer *statsTimer = nullptr;
    bool serverRunning = false;
    QString serverName = QStringLiteral("Kestrava Online Server");
    QString configPath = QStringLiteral("kestrava-server.json");

    // Lines appended during one pass of the event loop share one edit block, so the pane lays
    // itself out and scrolls once per pass instead of once per line.
    QTextCursor logBatchCursor;
    bool logBatchOpen = false;
};
