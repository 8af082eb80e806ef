#include "shell/hoststartup.h"

#include <QApplication>

#include "shell/mainwindow.h"
#include "shell/unixsignals.h"

void nameHostApplication()
{
    QApplication::setApplicationName(QStringLiteral("Kestrava Online Host"));
    QApplication::setApplicationVersion(QStringLiteral(KESTRAVA_VERSION));
    QApplication::setApplicationDisplayName(QStringLiteral("Kestrava Online — Server Host"));
}

int runHostWindow(const std::function<void(MainWindow &)> &whenShown)
{
    MainWindow window;
    // Ctrl+C, logout or `kill` end the host like the operator closing the window: the server is
    // stopped first. Exiting every event loop also ends a modal dialog that happens to be open.
    UnixStopSignals stopSignals([&window] {
        window.close();
        QCoreApplication::exit(0);
    });
    window.show();
    if (whenShown)
        whenShown(window);
    return QApplication::exec();
}
