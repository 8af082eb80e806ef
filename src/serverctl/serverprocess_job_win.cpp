// The job's system calls on Windows.
#include "serverctl/serverprocess_job.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

KillOnCloseJob::SystemCalls KillOnCloseJob::platformCalls()
{
    SystemCalls windows;
    windows.createJob = []() -> void * {
        // With null attributes the handle is not inherited. A copy inside the server would keep
        // the job open after the host has ended, and the server would go on running.
        HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
        if (!created)
            return nullptr;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        // A job without this limit ends nothing when it closes, so a failure here gives it up. On
        // null, add() leaves the process outside the job, and its next call tries to create one
        // again.
        if (!::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
            ::CloseHandle(created);
            return nullptr;
        }
        return created;
    };
    windows.openProcess = [](qint64 processId) -> void * {
        // Joining a job needs these two rights on the process and no others.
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
}
