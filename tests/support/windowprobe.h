#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QString>
#include <QStringList>
#include <QTableWidget>

class MainWindow;
class ServerProcess;

// Finds the parts of a real MainWindow the way an operator sees them: by object name, by text,
// or by class where the window holds only one of a kind. Refuses a window whose server folder is
// the repository's own: that window would read the settings a developer saved there.
class WindowProbe {
public:
    explicit WindowProbe(MainWindow *window);

    QPushButton *button(const QString &text) const; // by its visible text
    QPushButton *startButton() const { return named<QPushButton>("startButton"); }
    QPushButton *stopButton() const { return named<QPushButton>("stopButton"); }
    QLabel *label(const char *objectName) const { return named<QLabel>(objectName); }
    QLabel *statLabel(const QString &prefix) const; // the "statLabel" whose text starts with prefix
    QTableWidget *table() const;
    QPlainTextEdit *logView() const;
    ServerProcess *serverProcess() const;

    QString statusMessage() const;
    // The log pane's lines with their "[HH:mm:ss] " stamps removed.
    QStringList logLines() const;
    bool dotRunning() const;

    // Clicks a button with the mouse, as the operator would.
    void click(QPushButton *target) const;

private:
    template <typename T> T *named(const char *objectName) const;
    QWidget *windowWidget() const;

    MainWindow *window;
};

template <typename T> T *WindowProbe::named(const char *objectName) const
{
    return windowWidget()->findChild<T *>(QString::fromLatin1(objectName));
}
