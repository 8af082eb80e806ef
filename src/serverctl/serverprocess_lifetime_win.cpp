// On Windows the server process is tied to the host once it runs: it joins the host's kill-on-close
// job (serverprocess_job_win.cpp) in onProcessStarted, so nothing needs doing before the start.
#include "serverctl/serverprocess.h"

void ServerProcess::tieToHostLifetime(QProcess &child)
{
    Q_UNUSED(child);
}
