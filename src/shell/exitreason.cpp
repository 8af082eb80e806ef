#include "shell/exitreason.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

// What ServerProcess puts before what the server wrote to standard error.
const QString kStderrTag = QStringLiteral("[STDERR] ");
const QStringList kErrorLevels = {QStringLiteral("ERROR "), QStringLiteral("CRITICAL ")};
const QStringList kLesserLevels = {QStringLiteral("WARNING "), QStringLiteral("INFO "),
                                   QStringLiteral("DEBUG ")};

bool startsWithAny(const QString &line, const QStringList &prefixes)
{
    for (const QString &prefix : prefixes) {
        if (line.startsWith(prefix))
            return true;
    }
    return false;
}

} // namespace

QString errorLineOf(const QString &logMessage)
{
    if (!logMessage.startsWith(kStderrTag))
        return QString();
    // One message holds what one read of standard error brought: possibly several lines.
    const QStringList lines = logMessage.mid(kStderrTag.size()).split(QLatin1Char('\n'));
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        const QString text = line->trimmed();
        if (text.isEmpty())
            continue;
        if (startsWithAny(text, kLesserLevels))
            return QString();
        for (const QString &level : kErrorLevels) {
            if (text.startsWith(level))
                return text.mid(level.size()).trimmed();
        }
        // An exception that ended the interpreter: the last line of its traceback.
        static const QRegularExpression uncaught(
            QStringLiteral("^[A-Za-z_][\\w.]*(Error|Exception|Interrupt)(: |$)"));
        return uncaught.match(text).hasMatch() ? text : QString();
    }
    return QString();
}

QString stoppedText(const QString &reason)
{
    if (reason.isEmpty())
        return QStringLiteral("Server stopped");
    return QStringLiteral("Server stopped: %1").arg(reason);
}
