#pragma once

#include <QString>

// Why a server that stopped on its own stopped, as far as its console says: the last error line it
// wrote to standard error. A server that cannot start writes its reason there
// ("ERROR Cannot listen for players on UDP 0.0.0.0:7777: Address already in use. …"), a few lines
// above the log's end, where an operator who listens to the window would never look.

// The error line that one log message ends with, without the level word ("ERROR "), or an empty
// text when the message is not standard error's or does not end with an error line: the server's
// own ERROR and CRITICAL lines, and the last line of a Python traceback ("OSError: …"). Warnings,
// lower levels and anything else a server writes there are no reasons to stop.
QString errorLineOf(const QString &logMessage);

// The text the window shows and says when the server stopped: "Server stopped", or with the
// reason, "Server stopped: %1".
QString stoppedText(const QString &reason);
