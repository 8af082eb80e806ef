// No job objects here: the server is tied to the host by its parent-death signal instead
// (serverprocess_lifetime_posix.cpp), so the job has no calls and does nothing.
#include "serverctl/serverprocess_job.h"

KillOnCloseJob::SystemCalls KillOnCloseJob::platformCalls()
{
    return SystemCalls();
}
