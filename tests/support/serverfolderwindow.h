#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "support/fixtures.h"

class MainWindow;
class WindowProbe;

// A shown MainWindow whose server folder is a temporary one holding the scripted fixture server.
// `prepare` lays out that folder (typically its settings file) before the window is built, since
// the window reads its settings while it is constructed.
class ServerFolderWindow {
public:
    using Prepare = std::function<void(const QString &serverDir)>;

    explicit ServerFolderWindow(const Prepare &prepare = nullptr);
    ~ServerFolderWindow();
    ServerFolderWindow(const ServerFolderWindow &) = delete;
    ServerFolderWindow &operator=(const ServerFolderWindow &) = delete;

    // A settings file for the scripted fixture: its steps and the admin port.
    static Prepare scripted(const QJsonArray &script, int adminPort = 7779);
    // A settings file with exactly these bytes.
    static Prepare settingsFile(const QByteArray &content);

    MainWindow &window() { return *mainWindow; }
    WindowProbe &probe() { return *windowProbe; }
    QString settingsPath() const;

private:
    QTemporaryDir root;
    QString serverDir;
    Fixtures::ScopedSearchStart search;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<WindowProbe> windowProbe;
};
