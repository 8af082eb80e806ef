// The players pane: the table of connected players with its columns, and the Kick, Ban IP and
// Bans… buttons above it, which stay usable only while the server runs and a player is picked.
#include "shell/mainwindow.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include "moderation/banchoices.h"
#include "moderation/clientrecord.h"
#include "serverctl/serverprocess.h"
#include "widgets/panewidgets.h"
#include "widgets/plainmessagebox.h"

namespace {

const int kHeaderRowSpacing = 8;

// The players table. A row becomes current only when the operator picks one, by a click or the
// keyboard: the item view would otherwise make the first row current whenever it gains focus
// without one (Tab, or the window's activation after a click on the scroll bar), and the next
// refresh would select that player for Kick and Ban IP.
class ClientsTableWidget : public QTableWidget {
protected:
    void focusInEvent(QFocusEvent *event) override
    {
        const bool hadCurrent = currentIndex().isValid();
        QTableWidget::focusInEvent(event);
        if (!hadCurrent && currentIndex().isValid())
            selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    }
};

void configureClientsTable(QTableWidget *table)
{
    table->setColumnCount(ClientColumnCount);
    // In the order of ClientColumn.
    table->setHorizontalHeaderLabels({QStringLiteral("Player ID"), QStringLiteral("Address"),
                                      QStringLiteral("Label"), QStringLiteral("Connected"),
                                      QStringLiteral("Packets")});
    QHeaderView *header = table->horizontalHeader();
    header->setSectionResizeMode(ClientIdColumn, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(ClientAddressColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(ClientLabelColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(ClientConnectedColumn, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(ClientPacketsColumn, QHeaderView::ResizeToContents);
    table->verticalHeader()->setVisible(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setAlternatingRowColors(true);
    table->setShowGrid(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setFocusPolicy(Qt::StrongFocus);
    // Tab and Shift+Tab move on to the next control, as everywhere else in the window; the arrow
    // keys move between the rows.
    table->setTabKeyNavigation(false);
    table->setAccessibleName(QStringLiteral("Connected clients"));
}

QPushButton *makeDisabledButton(const QString &text, const QString &toolTip)
{
    QPushButton *button = makeButton(text, toolTip);
    button->setEnabled(false);
    return button;
}

void fillRow(QTableWidget *table, int row, const ClientRow &client)
{
    table->setItem(row, ClientIdColumn, new QTableWidgetItem(QString::number(client.playerId)));
    table->setItem(row, ClientAddressColumn, new QTableWidgetItem(client.address));
    table->setItem(row, ClientLabelColumn, new QTableWidgetItem(client.label));
    table->setItem(row, ClientConnectedColumn, new QTableWidgetItem(client.connected));
    table->setItem(row, ClientPacketsColumn, new QTableWidgetItem(QString::number(client.packetsSent)));
}

void showNoBans(QWidget *parent)
{
    showPlainMessageBox(parent, QMessageBox::Information, QStringLiteral("Banned IPs"),
                        QStringLiteral("No IPs are currently banned."), QMessageBox::Ok);
}

} // namespace

QFrame *MainWindow::buildPlayersPane()
{
    const QString header = QStringLiteral("Connected Clients");
    QFrame *pane = makePane(header, QMargins(8, 6, 8, 4));
    auto *headerRow = new QHBoxLayout;
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(kHeaderRowSpacing);
    kickButton = makeDisabledButton(QStringLiteral("Kick"),
                                    QStringLiteral("Disconnect the selected player without banning"));
    banButton = makeDisabledButton(QStringLiteral("Ban IP"),
                                   QStringLiteral("Disconnect and permanently ban the selected player's IP"));
    bansButton =
        makeDisabledButton(QStringLiteral("Bans…"), QStringLiteral("View and unban banned IP addresses"));
    headerRow->addWidget(makePaneHeader(header), 1);
    headerRow->addWidget(kickButton);
    headerRow->addWidget(banButton);
    headerRow->addWidget(bansButton);

    clientsTable = new ClientsTableWidget;
    configureClientsTable(clientsTable);
    auto *layout = static_cast<QVBoxLayout *>(pane->layout());
    layout->addLayout(headerRow);
    layout->addWidget(clientsTable);
    return pane;
}

void MainWindow::onUpdateClients(QJsonArray clients)
{
    // Emptying the table and selecting the remembered row both move the view; the operator's place
    // in a list longer than the pane is put back once the rows are in.
    const int verticalScroll = clientsTable->verticalScrollBar()->value();
    const int horizontalScroll = clientsTable->horizontalScrollBar()->value();

    int previousId = -1;
    const int currentRow = clientsTable->currentRow();
    const int currentColumn = clientsTable->currentColumn();
    if (currentRow >= 0) {
        if (const QTableWidgetItem *idItem = clientsTable->item(currentRow, ClientIdColumn))
            previousId = idItem->text().toInt();
    }

    // The table empties and fills again, so its selection changes several times; the moderation
    // buttons follow only the result. Were they disabled in between, the keyboard focus would move
    // on from Kick or Ban IP even though the same player stays selected.
    const QSignalBlocker quietSelection(clientsTable);
    clientsTable->setRowCount(0);
    int reselectRow = -1;
    for (const QJsonValue &element : clients) {
        const ClientRow client = readClientRecord(element);
        const int row = clientsTable->rowCount();
        clientsTable->insertRow(row);
        fillRow(clientsTable, row, client);
        if (client.playerId == previousId)
            reselectRow = row; // the last row with the remembered id wins
    }
    // The remembered player's row is selected whole, with the operator's column still current.
    if (!clients.isEmpty() && reselectRow >= 0)
        clientsTable->setCurrentCell(reselectRow, qMax(currentColumn, 0));
    clientsTable->verticalScrollBar()->setValue(verticalScroll);
    clientsTable->horizontalScrollBar()->setValue(horizontalScroll);
    applyModerationButtonRule();
}

void MainWindow::onClientSelectionChanged()
{
    applyModerationButtonRule();
}

void MainWindow::applyModerationButtonRule()
{
    const bool enabled = serverRunning && clientsTable->currentRow() >= 0;
    kickButton->setEnabled(enabled);
    banButton->setEnabled(enabled);
}

void MainWindow::clearPlayersPane()
{
    clientsTable->setRowCount(0);
    bansButton->setEnabled(false);
    applyModerationButtonRule();
}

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
