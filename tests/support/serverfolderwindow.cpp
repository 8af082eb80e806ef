/*
 * Sets up a shown MainWindow over a temporary server folder. The initialiser list creates the
 * folder and then sets the search start, so the member order matters; the prepare step runs next,
 * and the window is built last. Destruction runs the other way, with the window gone before the
 * folder is.
 */
#include "support/serverfolderwindow.h"

#include "shell/mainwindow.h"
#include "support/windowprobe.h"

ServerFolderWindow::ServerFolderWindow(const Prepare &prepare)
    : serverDir(Fixtures::makeServerFolder(root.path(), QStringLiteral("scripted_server.py"))),
      search(root.path())
{
    if (prepare)
        prepare(serverDir);
    mainWindow = std::make_unique<MainWindow>();
    windowProbe = std::make_unique<WindowProbe>(mainWindow.get());
    mainWindow->show();
}

ServerFolderWindow::~ServerFolderWindow() = default;

ServerFolderWindow::Prepare ServerFolderWindow::scripted(const QJsonArray &script, int adminPort)
{
    // Captures by value, because the step runs after this function has returned.
    return [=](const QString &folder) {
        Fixtures::writeScriptedConfig(folder + QStringLiteral("/kestrava-server.json"), script, adminPort);
    };
}

ServerFolderWindow::Prepare ServerFolderWindow::settingsFile(const QByteArray &content)
{
    return [=](const QString &folder) {
        Fixtures::writeFile(folder + QStringLiteral("/kestrava-server.json"), content);
    };
}

QString ServerFolderWindow::settingsPath() const
{
    return serverDir + QStringLiteral("/kestrava-server.json");
}
