// The host as a process of its own, for tests that end it from outside (signals): the same start-up
// as the real program, over the server folder under the root given as the one argument. It presses
// Start through the window and writes to standard output, one line each, flushed at once:
//   relay-pid N      when the server process has started
//   log: TEXT        every log message of the server process
//   error: TEXT      every error it reports
//   pane: LINE       at the end, every line of the window's log pane
#include <QApplication>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>

#include <cstdio>

#include "serverctl/serverprocess.h"
#include "shell/hoststartup.h"
#include "shell/mainwindow.h"

namespace {

void say(const QString &line)
{
    std::fputs(line.toUtf8().append('\n').constData(), stdout);
    std::fflush(stdout);
}

qint64 runningServerPid(const ServerProcess *controller)
{
    for (const QProcess *child : controller->findChildren<QProcess *>()) {
        if (child->state() == QProcess::Running)
            return child->processId();
    }
    return 0;
}

void reportAndStart(MainWindow &window)
{
    auto *controller = window.findChild<ServerProcess *>();
    QObject::connect(controller, &ServerProcess::started, controller,
                     [controller] { say(QStringLiteral("relay-pid %1").arg(runningServerPid(controller))); });
    QObject::connect(controller, &ServerProcess::logMessage, controller,
                     [](const QString &message) { say(QStringLiteral("log: ") + message); });
    QObject::connect(controller, &ServerProcess::error, controller,
                     [](const QString &message) { say(QStringLiteral("error: ") + message); });
    // After the event loop, before the window goes: the log pane holds the whole road.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &window, [&window] {
        const QStringList lines =
            window.findChild<QPlainTextEdit *>(QStringLiteral("logView"))->toPlainText().split(u'\n');
        for (const QString &line : lines)
            say(QStringLiteral("pane: ") + line);
    });
    window.findChild<QPushButton *>(QStringLiteral("startButton"))->click();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    nameHostApplication();
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 2) {
        std::fputs("usage: kestrava_host_driver ROOT (ROOT holds the server folder)\n", stderr);
        return 2;
    }
    ServerProcess::setSearchStart(arguments.at(1));
    return runHostWindow(reportAndStart);
}
