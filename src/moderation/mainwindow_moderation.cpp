/*
 * Carries out the operator's kick, ban and unban requests and reports how they ended. Kick and ban
 * take their player from the table's current row, while unban fetches the ban list and lets the
 * operator pick an entry. Each asks for confirmation before anything is sent to serverProcess, and
 * onAdminCommandFinished shows the outcome it is given.
 */
#include "shell/mainwindow.h"

#include <QInputDialog>
#include <QJsonObject>
#include <QStatusBar>
#include <QTableWidget>

#include "moderation/banchoices.h"
#include "moderation/clientrecord.h"
#include "serverctl/serverprocess.h"
#include "widgets/plainmessagebox.h"

namespace {

void showNoBans(QWidget *parent)
{
    showPlainMessageBox(parent, QMessageBox::Information, QStringLiteral("Banned IPs"),
                        QStringLiteral("No IPs are currently banned."), QMessageBox::Ok);
}

} // namespace

// On false the outputs are left untouched, so callers must return without using them. A row whose
// cells are missing still counts as selected and gives id 0 or an empty address.
bool MainWindow::selectedPlayer(int *playerId, QString *address) const
{
    const int row = clientsTable->currentRow();
    // The buttons are connected before serverProcess exists, so the Kick and Ban IP slots check it here.
    if (row < 0 || !serverProcess)
        return false;
    const QTableWidgetItem *idItem = clientsTable->item(row, ClientIdColumn);
    const QTableWidgetItem *addressItem = clientsTable->item(row, ClientAddressColumn);
    *playerId = idItem ? idItem->text().toInt() : 0;
    *address = addressItem ? addressItem->text() : QString();
    return true;
}

void MainWindow::onKickSelectedClient()
{
    int playerId = 0;
    QString address;
    // Id and address are copied out before the question opens, so the player kicked is the one the
    // question names, even if the table changes meanwhile.
    if (!selectedPlayer(&playerId, &address))
        return;
    const QString question =
        QStringLiteral("Kick player %1 (%2)? They can reconnect.").arg(QString::number(playerId), address);
    if (askPlainQuestion(this, QStringLiteral("Kick player"), question) != QMessageBox::Yes)
        return;
    serverProcess->kickPlayer(playerId, QString());
}

void MainWindow::onBanSelectedClient()
{
    int playerId = 0;
    QString address;
    if (!selectedPlayer(&playerId, &address))
        return;
    const QString question = QStringLiteral("Ban IP %1 (player %2)?\n\nThey will be disconnected and cannot "
                                            "reconnect until unbanned.")
                                 .arg(addressIp(address), QString::number(playerId));
    if (askPlainQuestion(this, QStringLiteral("Ban IP"), question) != QMessageBox::Yes)
        return;
    serverProcess->banPlayer(playerId, QString());
}

void MainWindow::onManageBans()
{
    if (!serverProcess || !serverRunning)
        return;
    const QJsonArray records = serverProcess->listBans();
    const BanChoices choices = readBanChoices(records);
    // Also true when records came back but none of them had an IP.
    if (choices.ips.isEmpty()) {
        showNoBans(this);
        return;
    }

    bool chosen = false;
    const QString choice =
        QInputDialog::getItem(this, QStringLiteral("Banned IPs"), QStringLiteral("Select an IP to unban:"),
                              choices.texts, 0, false, &chosen);
    if (!chosen || choice.isEmpty())
        return;
    const qsizetype index = choices.texts.indexOf(choice);
    if (index < 0 || index >= choices.ips.size())
        return;
    const QString ip = choices.ips.at(index);
    if (askPlainQuestion(this, QStringLiteral("Unban IP"),
                         QStringLiteral("Remove %1 from the ban list?").arg(ip)) != QMessageBox::Yes)
        return;
    serverProcess->unbanIp(ip);
}

// Success goes to the log and status bar and then polls the server; failure skips the poll and
// adds a warning box.
void MainWindow::onAdminCommandFinished(bool ok, QString message)
{
    if (ok) {
        appendLog(QStringLiteral("[ADMIN] %1").arg(message));
        statusBar()->showMessage(message);
        if (serverProcess)
            serverProcess->pollStatus();
        return;
    }
    appendLog(QStringLiteral("[ADMIN ERROR] %1").arg(message));
    statusBar()->showMessage(QStringLiteral("Admin error: %1").arg(message));
    showPlainMessageBox(this, QMessageBox::Warning, QStringLiteral("Admin command failed"), message,
                        QMessageBox::Ok);
}
