#pragma once

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QMainWindow>
#include <QString>
#include <QTextCursor>

#include "settings/serverconfig.h"

class Announcer;
class QCloseEvent;
class QFrame;
class QLabel;
class QPushButton;
class QSplitter;
class QTableWidget;
class QPlainTextEdit;
class QTimer;
class ServerProcess;
struct StatsTexts;

// The host's one window: tool bar, statistics strip, clients table and server log. It owns the
// server process controller and drives the status poll while the server runs.
//
// Each pane builds its own widgets and holds its own slots, in a file of its own:
//   shell/mainwindow_toolbar.cpp             the tool bar: Start, Stop, the running indicator, and
//                                            start and stop as the operator sees them, the poll timer
//   shell/mainwindow_stats.cpp               the statistics strip: every write to its labels
//   moderation/mainwindow_players.cpp        the players pane: the table, Kick, Ban IP and Bans…
//   shell/mainwindow_log.cpp                 the log pane
// and the window as a whole in these:
//   shell/mainwindow.cpp                     construction, connections, the settings shown, closing
//   shell/mainwindow_ui.cpp                  the panes put together
//   shell/mainwindow_theme.cpp               the application's theme
//   shell/mainwindow_settings.cpp            the settings dialog opened from the window
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // How many of the newest lines the log pane keeps (about 40 MB of ~100-character lines): older
    // ones are dropped, and the first line then says so.
    static constexpr int kLogKeptLines = 100000;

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
    void onUpdateStats(); // the poll timer's tick: asks the server; the reply reaches onStatsUpdated
    void onUpdateClients(QJsonArray clients);
    void onServerError(QString error);
    void onKickSelectedClient();
    void onBanSelectedClient();
    void onManageBans();
    void onClientSelectionChanged();
    void onAdminCommandFinished(bool ok, QString message);
    void onStatsUpdated(QJsonObject stats); // the server's stats reply: rewrites the strip

private:
    void buildUi();
    void applyTheme();
    void connectSignals();
    void updateConfigPath();
    void refreshFromConfig();
    void applyConfig(const ServerConfig &config);
    void appendLog(const QString &text);
    void updateStatusIndicator(bool running);
    void parkFocusOf(QPushButton *pressed);
    void unparkFocusTo(QPushButton *button);
    QString exitReason() const;
    void noteErrorLine(const QString &logMessage);

    // The panes, each built by its own file, and the splitter that holds the lower two.
    QFrame *buildToolBar();
    QFrame *buildStatisticsStrip();
    QSplitter *buildSplitter();
    QFrame *buildPlayersPane();
    QFrame *buildLogPane();

    void applyModerationButtonRule();
    void clearPlayersPane(); // no rows, and no moderation button to press
    void resetStatistics();
    void finishLogBatch();
    void trimLog();
    bool selectedPlayer(int *playerId, QString *address) const; // false also without serverProcess
    QString withOthersGone(const QString &report) const;
    void showStatistics(const StatsTexts &texts);
    void showConfiguredBind(const ServerConfig &config);
    void describeStatistics();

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
    QLabel *lanLabel = nullptr; // only ever "LAN: —": the relay server reports no LAN address
    QFrame *statisticsStrip = nullptr;
    QSplitter *mainSplitter = nullptr;
    QTableWidget *clientsTable = nullptr;
    QPushButton *kickButton = nullptr;
    QPushButton *banButton = nullptr;
    QPushButton *bansButton = nullptr;
    QPlainTextEdit *logView = nullptr;
    ServerProcess *serverProcess = nullptr;
    QTimer *statsTimer = nullptr;
    bool serverRunning = false;
    bool focusParked = false; // Start or Stop gave up the focus until its partner can take it
    QPushButton *focusParkedBy = nullptr;
    Announcer *announcer = nullptr; // says outcomes to a screen reader wherever the focus is
    // While a ban is sent: the other players listed behind the banned address, whom the ban
    // disconnects as well, though the server's report names only the one banned.
    QList<int> playersBehindBan;
    // What a stop that the operator did not ask for is said with: the server's last error line,
    // when it came soon after the start.
    bool stopRequested = false;
    QElapsedTimer runTimer;
    QString lastErrorLine;
    QString serverName = ServerConfig().server_name;
    QString configPath = kServerConfigFileName; // made absolute during construction

    // Lines appended during one pass of the event loop share one edit block, so the pane lays
    // itself out and scrolls once per pass instead of once per line.
    QTextCursor logBatchCursor;
    bool logBatchOpen = false;
    bool logTrimmed = false; // older lines were dropped, and the first line says so
};
