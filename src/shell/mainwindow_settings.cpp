/*
 * Runs the settings dialog on the current config file and, once accepted, updates the window and
 * reports the save according to whether the server is running.
 */
#include "shell/mainwindow.h"

#include <QStatusBar>

#include "serverctl/serverprocess.h"
#include "settings/configdialog.h"
#include "widgets/announcer.h"
#include "widgets/plainmessagebox.h"

void MainWindow::onOpenConfig()
{
    updateConfigPath();
    // Checked directly because updateConfigPath falls back to the application's folder, so
    // configPath is filled in even without a server directory.
    if (serverProcess->serverDirectory().isEmpty()) {
        showPlainMessageBox(this, QMessageBox::Warning, QStringLiteral("Server Settings"),
                            QStringLiteral("Server directory not found. Settings cannot be saved until the "
                                           "Python server folder is available."),
                            QMessageBox::Ok);
        return;
    }

    ConfigDialog dialog(configPath, this);
    if (dialog.exec() != QDialog::Accepted)
        return;

    // Takes the values from the dialog, so the file is not read again.
    applyConfig(dialog.config());
    appendLog(QStringLiteral("[GUI] Saved server settings to %1").arg(configPath));
    // exec() ran its own event loop, so the server may have started or stopped meanwhile; the flag
    // is read only now.
    if (serverRunning) {
        statusBar()->showMessage(QStringLiteral("Settings saved — restart the server to apply"));
        showPlainMessageBox(
            this, QMessageBox::Information, QStringLiteral("Settings saved"),
            QStringLiteral("Settings were saved.\n\nStop and start the server for them to take effect."),
            QMessageBox::Ok);
    } else {
        const QString saved = QStringLiteral("Settings saved");
        statusBar()->showMessage(saved);
        // The keyboard comes back to the window as the dialog closes: said with the control it
        // comes back to.
        announcer->sayOnReturn(saved);
    }
}
