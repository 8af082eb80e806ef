#include "serverctl/serverprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "settings/serverconfig.h"

namespace {

const int kProbeTimeoutMs = 2000;
const int kMinimumPythonMajor = 3;
const int kMinimumPythonMinor = 9;
const int kTerminateTimeoutMs = 3000;
const int kKillTimeoutMs = 30000;
const int kFoldersSearched = 8; // the start folder and seven ancestors

const QLatin1String kEntryScript("consumer_server_cli.py");
const QLatin1String kAdminScript("admin_server.py");

int defaultAdminPort()
{
    return ServerConfig().admin_port;
}

QString &searchStartOverride()
{
    static QString startDir;
    return startDir;
}

bool killAndWait(QProcess &process, int timeoutMs)
{
    process.kill();
    process.waitForFinished(timeoutMs);
    return process.state() == QProcess::NotRunning;
}

// Finishing --version in time is not enough: on Windows the default "python" is an alias that only
// offers the Store and exits with 9009, and an old "python" may be Python 2. Taking either made every
// Start fail at once although a working "python3" was there, so only a clean exit that reports a
// supported version counts. Returns why a candidate that ran is passed over, empty when it is usable.
QString versionProblem(const QByteArray &output)
{
    static const QRegularExpression versionLine(QStringLiteral("^Python (\\d+)\\.(\\d+)(\\.\\d+)?"),
                                                QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = versionLine.match(QString::fromLocal8Bit(output));
    if (!match.hasMatch())
        return QStringLiteral("did not report a Python version");
    const int major = match.captured(1).toInt();
    const int minor = match.captured(2).toInt();
    if (major > kMinimumPythonMajor || (major == kMinimumPythonMajor && minor >= kMinimumPythonMinor))
        return QString();
    // Only the matched digits are repeated: the rest of the output is the candidate's own text.
    return QStringLiteral("is %1, older than %2.%3")
        .arg(match.captured(0), QString::number(kMinimumPythonMajor), QString::number(kMinimumPythonMinor));
}

// Why a candidate that ran to its end is passed over, empty when it is usable.
QString finishedProbeProblem(QProcess &probe)
{
    if (probe.exitStatus() != QProcess::NormalExit)
        return QStringLiteral("crashed");
    if (probe.exitCode() != 0)
        return QStringLiteral("exited with code %1").arg(probe.exitCode());
    return versionProblem(probe.readAll());
}

// Runs `command --version`: true when it is a usable interpreter. A candidate that ran but is passed
// over adds "<command> <why>" to `passedOver`, so that the operator can learn what to fix; one that
// cannot be started at all is simply not there.
bool interpreterIsUsable(const QString &command, QStringList *passedOver)
{
    QProcess probe;
    // Python before 3.4 prints its version on standard error.
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(command, {QStringLiteral("--version")}, QIODevice::ReadWrite);
    QString problem;
    if (probe.waitForFinished(kProbeTimeoutMs)) {
        problem = finishedProbeProblem(probe);
    } else if (probe.error() == QProcess::FailedToStart) {
        return false;
    } else {
        problem = QStringLiteral("did not answer within %1 s").arg(kProbeTimeoutMs / 1000.0, 0, 'f', 1);
        // A candidate that hangs is not left behind.
        probe.kill();
        probe.waitForFinished(kProbeTimeoutMs);
    }
    if (problem.isEmpty())
        return true;
    if (passedOver)
        passedOver->append(command + u' ' + problem);
    return false;
}

QString searchPass(const QString &startDir, bool requireAdminScript)
{
    QDir folder(startDir);
    for (int level = 0; level < kFoldersSearched; ++level) {
        const QString candidate = folder.absoluteFilePath(QStringLiteral("server"));
        const bool hasEntry = QFileInfo::exists(candidate + u'/' + kEntryScript);
        const bool hasAdmin = QFileInfo::exists(candidate + u'/' + kAdminScript);
        if (hasEntry && (hasAdmin || !requireAdminScript))
            return QFileInfo(candidate).absoluteFilePath();
        if (!folder.cdUp())
            break;
    }
    return QString();
}

QString searchFrom(const QString &startDir)
{
    // A complete folder anywhere in range beats a nearer one that holds only the entry script.
    const QString strict = searchPass(startDir, true);
    return strict.isEmpty() ? searchPass(startDir, false) : strict;
}

} // namespace

ServerProcess::ServerProcess(QObject *parent) : QObject(parent), adminPort(defaultAdminPort())
{
    pythonPath = findPython();
    serverDir = findServerDirectory();
}

ServerProcess::~ServerProcess()
{
    if (process) {
        // Nobody listens any more; the process must still not outlive the host.
        process->disconnect(this);
        endProcess();
        setRunning(false);
    }
}

QString ServerProcess::findPython(QStringList *passedOver)
{
    if (interpreterIsUsable(QStringLiteral("python"), passedOver))
        return QStringLiteral("python");
    if (interpreterIsUsable(QStringLiteral("python3"), passedOver))
        return QStringLiteral("python3");
    return QString();
}

QString ServerProcess::findServerDirectory()
{
    const QString &start = searchStartOverride();
    return searchFrom(start.isEmpty() ? QCoreApplication::applicationDirPath() : start);
}

void ServerProcess::setSearchStart(const QString &startDir)
{
    searchStartOverride() = startDir;
}

void ServerProcess::start(const QString &configPath)
{
    // A process that is still launching counts as running: a second one would orphan it.
    if (running || (process && process->state() == QProcess::Starting)) {
        emit error(QStringLiteral("Server is already running"));
        return;
    }
    // A version-manager shim can take longer than the start-up probe's wait on its first, cold run;
    // asking again here finds an interpreter that merely answered late.
    QStringList passedOver;
    if (pythonPath.isEmpty())
        pythonPath = findPython(&passedOver);
    if (pythonPath.isEmpty()) {
        // "Not found" alone sends an operator to install a Python that may well be there already.
        for (const QString &reason : std::as_const(passedOver))
            emit logMessage(QStringLiteral("[GUI] %1: passed over").arg(reason));
        emit error(QStringLiteral("Python not found. Please install Python 3.9+ and add it to PATH"));
        return;
    }
    if (serverDir.isEmpty()) {
        emit error(QStringLiteral("Server directory not found"));
        return;
    }

    if (process) {
        // The previous run has finished; its object is of no further use.
        process->disconnect(this);
        process->deleteLater();
    }
    stdoutBuffer.clear();
    stderrDecoder.reset();

    process = new QProcess(this);
    connect(process, &QProcess::finished, this, &ServerProcess::onProcessFinished);
    connect(process, &QProcess::errorOccurred, this, &ServerProcess::onProcessError);
    connect(process, &QProcess::readyReadStandardOutput, this, &ServerProcess::onReadyReadStandardOutput);
    connect(process, &QProcess::readyReadStandardError, this, &ServerProcess::onReadyReadStandardError);
    connect(process, &QProcess::started, this, &ServerProcess::onProcessStarted);

    const QStringList arguments{kEntryScript, QStringLiteral("serve"), QStringLiteral("--config"),
                                configPath};
    process->setWorkingDirectory(serverDir);
    tieToHostLifetime(*process);
    process->start(pythonPath, arguments, QIODevice::ReadWrite);
}

void ServerProcess::stop()
{
    if (!process)
        return;
    if (!endProcess()) {
        // It still runs and still holds its ports: it stays the running server, so polling goes
        // on, Start is refused instead of orphaning it, and Stop can be tried again.
        emit error(QStringLiteral("Server process could not be ended"));
        return;
    }
    setRunning(false);
}

void ServerProcess::setRunning(bool isRunning)
{
    // A count of failed polls belongs to one run of the server: it starts again whenever the
    // server starts or stops.
    running = isRunning;
    statsFailureCount = 0;
}

bool ServerProcess::endProcess()
{
    if (process->state() != QProcess::Running)
        return true;
    process->terminate();
    if (process->waitForFinished(kTerminateTimeoutMs) || process->state() == QProcess::NotRunning)
        return true;
    return killStep ? killStep(*process, kKillTimeoutMs) : killAndWait(*process, kKillTimeoutMs);
}

QString ServerProcess::serverDirectory() const
{
    return serverDir;
}

void ServerProcess::setAdminPort(int port)
{
    adminPort = isValidPort(port) ? port : defaultAdminPort();
}
