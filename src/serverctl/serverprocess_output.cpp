/*
 * Turns the events of the server's QProcess into signals for the log and the running state.
 * Standard output goes through stdoutBuffer and is logged line by line; standard error goes
 * through stderrDecoder and is logged in the pieces in which it arrives. Both can hold back an
 * unfinished rest between reads, so the end of a run has to flush them.
 */
#include "serverctl/serverprocess.h"

void ServerProcess::onProcessStarted()
{
    // The process id exists only once the process runs, so the job is joined here and not before
    // the start.
    if (process)
        killOnCloseJob.add(process->processId());
    setRunning(true);
    emit started();
}

void ServerProcess::onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    setRunning(false);
    // Comes before stopped() and the exit message, so the last output is logged ahead of both, and
    // a receiver that starts the server again finds nothing left over.
    flushPendingOutput();
    emit stopped();
    if (exitStatus != QProcess::NormalExit)
        emit error(QStringLiteral("Server process crashed"));
    else
        emit logMessage(QStringLiteral("Server exited with code %1").arg(exitCode));
}

void ServerProcess::onProcessError(QProcess::ProcessError processError)
{
    switch (processError) {
    case QProcess::FailedToStart:
        emit error(QStringLiteral("Failed to start Python process"));
        break;
    case QProcess::Crashed:
        emit error(QStringLiteral("Server process crashed"));
        break;
    case QProcess::Timedout:
        emit error(QStringLiteral("Server process timed out"));
        break;
    default:
        emit error(QStringLiteral("Unknown process error"));
        break;
    }
}

void ServerProcess::onReadyReadStandardOutput()
{
    if (!process)
        return;
    const QStringList lines = stdoutBuffer.feed(process->readAllStandardOutput());
    for (const QString &line : lines)
        emit logMessage(line);
}

void ServerProcess::onReadyReadStandardError()
{
    if (!process)
        return;
    const QString text = stderrDecoder.decode(process->readAllStandardError());
    // The text is empty when a read brought only the first bytes of a character, say two of three;
    // the decoder keeps them for the next read.
    if (!text.isEmpty())
        emit logMessage(QStringLiteral("[STDERR] ") + text);
}

void ServerProcess::flushPendingOutput()
{
    // Output the process wrote just before it ended may not have been read yet, and its last line
    // may lack a line feed; both belong to this run, not to the first line of the next one.
    if (process) {
        for (const QString &line : stdoutBuffer.feed(process->readAllStandardOutput()))
            emit logMessage(line);
        const QString stderrText =
            stderrDecoder.decode(process->readAllStandardError()) + stderrDecoder.finish();
        if (!stderrText.isEmpty())
            emit logMessage(QStringLiteral("[STDERR] ") + stderrText);
    }
    // Outside the check above because the rest of a line sits in the buffer, not in the process,
    // and is logged even when the process is gone.
    for (const QString &line : stdoutBuffer.finish())
        emit logMessage(line);
}
