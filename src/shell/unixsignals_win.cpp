// Windows sends a GUI program no stop signals to watch for: closing its window or ending its process
// are the only ways to end it, so the stop signals do nothing here.
#include "shell/unixsignals.h"

#include <QSocketNotifier>

UnixStopSignals::UnixStopSignals(std::function<void()> onStopRequested) : onStop(std::move(onStopRequested))
{}

UnixStopSignals::~UnixStopSignals() = default;

void UnixStopSignals::onSignalByte() {}
