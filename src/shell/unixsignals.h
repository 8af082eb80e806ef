#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

// Turns SIGINT (Ctrl+C in a terminal), SIGTERM (a service manager, `kill`) and SIGHUP (logout)
// into a call on the event loop, so that ending the host that way takes the same road as closing
// its window. The handler itself only writes a byte to a socket pair; `onStopRequested` runs when
// the event loop reads it. A signal that was ignored when the host started (nohup) stays ignored.
// One instance at a time; the previous handlers come back when it goes. Elsewhere than on Unix it
// does nothing.
class UnixStopSignals {
public:
    explicit UnixStopSignals(std::function<void()> onStopRequested);
    ~UnixStopSignals();
    UnixStopSignals(const UnixStopSignals &) = delete;
    UnixStopSignals &operator=(const UnixStopSignals &) = delete;

private:
    void onSignalByte();

    std::function<void()> onStop;
    std::unique_ptr<QSocketNotifier> notifier;
};
