#pragma once

#include <functional>

class MainWindow;

// The host's start-up once the application object exists. main() runs it, and so does the test
// driver that runs the host as a process of its own, so both start the same way.

// Names the application: name, version and the display name the window shows.
void nameHostApplication();

// Builds the window, shows it and runs the event loop until the window is closed or a stop signal
// arrives (which closes the window the same way); returns the exit code. `whenShown`, if given,
// runs once the window is shown, before the loop starts.
int runHostWindow(const std::function<void(MainWindow &)> &whenShown = nullptr);
