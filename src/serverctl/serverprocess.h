#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "serverctl/linesplitter.h"
#include "serverctl/serverprocess_job.h"
#include "serverctl/utf8streamdecoder.h"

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

    // One admin command by its name in the relay's contract (RelayContract::kCommand...), with its
    // arguments: the reply. The operations below, and the poll, are thin calls over these two.
    QJsonObject sendCommand(QLatin1String command, const QJsonObject &arguments = QJsonObject());
    // Sends the command and reports its outcome once through adminCommandFinished: the reply's
    // "message", or successText, on success; its "error", or failureText, otherwise. The success flag.
    bool runCommand(QLatin1String command, const QJsonObject &arguments, const QString &successText,
                    const QString &failureText);

    bool kickPlayer(int playerId, const QString &reason);
    bool banPlayer(int playerId, const QString &reason);
    bool unbanIp(const QString &ip);
    // The ban records, or nothing when the list could not be had (reported through
    // adminCommandFinished): a failure is never passed off as an empty list.
    std::optional<QJsonArray> listBans();

    // The interpreter command, or empty. Each candidate that runs but is passed over (an error exit,
    // no answer in time, too old a Python) adds "<command> <why>" to `passedOver`, if given.
    static QString findPython(QStringList *passedOver = nullptr);
    static QString findServerDirectory();

    // Where findServerDirectory() starts; empty means the application's folder. Lets tests lay out
    // folder trees without moving the executable.
    static void setSearchStart(const QString &startDir);

    // The last step of stopping: kills the process and waits up to `timeoutMs` for its end, true
    // when it has ended. Tests replace it on their object to stand for a process that outlives its
    // kill; an empty function brings back the real step.
    using KillStep = std::function<bool(QProcess &process, int timeoutMs)>;
    void setKillStep(const KillStep &step) { killStep = step; }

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
    void setRunning(bool isRunning);
    bool endProcess();
    void tieToHostLifetime(QProcess &child);
    void flushPendingOutput();

    QProcess *process = nullptr;
    QString pythonPath;
    QString serverDir;
    bool running = false;
    LineSplitter stdoutBuffer; // standard output not yet ended by a line feed, and its splitting
    Utf8StreamDecoder stderrDecoder;
    int adminPort; // the default settings' admin port until told otherwise
    int statsFailureCount = 0;
    KillStep killStep; // empty: the real kill step
    // Every server process joins it (on Windows); declared last, so it closes only after the
    // destructor has stopped the server the orderly way.
    KillOnCloseJob killOnCloseJob;
};
