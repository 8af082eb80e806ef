// The players pane: the table of connected players with its columns, and the Kick, Ban IP and
// Bans… buttons above it, which stay usable only while the server runs and a player is picked.
#include "shell/mainwindow.h"

#include <QAbstractItemView>
#include <QComboBox>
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
#include "widgets/announcer.h"
#include "widgets/fittedcolumns.h"
#include "widgets/focusawaretable.h"
#include "widgets/panewidgets.h"
#include "widgets/plainmessagebox.h"
#include "widgets/spokendescriptions.h"

namespace {

const int kHeaderRowSpacing = 8;
// Said when the last players leave while the operator is in the table: a table without rows says
// nothing of itself, and its last row's cell is gone.
const QString kNoPlayersText = QStringLiteral("No players connected");
const int kChooserWidthCharacters = 48; // an IPv6 address and the start of its reason

// The players table. A row becomes current only when the operator picks one, by a click or the
// keyboard: the item view would otherwise make the first row current whenever it gains focus
// without one (Tab, or the window's activation after a click on the scroll bar), and the next
// refresh would select that player for Kick and Ban IP. Q_OBJECT gives the class a name of its
// own, so that it is offered to assistive technology as makeFocusAwareTable asks.
class ClientsTableWidget : public QTableWidget {
    Q_OBJECT

public:
    // The current row's player has gone (kicked, banned or left) and the table has no current row
    // now, which keeps Kick and Ban IP from acting on another player unasked. The operator's place
    // is kept all the same: Down goes to the player who followed the one gone, Up to the one before,
    // not back to the first row.
    void keepPlace(int row, int column)
    {
        placeRow = row;
        placeColumn = column;
    }
    void forgetPlace() { placeRow = -1; }

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override
    {
        const bool fromPlace = !currentIndex().isValid() && placeRow >= 0 && rowCount() > 0;
        if (!fromPlace || (action != MoveDown && action != MoveUp))
            return QTableWidget::moveCursor(action, modifiers);
        // The rows below the one gone have moved up by one: the next player is now at its place.
        const int row = action == MoveDown ? placeRow : placeRow - 1;
        return model()->index(qBound(0, row, rowCount() - 1), qBound(0, placeColumn, columnCount() - 1));
    }

    void focusInEvent(QFocusEvent *event) override
    {
        const bool hadCurrent = currentIndex().isValid();
        QTableWidget::focusInEvent(event);
        if (!hadCurrent && currentIndex().isValid())
            selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    }

    // The table view tells assistive technology that a new current cell has the keyboard focus,
    // whether or not the table has it. A refresh that moves the selected player's row while the
    // operator is on Kick would make a screen reader leave Kick and read the cell; so the message
    // goes out only while the table has the focus.
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override
    {
        if (current.isValid())
            forgetPlace();
        if (hasFocus())
            QTableWidget::currentChanged(current, previous);
        else
            QAbstractItemView::currentChanged(current, previous);
    }

private:
    int placeRow = -1;
    int placeColumn = 0;
};

void configureClientsTable(QTableWidget *table)
{
    // Before anything asks for the table's accessible interface. The cells name their column
    // (ClientCell).
    makeFocusAwareTable(table, CellText::NamesItsColumn);
    table->setColumnCount(ClientColumnCount);
    // In the order of ClientColumn.
    table->setHorizontalHeaderLabels({QStringLiteral("Player ID"), QStringLiteral("Address"),
                                      QStringLiteral("Label"), QStringLiteral("Connected"),
                                      QStringLiteral("Packets")});
    QHeaderView *header = table->horizontalHeader();
    header->setSectionResizeMode(ClientAddressColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(ClientLabelColumn, QHeaderView::Stretch);
    // The other columns fit their contents, measuring only the cells a refresh changes: every
    // packet count changes at every poll.
    new FittedColumns(table, {ClientIdColumn, ClientConnectedColumn, ClientPacketsColumn});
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

// A cell of the players table: its text, offered to assistive technology after the column's
// header ("Packets: 97"), so that a screen reader that reads a whole row says which value is which.
class ClientCell : public QTableWidgetItem {
public:
    using QTableWidgetItem::QTableWidgetItem;

    QVariant data(int role) const override
    {
        if (role == Qt::AccessibleTextRole && tableWidget()) {
            if (const QTableWidgetItem *header = tableWidget()->horizontalHeaderItem(column()))
                return QStringLiteral("%1: %2").arg(header->text(), text());
        }
        return QTableWidgetItem::data(role);
    }
};

QStringList cellTexts(const ClientRow &client)
{
    // In the order of ClientColumn.
    return {QString::number(client.playerId), client.address, client.label, client.connected,
            QString::number(client.packetsSent)};
}

// Writes only the cells whose text differs: an unchanged cell is left alone, so a refresh that
// changes nothing tells a screen reader nothing.
void showRow(QTableWidget *table, int row, const ClientRow &client)
{
    const QStringList texts = cellTexts(client);
    for (int column = 0; column < ClientColumnCount; ++column) {
        QTableWidgetItem *cell = table->item(row, column);
        if (!cell)
            table->setItem(row, column, new ClientCell(texts.at(column)));
        else if (cell->text() != texts.at(column))
            cell->setText(texts.at(column));
    }
}

int playerIdOf(const QTableWidget *table, int row)
{
    const QTableWidgetItem *idItem = table->item(row, ClientIdColumn);
    return idItem ? idItem->text().toInt() : 0;
}

// The first row at or after `from` that shows the player `playerId`, or -1.
int rowOfPlayer(const QTableWidget *table, int playerId, int from)
{
    for (int row = from; row < table->rowCount(); ++row) {
        if (playerIdOf(table, row) == playerId)
            return row;
    }
    return -1;
}

// Removes rows [first, end). The current cell is given up first when it goes with them: the view
// would otherwise make a neighbouring cell current, and tell assistive technology that this cell
// has the focus.
void removeRows(QTableWidget *table, int first, int end)
{
    const int current = table->currentRow();
    if (current >= first && current < end)
        table->selectionModel()->clear();
    for (int row = end - 1; row >= first; --row)
        table->removeRow(row);
}

// Makes the table show `clients` in their order, changing it as little as possible: the rows of
// players who stay are kept (only their changed cells are written), the rows of players who left
// go, and the rows of players who came are inserted where they belong.
void showPlayers(QTableWidget *table, const QList<ClientRow> &clients)
{
    for (int row = 0; row < clients.size(); ++row) {
        const int kept = rowOfPlayer(table, clients.at(row).playerId, row);
        if (kept < 0)
            table->insertRow(row);
        else
            removeRows(table, row, kept); // players who left, or who moved further down the list
        showRow(table, row, clients.at(row));
    }
    removeRows(table, int(clients.size()), table->rowCount());
}

// Selects the remembered player's row whole, with the operator's column still current. The current
// cell is set only when it is another one: each setting tells assistive technology that the cell
// has the focus, and a screen reader would read it out at every refresh. A row the operator
// deselected (Ctrl+click) is selected again, as a rebuilt table selects it.
void reselect(QTableWidget *table, int row, int column)
{
    if (row < 0) {
        table->selectionModel()->clear();
        return;
    }
    if (table->currentRow() != row || table->currentColumn() != column) {
        table->setCurrentCell(row, column);
        return;
    }
    if (!table->selectionModel()->isRowSelected(row, QModelIndex()))
        table->selectionModel()->select(table->model()->index(row, column),
                                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// The players other than `playerId` whose rows show an address that a ban of `network` covers.
QList<int> othersBehind(const QTableWidget *table, const QString &network, int playerId)
{
    QList<int> others;
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem *addressItem = table->item(row, ClientAddressColumn);
        const int id = playerIdOf(table, row);
        if (addressItem && id != playerId && bannedNetwork(addressIp(addressItem->text())) == network)
            others.append(id);
    }
    return others;
}

// What a question about the current row's player says to a screen reader besides its text: the
// player's label, by which the operator found the row, where the text names only id and address.
QString labelAside(const QTableWidget *table)
{
    const QTableWidgetItem *labelItem = table->item(table->currentRow(), ClientLabelColumn);
    if (!labelItem || labelItem->text().isEmpty())
        return QString();
    return QStringLiteral("Label: %1").arg(labelItem->text());
}

bool rowInView(const QTableWidget *table, int row)
{
    const QRect cell = table->visualRect(table->model()->index(row, 0));
    return cell.isValid() && table->viewport()->rect().intersects(cell);
}

QString banCount(qsizetype count)
{
    return count == 1 ? QStringLiteral("1 ban") : QStringLiteral("%1 bans").arg(count);
}

// The toolkit's item dialog, as QInputDialog::getItem shows it, with the first entry offered; its
// combo box says the entry it offers to a screen reader, not only "Select an IP to unban:", and
// how many bans there are, which the dialog shows nowhere but by the length of its list.
QString chooseBan(QWidget *parent, const QStringList &entries, bool *chosen)
{
    QInputDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Banned IPs"));
    dialog.setLabelText(QStringLiteral("Select an IP to unban:"));
    dialog.setComboBoxItems(entries);
    dialog.setTextValue(entries.value(0));
    dialog.setComboBoxEditable(false);
    if (auto *combo = dialog.findChild<QComboBox *>()) {
        describeCurrentItem(combo, banCount(entries.size()));
        combo->view()->setAccessibleDescription(banCount(entries.size()));
        // A fixed width: fitting the widest of up to 100,000 entries measured every one of them and
        // held the window for seconds before the dialog appeared.
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        combo->setMinimumContentsLength(kChooserWidthCharacters);
    }
    *chosen = dialog.exec() == QDialog::Accepted;
    return *chosen ? dialog.textValue() : entries.value(0);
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
    // A row that moves or is inserted above the operator's place can move the view; the place in a
    // list longer than the pane is put back once the rows are in.
    const int verticalScroll = clientsTable->verticalScrollBar()->value();
    const int horizontalScroll = clientsTable->horizontalScrollBar()->value();

    const int currentRow = clientsTable->currentRow();
    const int currentColumn = clientsTable->currentColumn();
    const int previousId = currentRow >= 0 && clientsTable->item(currentRow, ClientIdColumn)
                               ? playerIdOf(clientsTable, currentRow)
                               : -1;
    const bool currentWasInView = currentRow >= 0 && rowInView(clientsTable, currentRow);
    const int previousCount = clientsTable->rowCount();

    QList<ClientRow> rows;
    int reselectRow = -1;
    for (const QJsonValue &element : clients) {
        rows.append(readClientRecord(element));
        if (rows.last().playerId == previousId)
            reselectRow = int(rows.size()) - 1; // the last row with the remembered id wins
    }

    // The rows change one by one, so the selection may change on the way; the moderation buttons
    // follow only the result. Were they disabled in between, the keyboard focus would move on from
    // Kick or Ban IP even though the same player stays selected.
    const QSignalBlocker quietSelection(clientsTable);
    showPlayers(clientsTable, rows);
    reselect(clientsTable, reselectRow, qMax(currentColumn, 0));
    auto *table = static_cast<ClientsTableWidget *>(clientsTable);
    if (rows.isEmpty())
        table->forgetPlace();
    else if (currentRow >= 0 && reselectRow < 0)
        table->keepPlace(currentRow, qMax(currentColumn, 0));
    // The selected player stays in sight when rows come or go above it; where the operator had
    // scrolled it out of sight, the place they scrolled to is kept. The view lays out its new rows
    // first, so that the scroll range covers them.
    const bool keepInSight = reselectRow >= 0 && currentWasInView;
    if (keepInSight)
        clientsTable->doItemsLayout();
    clientsTable->verticalScrollBar()->setValue(verticalScroll);
    clientsTable->horizontalScrollBar()->setValue(horizontalScroll);
    if (keepInSight)
        clientsTable->scrollTo(clientsTable->model()->index(reselectRow, qMax(currentColumn, 0)));
    applyModerationButtonRule();
    if (previousCount > 0 && rows.isEmpty() && clientsTable->hasFocus())
        announcer->say(kNoPlayersText);
}

void MainWindow::onClientSelectionChanged()
{
    applyModerationButtonRule();
}

void MainWindow::applyModerationButtonRule()
{
    const bool enabled = serverRunning && clientsTable->currentRow() >= 0;
    // The player that Kick or Ban IP was about has gone (kicked, banned or left): the next one is
    // picked in the table, so the keyboard goes there rather than on to Bans….
    QWidget *focused = focusWidget();
    if (!enabled && serverRunning && (focused == kickButton || focused == banButton)) {
        announcer->sayWithFocus(clientsTable, QString()); // what this pass says, said with the table
        clientsTable->setFocus(Qt::OtherFocusReason);
    }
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
    if (askPlainQuestion(this, QStringLiteral("Kick player"), question, labelAside(clientsTable)) !=
        QMessageBox::Yes)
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
                                 .arg(bannedNetwork(addressIp(address)), QString::number(playerId));
    if (askPlainQuestion(this, QStringLiteral("Ban IP"), question, labelAside(clientsTable)) !=
        QMessageBox::Yes)
        return;
    // Read from the table as it is now: it may have changed while the question was open.
    playersBehindBan = othersBehind(clientsTable, bannedNetwork(addressIp(address)), playerId);
    serverProcess->banPlayer(playerId, QString());
    playersBehindBan.clear();
}

// The report of a ban names the one player banned; the others behind the same address went too,
// which the table shows by their rows going, and a screen reader is told how many.
QString MainWindow::withOthersGone(const QString &report) const
{
    qsizetype gone = 0;
    for (int id : playersBehindBan) {
        if (rowOfPlayer(clientsTable, id, 0) < 0)
            ++gone;
    }
    if (gone == 0)
        return report;
    QString said = report;
    if (said.endsWith(QLatin1Char('.')))
        said.chop(1);
    return gone == 1 ? QStringLiteral("%1, and 1 other player behind that address.").arg(said)
                     : QStringLiteral("%1, and %2 other players behind that address.").arg(said).arg(gone);
}

void MainWindow::onManageBans()
{
    if (!serverProcess || !serverRunning)
        return;
    // A list that could not be had was reported (a log line, the status bar, a warning box); the
    // empty-list box would pass the failure off as an answer.
    const std::optional<QJsonArray> records = serverProcess->listBans();
    if (!records)
        return;
    const BanChoices choices = readBanChoices(*records);
    if (choices.ips.isEmpty()) {
        showNoBans(this);
        return;
    }

    bool chosen = false;
    const QString choice = chooseBan(this, choices.texts, &chosen);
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
        // After the poll, which may have taken the player's row and moved the focus to the table:
        // then it is said with the table. The question's box has just closed: the window gets the
        // keyboard back, and the control that has it says the outcome.
        announcer->sayOnReturn(withOthersGone(message));
        return;
    }
    appendLog(QStringLiteral("[ADMIN ERROR] %1").arg(message));
    statusBar()->showMessage(QStringLiteral("Admin error: %1").arg(message));
    // The warning box says the message as it opens, wherever the focus was: said once, by the box.
    showPlainMessageBox(this, QMessageBox::Warning, QStringLiteral("Admin command failed"), message,
                        QMessageBox::Ok);
}

#include "mainwindow_players.moc"
