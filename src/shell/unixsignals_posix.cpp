/*
 * Carries a stop signal from its handler, where very few calls are allowed, to the event loop
 * through a socket pair. A handler is given no pointer to an object, so the sockets are kept at
 * file scope, where the handler, the constructor and the destructor share them.
 */
#include "shell/unixsignals.h"

#include <QSocketNotifier>
#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
const int kStopSignalCount = int(sizeof(kStopSignals) / sizeof(kStopSignals[0]));

// [0] is written by the handler, [1] is read by the notifier.
int signalSockets[2] = {-1, -1};
// Saved at the signal's index in kStopSignals; an entry counts only where `installed` is true at
// that index.
struct sigaction previousActions[kStopSignalCount];
bool installed[kStopSignalCount] = {};

void onStopSignal(int)
{
    // Async-signal-safe only: one write, errno as it was. A full socket just drops the byte; one
    // unread byte is as good as many.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalSockets[0], &byte, 1);
    errno = savedErrno;
}

void makeNonBlockingAndPrivate(int fd)
{
    // Close-on-exec keeps the pair out of the server process.
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Once the socket is empty the read fails at once, as it is non-blocking, and that ends the loop.
void drainSignalSocket()
{
    char buffer[64];
    while (::read(signalSockets[1], buffer, sizeof(buffer)) > 0) {
    }
}

} // namespace

UnixStopSignals::UnixStopSignals(std::function<void()> onStopRequested) : onStop(std::move(onStopRequested))
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalSockets) != 0) {
        qWarning("Cannot watch for stop signals: socketpair failed");
        signalSockets[0] = signalSockets[1] = -1;
        return;
    }
    makeNonBlockingAndPrivate(signalSockets[0]);
    makeNonBlockingAndPrivate(signalSockets[1]);
    notifier = std::make_unique<QSocketNotifier>(signalSockets[1], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { onSignalByte(); });

    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kStopSignalCount; ++i) {
        struct sigaction current = {};
        ::sigaction(kStopSignals[i], nullptr, &current);
        if (current.sa_handler == SIG_IGN)
            continue;
        installed[i] = ::sigaction(kStopSignals[i], &action, &previousActions[i]) == 0;
    }
}

UnixStopSignals::~UnixStopSignals()
{
    // The handlers go back before the sockets close; otherwise a late signal could write to a
    // descriptor that is closed or already reused.
    for (int i = 0; i < kStopSignalCount; ++i) {
        if (installed[i])
            ::sigaction(kStopSignals[i], &previousActions[i], nullptr);
        installed[i] = false;
    }
    notifier.reset();
    for (int &fd : signalSockets) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void UnixStopSignals::onSignalByte()
{
    // Emptied before the call, so that signals which piled up make one stop request and the
    // notifier does not fire again for them.
    drainSignalSocket();
    if (onStop)
        onStop();
}
