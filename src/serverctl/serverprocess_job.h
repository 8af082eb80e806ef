#pragma once

#include <QtGlobal>

#include <functional>

// A job object that ends every process in it when its last handle closes. On Windows each server
// process joins one, so the system ends the server when the host's process ends, however it ends.
// The system calls come as a table so that tests can stand in for them; elsewhere than on Windows
// the table is empty and the job does nothing.
class KillOnCloseJob {
public:
    struct SystemCalls {
        std::function<void *()> createJob;                    // with the kill-on-close limit; null on failure
        std::function<void *(qint64 processId)> openProcess;  // rights to join a job; null on failure
        std::function<bool(void *job, void *process)> assign; // true on success
        std::function<void(void *handle)> closeHandle;
    };
    static SystemCalls platformCalls();

    explicit KillOnCloseJob(SystemCalls systemCalls = platformCalls());
    // Closes the job: whatever is still in it ends.
    ~KillOnCloseJob();
    KillOnCloseJob(const KillOnCloseJob &) = delete;
    KillOnCloseJob &operator=(const KillOnCloseJob &) = delete;

    // Puts the running process into the job, creating the job the first time.
    void add(qint64 processId);

private:
    SystemCalls calls;
    void *job = nullptr;
};
