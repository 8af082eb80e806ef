/*
 * Rebuilds the clients table from each list it is handed and keeps the operator's selection and
 * scroll position across the rebuild. The selection is remembered by player id, since row numbers
 * may shift between lists. The kick and ban buttons follow from the running flag and the table's
 * current row, and are worked out again after every rebuild or selection change.
 */
#include "shell/mainwindow.h"

#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>

#include "moderation/clientrecord.h"

namespace {

void fillRow(QTableWidget *table, int row, const ClientRow &client)
{
    table->setItem(row, ClientIdColumn, new QTableWidgetItem(QString::number(client.playerId)));
    table->setItem(row, ClientAddressColumn, new QTableWidgetItem(client.address));
    table->setItem(row, ClientLabelColumn, new QTableWidgetItem(client.label));
    table->setItem(row, ClientConnectedColumn, new QTableWidgetItem(client.connected));
    table->setItem(row, ClientPacketsColumn, new QTableWidgetItem(QString::number(client.packetsSent)));
}

} // namespace

void MainWindow::onUpdateClients(QJsonArray clients)
{
    // Emptying the table and selecting the remembered row both move the view; the operator's place
    // in a list longer than the pane is put back once the rows are in.
    const int verticalScroll = clientsTable->verticalScrollBar()->value();
    const int horizontalScroll = clientsTable->horizontalScrollBar()->value();

    // Stays -1 when no row is current; a record without an id reads as 0, so it is not taken for
    // the remembered player.
    int previousId = -1;
    const int currentRow = clientsTable->currentRow();
    if (currentRow >= 0) {
        if (const QTableWidgetItem *idItem = clientsTable->item(currentRow, ClientIdColumn))
            previousId = idItem->text().toInt();
    }

    // The id must be read before this, because emptying the table deletes its items.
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
    if (!clients.isEmpty() && reselectRow >= 0)
        clientsTable->selectRow(reselectRow);
    clientsTable->verticalScrollBar()->setValue(verticalScroll);
    clientsTable->horizontalScrollBar()->setValue(horizontalScroll);
    // Comes after the reselection: if the remembered player is gone, no row is current and both
    // buttons go off.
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
