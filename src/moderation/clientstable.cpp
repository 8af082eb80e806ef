#include "shell/mainwindow.h"

#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>

#include "moderation/clientrecord.h"

namespace {

const int kIdColumn = 0;

void fillRow(QTableWidget *table, int row, const ClientRow &client)
{
    const QString texts[] = {QString::number(client.playerId), client.address, client.label, client.connected,
                             QString::number(client.packetsSent)};
    for (int column = 0; column < 5; ++column)
        table->setItem(row, column, new QTableWidgetItem(texts[column]));
}

} // namespace

void MainWindow::onUpdateClients(QJsonArray clients)
{
    // Emptying the table and selecting the remembered row both move the view; the operator's place
    // in a list longer than the pane is put back once the rows are in.
    const int verticalScroll = clientsTable->verticalScrollBar()->value();
    const int horizontalScroll = clientsTable->horizontalScrollBar()->value();

    int previousId = -1;
    const int currentRow = clientsTable->currentRow();
    if (currentRow >= 0) {
        if (const QTableWidgetItem *idItem = clientsTable->item(currentRow, kIdColumn))
            previousId = idItem->text().toInt();
    }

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
