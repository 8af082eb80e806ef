/*
 * Looks up widgets in a live MainWindow afresh on each call and reads their state for the tests.
 * The constructor first compares the window's server folder with the repository's and aborts the
 * test program if they are the same. The finders return null when nothing matches, whereas the
 * methods that read the log pane and the status dot use the widget unchecked and need it to be
 * there.
 */
#include "support/windowprobe.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest/QTest>

#include "serverctl/serverprocess.h"
#include "shell/mainwindow.h"

WindowProbe::WindowProbe(MainWindow *window) : window(window)
{
    const ServerProcess *process = serverProcess();
    const QString folder = process ? process->serverDirectory() : QString();
    const QString repositoryFolder = QFileInfo(QStringLiteral(KESTRAVA_SERVER_DIR)).canonicalFilePath();
    // Canonical paths make the comparison hold across symbolic links and relative spellings.
    if (!folder.isEmpty() && QFileInfo(folder).canonicalFilePath() == repositoryFolder)
        qFatal("The window under test uses the repository's server folder %s and so reads whatever "
               "settings a developer saved there; build it over a temporary one (ServerFolderWindow).",
               qPrintable(folder));
}

QWidget *WindowProbe::windowWidget() const
{
    return window;
}

QPushButton *WindowProbe::button(const QString &text) const
{
    for (QPushButton *candidate : window->findChildren<QPushButton *>()) {
        // The whole text has to match, including any mnemonic mark; the first match wins.
        if (candidate->text() == text)
            return candidate;
    }
    return nullptr;
}

QLabel *WindowProbe::statLabel(const QString &prefix) const
{
    for (QLabel *candidate : window->findChildren<QLabel *>(QStringLiteral("statLabel"))) {
        if (candidate->text().startsWith(prefix))
            return candidate;
    }
    return nullptr;
}

QTableWidget *WindowProbe::table() const
{
    return window->findChild<QTableWidget *>();
}

QPlainTextEdit *WindowProbe::logView() const
{
    return window->findChild<QPlainTextEdit *>(QStringLiteral("logView"));
}

ServerProcess *WindowProbe::serverProcess() const
{
    return window->findChild<ServerProcess *>();
}

QString WindowProbe::statusMessage() const
{
    return window->statusBar()->currentMessage();
}

QStringList WindowProbe::logLines() const
{
    // Anchored to the start, so "[12:34:56] INFO x" becomes "INFO x" and a time later in the line
    // stays.
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
    QStringList lines = logView()->toPlainText().split(u'\n');
    // Splitting an empty text gives one empty string, which would otherwise count as a logged
    // line.
    if (lines == QStringList{QString()})
        return {};
    for (QString &line : lines)
        line.remove(stamp);
    return lines;
}

bool WindowProbe::dotRunning() const
{
    return window->findChild<QLabel *>(QStringLiteral("statusDot"))->property("running").toBool();
}

void WindowProbe::click(QPushButton *target) const
{
    // A modal dialog run by the click keeps this call from returning until it is closed, so its
    // answer must be armed beforehand.
    QTest::mouseClick(target, Qt::LeftButton);
}
