/*
 * Reaps the process if it is a finished child, since a zombie would still answer signal 0, then
 * counts only ESRCH as gone.
 */
#include "support/fixtures.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace Fixtures {

bool processGone(qint64 pid)
{
    ::waitpid(pid_t(pid), nullptr, WNOHANG);
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

} // namespace Fixtures
