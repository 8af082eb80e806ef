// The server process never outlives the host, even when the host gets no chance to stop it (killed,
// crashed): on Linux the kernel sends it SIGTERM when the host goes; on Windows it joins a job object
// that the system closes, ending the process, when the host's process ends (serverprocess_job.cpp).
#include "serverctl/serverprocess.h"

#if defined(Q_OS_LINUX)
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace {

#if defined(Q_OS_LINUX)
// The exit code of a server process whose host was gone before it could run.
const int kHostGoneExitCode = 1;
#endif

} // namespace

void ServerProcess::tieToHostLifetime(QProcess &child)
{
#if defined(Q_OS_LINUX)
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
#else
    Q_UNUSED(child);
#endif
}
