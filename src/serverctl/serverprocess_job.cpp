#include "serverctl/serverprocess_job.h"

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

KillOnCloseJob::SystemCalls KillOnCloseJob::platformCalls()
{
#ifdef Q_OS_WIN
    SystemCalls windows;
    windows.createJob = []() -> void * {
        HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
        if (!created)
            return nullptr;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
            ::CloseHandle(created);
            return nullptr;
        }
        return created;
    };
    windows.openProcess = [](qint64 processId) -> void * {
        return ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(processId));
    };
    windows.assign = [](void *jobHandle, void *processHandle) {
        return ::AssignProcessToJobObject(static_cast<HANDLE>(jobHandle),
                                          static_cast<HANDLE>(processHandle)) != FALSE;
    };
    windows.closeHandle = [](void *handle) {
        ::CloseHandle(static_cast<HANDLE>(handle));
    };
    return windows;
#else
    return SystemCalls();
#endif
}

KillOnCloseJob::KillOnCloseJob(SystemCalls systemCalls) : calls(std::move(systemCalls)) {}

KillOnCloseJob::~KillOnCloseJob()
{
    if (job)
        calls.closeHandle(job);
}

void KillOnCloseJob::add(qint64 processId)
{
    if (!calls.createJob)
        return;
    if (!job)
        job = calls.createJob();
    if (!job)
        return;
    // The caller keeps its own handle to the process open, so the id cannot name another one yet.
    void *process = calls.openProcess(processId);
    if (!process)
        return;
    // Should this fail (before Windows 8 a process already in a job cannot join another), the
    // server runs as before, only without this guarantee.
    calls.assign(job, process);
    calls.closeHandle(process);
}
