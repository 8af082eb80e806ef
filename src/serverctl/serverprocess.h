#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QString>

#include "serverctl/linesplitter.h"

// Owns the relay server's child process: finds the interpreter and the server folder, starts and
// stops the process, turns its output and exit into signals, talks to its admin port and runs the
// status poll and the moderation commands. Everything happens on the GUI thread.
class ServerProcess : public QObject {
    Q_OBJECT

public:
    explicit ServerProcess(QObject *parent = nullptr);
    ~ServerProcess() override;

    void start(const QString &configPath);
    void stop();
    QString serverDirectory() const;
    void setAdminPort(int port);
    int currentAdminPort() const { return adminPort; }

    void pollStatus();
    QJsonObject sendAdminCommand(const QJsonObject &request);

    bool kickPlayer(int playerId, const QString &reason);
    bool banPlayer(int playerId, const QString &reason);
    bool unbanIp(const QString &ip);
    QJsonArray listBans();

    static QString findPython();
    static QString findServerDirectory();
    // The same two-pass search, starting at `startDir` instead of the application's folder.
    static QString findServerDirectory(const QString &startDir);

    // Where findServerDirectory() starts; empty means the application's folder. Lets tests lay out
    // folder trees without moving the executable.
    static void setSearchStart(const QString &startDir);

signals:
    void started();
    void stopped();
    void logMessage(QString message);
    void clientsUpdated(QJsonArray clients);
    void statsUpdated(QJsonObject stats);
    void error(QString message);
    void adminCommandFinished(bool ok, QString message);

private slots:
    void onProcessStarted();
    void onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void onProcessError(QProcess::ProcessError error);
    void onReadyReadStandardOutput();
    void onReadyReadStandardError();

private:
    void endProcess();
    void flushPendingOutput();
    bool runModerationCommand(const QJsonObject &request, const QString &successText,
                              const QString &failureText);

    QProcess *process = nullptr;
    QString pythonPath;
    QString serverDir;
    bool running = false;
    LineSplitter stdoutBuffer;
    Utf8StreamDecoder stderrDecoder;
    int adminPort = 7779;
    int statsFailureCount = 0;
};
