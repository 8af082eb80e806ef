// The server process never outlives the host, even when the host gets no chance to stop it (killed,
// crashed): the kernel sends it SIGTERM when the host goes. The parent-death signal is Linux's; the
// host's only POSIX build is Linux. On Windows the server joins a job object instead
// (serverprocess_job_win.cpp).
#include "serverctl/serverprocess.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// The exit code of a server process whose host was gone before it could run.
const int kHostGoneExitCode = 1;

} // namespace

void ServerProcess::tieToHostLifetime(QProcess &child)
{
    // Taken before the fork: in the child, a different parent means the host has already gone and
    // the death signal, asked for too late, will never come. The signal follows the thread that
    // forks, which is the GUI thread, the one that lives as long as the host.
    const pid_t hostPid = ::getpid();
    child.setChildProcessModifier([hostPid] {
        // Between fork and exec: async-signal-safe calls only.
        ::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(SIGTERM));
        if (::getppid() != hostPid)
            ::_exit(kHostGoneExitCode);
    });
}
