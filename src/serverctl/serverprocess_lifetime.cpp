// The server process never outlives the host, even when the host gets no chance to stop it (killed,
// crashed): on Linux the kernel sends it SIGTERM when the host goes; on Windows it sits in a job
// object that the system closes, ending the process, when the host's process ends.
#include "serverctl/serverprocess.h"

#if defined(Q_OS_LINUX)
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#elif defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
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

void ServerProcess::holdInKillOnCloseJob()
{
#if defined(Q_OS_WIN)
    if (!process)
        return;
    if (!killOnCloseJob) {
        HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
        if (!job)
            return;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
            ::CloseHandle(job);
            return;
        }
        killOnCloseJob = job;
    }
    // QProcess keeps its own handle to the process open, so the id cannot name another process yet.
    HANDLE child =
        ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(process->processId()));
    if (!child)
        return;
    // Should this fail (before Windows 8 a process already in a job cannot join another), the server
    // runs as before, only without this guarantee.
    ::AssignProcessToJobObject(static_cast<HANDLE>(killOnCloseJob), child);
    ::CloseHandle(child);
#endif
}

void ServerProcess::releaseKillOnCloseJob()
{
#if defined(Q_OS_WIN)
    // Closing the last handle ends whatever is still in the job.
    if (killOnCloseJob)
        ::CloseHandle(static_cast<HANDLE>(killOnCloseJob));
    killOnCloseJob = nullptr;
#endif
}
