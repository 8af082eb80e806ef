#include "serverctl/serverprocess_job.h"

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
