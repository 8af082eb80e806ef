/*
 * Drives the main window's players table by emitting the server process's clientsUpdated signal
 * with hand-made JSON arrays, then checks the rows, selection, focus, scrolling, button states and
 * accessible texts that result. Each test gets a fresh window from init, and a second publish
 * stands for the next poll, so many tests set up a state, publish again and look at what survived.
 * Kick and Ban IP need a running server as well as a chosen player, so tests that expect them
 * enabled emit started first. Tests that depend on focus, geometry or scrolling wait for the
 * window to be shown or active before they act.
 */
#include <QAccessible>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonObject>
#include <QScrollBar>
#include <QtTest>

#include "serverctl/serverprocess.h"
#include "shell/mainwindow.h"
#include "support/serverfolderwindow.h"
#include "support/windowprobe.h"
#include "widgets/announcer.h"
#include "widgets/fittedcolumns.h"

namespace {

// The label is derived from the id, so player(7) is labelled "p7" and the address is empty unless
// given. The record has no connected_at or packets_sent, so its row shows "?" and "0" in those
// columns.
QJsonObject player(int id, const QString &address = QString())
{
    return QJsonObject{{"player_id", id}, {"address", address}, {"label", QStringLiteral("p%1").arg(id)}};
}

// More players than the pane shows at its initial size, so the table scrolls.
QJsonArray manyPlayers()
{
    // Ids run from 1 to 60 in order, so the player with id n stands in row n - 1.
    QJsonArray players;
    for (int id = 1; id <= 60; ++id)
        players.append(player(id));
    return players;
}

// Reads the row from left to right, in the column order the expected lists are written in. Each
// column must hold an item: item() returns null for a cell without one, and the result is used
// unchecked.
QStringList rowTexts(QTableWidget *table, int row)
{
    QStringList texts;
    for (int column = 0; column < table->columnCount(); ++column)
        texts << table->item(row, column)->text();
    return texts;
}

// Gives all the players the same packet count and keeps the order of `ids` as the row order.
// Publishing the same ids with another count therefore changes just the packets cell of each row.
QJsonArray playersWithPackets(const QList<int> &ids, int packets)
{
    QJsonArray players;
    for (int id : ids) {
        QJsonObject record = player(id);
        record.insert("packets_sent", packets);
        players.append(record);
    }
    return players;
}

// Takes the ids back from the text of column 0, so a test can compare the table's order with the
// list it published. Text that is no number would come back as 0.
QList<int> shownIds(QTableWidget *table)
{
    QList<int> ids;
    for (int row = 0; row < table->rowCount(); ++row)
        ids << table->item(row, 0)->text().toInt();
    return ids;
}

// Counted from 0 in the order id, address, label, connected, packets. It must move along if a
// column is added or the order changes.
const int kPacketsColumn = 4;

// The width the header's ResizeToContents mode gives a column: its widest cell as the view
// measures it, or its header, whichever is wider.
int contentsWidth(QTableWidget *table, int column)
{
    int widest = 0;
    for (int row = 0; row < table->rowCount(); ++row)
        widest = qMax(widest, table->sizeHintForIndex(table->model()->index(row, column)).width());
    // The grid line takes one pixel of the column, which Qt adds when it sizes a column to its
    // contents.
    if (table->showGrid())
        ++widest;
    QHeaderView *header = table->horizontalHeader();
    // A header section cannot go below the minimum or above the maximum size, so the expected
    // width is held to the same bounds.
    return qBound(header->minimumSectionSize(), qMax(widest, header->sectionSizeHint(column)),
                  header->maximumSectionSize());
}

// Both rectangles are in viewport coordinates. A row cut off at the edge still counts as in view,
// because intersecting is enough; a row scrolled away lies wholly above or below the viewport.
bool rowIsInView(QTableWidget *table, int row)
{
    return table->viewport()->rect().intersects(table->visualRect(table->model()->index(row, 0)));
}

// The local "HH:mm:ss" of a moment given in seconds since the epoch.
QString localTime(qint64 seconds)
{
    // The expected text goes through the machine's own time zone, so the comparison does not
    // depend on where the test runs.
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("HH:mm:ss"));
}

} // namespace

// QtTest runs each private slot as a test, apart from init, cleanup and the slots ending in _data.
// A _data slot fills a table, and the test of the same name runs once for each of its rows.
class TestClientsTable : public QObject {
    Q_OBJECT

    std::unique_ptr<ServerFolderWindow> fixture;
    // Like `probe`, this points into what `fixture` owns, so it is valid only between init and
    // cleanup.
    MainWindow *window = nullptr;
    WindowProbe *probe = nullptr;

    // Stands in for a poll's reply. The tests read the table straight after this returns, so they
    // rely on the table being filled during the emit and not later from the event loop.
    void publish(const QJsonArray &clients) { emit probe->serverProcess()->clientsUpdated(clients); }

private slots:
    // QtTest calls this before each test and before each data row, so no selection, focus or
    // remembered player carries over from one case to the next.
    void init()
    {
        fixture = std::make_unique<ServerFolderWindow>();
        window = &fixture->window();
        probe = &fixture->probe();
    }

    // Runs after a failed check too, since a failing QVERIFY or QCOMPARE merely returns from the
    // test. The borrowed pointers are cleared before the window they point to is destroyed.
    void cleanup()
    {
        probe = nullptr;
        window = nullptr;
        fixture.reset();
    }

    void recordToRow_data()
    {
        QTest::addColumn<QJsonValue>("record");
        QTest::addColumn<QStringList>("row");
        const qint64 moment = 1700000000;

        QTest::newRow("complete record")
            << QJsonValue(QJsonObject{{"player_id", 7},
                                      {"address", "10.0.0.7:5000"},
                                      {"label", "Zoë"},
                                      {"connected_at", double(moment)},
                                      {"packets_sent", 42}})
            << QStringList{"7", "10.0.0.7:5000", QStringLiteral("Zoë"), localTime(moment), "42"};
        // The id is taken from a JSON number only, so the string "7" gives 0 and not 7.
        QTest::newRow("id as a string")
            << QJsonValue(QJsonObject{{"player_id", "7"}}) << QStringList{"0", "", "", "?", "0"};
        // A number with a fraction is not cut down to 7, which would show the id of another
        // player.
        QTest::newRow("id as 7.5") << QJsonValue(QJsonObject{{"player_id", 7.5}})
                                   << QStringList{"0", "", "", "?", "0"};
        QTest::newRow("packets missing")
            << QJsonValue(QJsonObject{{"player_id", 3}}) << QStringList{"3", "", "", "?", "0"};
        QTest::newRow("not an object")
            << QJsonValue(QStringLiteral("player")) << QStringList{"0", "", "", "?", "0"};
        // The fraction is dropped, not rounded: 0.75 of a second past the moment still shows the
        // moment's own second.
        QTest::newRow("connected_at with a fraction")
            << QJsonValue(QJsonObject{{"connected_at", double(moment) + 0.75}})
            << QStringList{"0", "", "", localTime(moment), "0"};
        // Text that is not a number is shown as it came, unlike null or a boolean, which give "?".
        QTest::newRow("connected_at as a string") << QJsonValue(QJsonObject{{"connected_at", "yesterday"}})
                                                  << QStringList{"0", "", "", "yesterday", "0"};
        QTest::newRow("connected_at null") << QJsonValue(QJsonObject{{"connected_at", QJsonValue::Null}})
                                           << QStringList{"0", "", "", "?", "0"};
        QTest::newRow("connected_at boolean")
            << QJsonValue(QJsonObject{{"connected_at", true}}) << QStringList{"0", "", "", "?", "0"};
        const qint64 farFuture = 1000000000000000; // some 31 million years from 1970
        // The largest case that still shows a time: 1e15 seconds are 1e18 milliseconds, which fit
        // in a signed 64-bit integer, whose limit is about 9.22e18.
        QTest::newRow("connected_at far in the future")
            << QJsonValue(QJsonObject{{"connected_at", double(farFuture)}})
            << QStringList{"0", "", "", localTime(farFuture), "0"};
        // The seconds still fit in 64 bits, but 1e16 times 1000 is 1e19 milliseconds, past the
        // limit of about 9.22e18.
        QTest::newRow("connected_at beyond a date-time's milliseconds")
            << QJsonValue(QJsonObject{{"connected_at", 1e16}}) << QStringList{"0", "", "", "?", "0"};
        // Here the seconds themselves are out of range. C++ leaves the conversion of such a double
        // to an integer undefined, so the range has to be judged on the double before converting.
        QTest::newRow("connected_at beyond a 64-bit integer")
            << QJsonValue(QJsonObject{{"connected_at", 1e19}}) << QStringList{"0", "", "", "?", "0"};
        // The same limit on the negative side, which a check of the upper bound alone would let
        // through.
        QTest::newRow("connected_at far below a 64-bit integer")
            << QJsonValue(QJsonObject{{"connected_at", -1e19}}) << QStringList{"0", "", "", "?", "0"};
        QTest::newRow("connected_at absurdly large")
            << QJsonValue(QJsonObject{{"connected_at", 1e300}}) << QStringList{"0", "", "", "?", "0"};
        QTest::newRow("markup in the label stays text")
            << QJsonValue(QJsonObject{{"label", "<b>x</b>"}}) << QStringList{"0", "", "<b>x</b>", "?", "0"};
    }

    // Publishes the record as the only element, so even a value that is no object must still
    // produce one row. The expected texts are fetched by QTEST from the data column "row".
    void recordToRow()
    {
        QFETCH(QJsonValue, record);
        publish(QJsonArray{record});
        QTableWidget *table = probe->table();
        QCOMPARE(table->rowCount(), 1);
        QTEST(rowTexts(table, 0), "row");
        QCOMPARE(table->item(0, 0)->type(), int(QTableWidgetItem::Type));
    }

    // The ids 3, 1, 2 are in neither rising nor falling order, so a sorted table would fail here.
    // An empty array must then leave no rows and no current row.
    void rowsFollowTheArrayOrder()
    {
        publish(QJsonArray{player(3), player(1), player(2)});
        QTableWidget *table = probe->table();
        QCOMPARE(table->rowCount(), 3);
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("3"));
        QCOMPARE(table->item(2, 0)->text(), QStringLiteral("2"));
        publish(QJsonArray());
        QCOMPARE(table->rowCount(), 0);
        QCOMPARE(table->currentRow(), -1);
    }

    // The choice belongs to the player id and not to the row number. Player 7 is chosen in row 0,
    // is followed to row 2 when the order changes, and when it leaves no neighbour takes its
    // place.
    void selectionFollowsThePlayer()
    {
        emit probe->serverProcess()->started();
        QTableWidget *table = probe->table();
        publish(QJsonArray{player(7), player(8), player(9)});
        table->selectRow(0);
        QVERIFY(probe->button("Kick")->isEnabled());

        publish(QJsonArray{player(8), player(9), player(7)});
        QCOMPARE(table->currentRow(), 2);
        // The current row and the selection are separate states in Qt, so both are checked: one
        // can follow the player while the other stays behind or doubles.
        QCOMPARE(table->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(table->selectionModel()->selectedRows().at(0).row(), 2);
        QVERIFY(probe->button("Kick")->isEnabled());
        QVERIFY(probe->button("Ban IP")->isEnabled());

        publish(QJsonArray{player(8), player(9)});
        QCOMPARE(table->currentRow(), -1);
        QVERIFY(table->selectedItems().isEmpty());
        QVERIFY(!probe->button("Kick")->isEnabled());
        QVERIFY(!probe->button("Ban IP")->isEnabled());
    }

    // Player 5 is chosen in row 0, and the next reply lists id 5 in rows 0 and 2. Row 2 must
    // become current; the addresses "a" and "b" merely make the two records differ.
    void laterOfTwoEqualIdsIsSelected()
    {
        emit probe->serverProcess()->started();
        publish(QJsonArray{player(5), player(6)});
        probe->table()->selectRow(0);
        publish(QJsonArray{player(5, "a"), player(6), player(5, "b")});
        QCOMPARE(probe->table()->currentRow(), 2);
    }

    // Without the started signal a row can be chosen, but there is no running server to send a
    // command to, so both buttons stay disabled.
    void buttonsStayDisabledWhileNotRunning()
    {
        publish(QJsonArray{player(1), player(2)});
        probe->table()->selectRow(1);
        QCOMPARE(probe->table()->currentRow(), 1);
        QVERIFY(!probe->button("Kick")->isEnabled());
        QVERIFY(!probe->button("Ban IP")->isEnabled());
    }

    void refreshKeepsTheScrollPosition_data()
    {
        QTest::addColumn<int>("selectedRow");
        // -1 stands for selecting nothing, and is also what currentRow() returns then, so the same
        // number serves as the expected result.
        QTest::newRow("nothing selected") << -1;
        // A refresh that scrolled to the selected row would pull the bar back from 20 to the top.
        QTest::newRow("a selected row scrolled out of view") << 0;
    }

    void refreshKeepsTheScrollPosition()
    {
        QFETCH(int, selectedRow);
        emit probe->serverProcess()->started();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        publish(manyPlayers());
        QTableWidget *table = probe->table();
        if (selectedRow >= 0)
            table->selectRow(selectedRow);
        QScrollBar *scrollBar = table->verticalScrollBar();
        // The range is known only once the table has been laid out. It must exceed 20, or the
        // setValue below would be cut to the maximum and the test would compare another position.
        QTRY_VERIFY(scrollBar->maximum() > 20);
        scrollBar->setValue(20);

        publish(manyPlayers());
        QCOMPARE(scrollBar->value(), 20);
        QCoreApplication::processEvents(); // the table's deferred layout must not move it either
        QCOMPARE(scrollBar->value(), 20);
        QCOMPARE(table->currentRow(), selectedRow);
    }

    // The operator comes back from another program by clicking the players list's scroll bar:
    // the click focuses the table, and the window's activation then delivers that focus.
    void scrollBarClickChoosesNoRow()
    {
        emit probe->serverProcess()->started();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        publish(manyPlayers());
        QTableWidget *table = probe->table();
        QScrollBar *scrollBar = table->verticalScrollBar();
        QTRY_VERIFY(scrollBar->isVisible());
        // A second window takes the activation away, so that the table's focus arrives later with
        // the main window's activation, as when coming back from another program.
        QWidget otherProgram;
        otherProgram.show();
        otherProgram.activateWindow();
        QTRY_VERIFY(otherProgram.isActiveWindow());

        // The click lands 30 pixels above the bar's lower end, away from the slider resting at the
        // top, so the view scrolls down. The check that `scrolled` is above 0 confirms that the
        // click had this effect.
        QTest::mouseClick(scrollBar, Qt::LeftButton, {},
                          QPoint(scrollBar->width() / 2, scrollBar->height() - 30));
        const int scrolled = scrollBar->value();
        QVERIFY(scrolled > 0);
        window->activateWindow();
        QTRY_VERIFY(window->isActiveWindow());
        QTRY_VERIFY(table->hasFocus());
        // A refresh selects the current row again, so a row made current by the arriving focus
        // would show up here as a selected player and scroll the view.
        publish(manyPlayers());
        QCOMPARE(table->currentRow(), -1);
        QCOMPARE(scrollBar->value(), scrolled);
        QVERIFY(table->selectedItems().isEmpty());
        QVERIFY(!probe->button("Kick")->isEnabled());
        QVERIFY(!probe->button("Ban IP")->isEnabled());
    }

    // By default a Qt item view makes a cell current when it gets the focus and has none. Here
    // that must not happen, since Kick and Ban IP would then act on a player nobody chose; a first
    // arrow key does choose row 0.
    void focusAloneChoosesNoRowButTheKeyboardDoes()
    {
        emit probe->serverProcess()->started();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        publish(QJsonArray{player(4), player(5)});
        QTableWidget *table = probe->table();
        // Puts the focus somewhere else first, so that the table really receives it in the next
        // step.
        probe->button("Settings")->setFocus(Qt::OtherFocusReason);
        table->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(table->hasFocus());
        publish(QJsonArray{player(4), player(5)});
        QCOMPARE(table->currentRow(), -1);
        QVERIFY(!probe->button("Kick")->isEnabled());

        QTest::keyClick(table, Qt::Key_Down);
        QCOMPARE(table->currentRow(), 0);
        QVERIFY(probe->button("Kick")->isEnabled());
        // Moves on to row 1, player 5. The refresh then lists that player first, so the current
        // row becomes 0 while the player stays the same.
        QTest::keyClick(table, Qt::Key_Down);
        publish(QJsonArray{player(5), player(4)});
        QCOMPARE(table->currentRow(), 0);
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("5"));
        QVERIFY(probe->button("Ban IP")->isEnabled());
    }

    void placeOfAGonePlayerIsKept_data()
    {
        QTest::addColumn<int>("goneId"); // of players 1 to 8, the one current when it goes
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("nextId");
        // Row 3 is index 2. Without player 3 the list is 1, 2, 4 and on, so index 2 now holds
        // player 4: Down lands on the row that moved into the gap and does not skip it.
        QTest::newRow("row 3, Down: the former row 4") << 3 << int(Qt::Key_Down) << 4;
        QTest::newRow("row 3, Up: row 2") << 3 << int(Qt::Key_Up) << 2;
        // Player 8 was at index 7, but seven rows are left, so the kept place lies past the end
        // and Down stops at index 6, player 7.
        QTest::newRow("last row, Down: the new last") << 8 << int(Qt::Key_Down) << 7;
        // Nothing is above the place at index 0, so Up lands on the row that is first now, player
        // 2.
        QTest::newRow("first row, Up: the new first") << 1 << int(Qt::Key_Up) << 2;
        QTest::newRow("Home still goes to the top") << 5 << int(Qt::Key_Home) << 1;
    }

    // The player in the current row is kicked: the rebuilt table has no current row, so Kick and Ban
    // IP wait for a new choice, but the arrow keys go on from where the operator was.
    void placeOfAGonePlayerIsKept()
    {
        QFETCH(int, goneId);
        QFETCH(int, key);
        QFETCH(int, nextId);
        emit probe->serverProcess()->started();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QJsonArray players;
        for (int id = 1; id <= 8; ++id)
            players.append(player(id));
        publish(players);
        QTableWidget *table = probe->table();
        table->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(table->hasFocus());
        // The first Down chooses row 0, so goneId presses end in row goneId - 1, which holds the
        // player with that id.
        for (int row = 0; row < goneId; ++row)
            QTest::keyClick(table, Qt::Key_Down);
        QCOMPARE(table->item(table->currentRow(), 0)->text(), QString::number(goneId));

        // The ids are 1 to 8 without gaps, so the player goneId is at index goneId - 1 of the
        // array.
        players.removeAt(goneId - 1);
        publish(players);
        QCOMPARE(table->currentRow(), -1);
        QVERIFY(!probe->button("Kick")->isEnabled());
        publish(players); // a further refresh keeps the place
        QTest::keyClick(table, Qt::Key(key));
        QVERIFY(table->currentRow() >= 0);
        QCOMPARE(table->item(table->currentRow(), 0)->text(), QString::number(nextId));
        // The key must select the whole row as well as make it current, since the buttons work on
        // the chosen player.
        QVERIFY(table->selectionModel()->isRowSelected(table->currentRow(), QModelIndex()));
        QVERIFY(probe->button("Kick")->isEnabled());
    }

    void tabLeavesTheTable_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("next"); // the button's text, or "log" for the log pane
        QTest::newRow("Tab: on to the log") << int(Qt::Key_Tab) << QStringLiteral("log");
        QTest::newRow("Shift+Tab: back to Bans…") << int(Qt::Key_Backtab) << QStringLiteral("Bans…");
    }

    // An item view can use Tab to step from cell to cell, which would hold a keyboard user in the
    // table until the last cell. Here Tab must leave at once, in either direction, and the chosen
    // row must stay as it was.
    void tabLeavesTheTable()
    {
        QFETCH(int, key);
        QFETCH(QString, next);
        emit probe->serverProcess()->started();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        publish(QJsonArray{player(1), player(2), player(3)});
        QTableWidget *table = probe->table();
        table->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(table->hasFocus());
        QTest::keyClick(table, Qt::Key_Down);
        QTest::keyClick(table, Qt::Key_Down);
        QCOMPARE(table->currentRow(), 1); // the arrow keys move between the rows

        // Qt reports Shift+Tab as a key of its own, Key_Backtab, with the Shift modifier still
        // set.
        QTest::keyClick(table, Qt::Key(key), key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
        QWidget *expected =
            next == QLatin1String("log") ? static_cast<QWidget *>(probe->logView()) : probe->button(next);
        QCOMPARE(QApplication::focusWidget(), expected);
        QCOMPARE(table->currentRow(), 1);
    }

    void refreshKeepsTheCellAndTheFocus()
    {
        emit probe->serverProcess()->started();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        publish(QJsonArray{player(7), player(8), player(9)});
        QTableWidget *table = probe->table();
        table->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(table->hasFocus());
        // From no current cell, the first Down gives row 0, the second row 1, and two Rights lead
        // to column 2: player 8's label.
        for (Qt::Key key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Right, Qt::Key_Right})
            QTest::keyClick(table, key);
        QCOMPARE(table->currentRow(), 1);
        QCOMPARE(table->currentColumn(), 2);

        publish(QJsonArray{player(8), player(9), player(7)});
        QCOMPARE(table->currentRow(), 0);
        QCOMPARE(table->currentColumn(), 2);
        QCOMPARE(table->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(table->selectionModel()->selectedRows().at(0).row(), 0);
        QVERIFY(table->hasFocus());
        // Going on from player 8 in row 0 must reach player 9 in row 1, which shows that the
        // keyboard continues from the moved cell and not from the old row.
        QTest::keyClick(table, Qt::Key_Down);
        QCOMPARE(table->item(table->currentRow(), 0)->text(), QStringLiteral("9"));
    }

    // A refresh empties and refills the table; the buttons must not be disabled in between, or the
    // focus would move on from them.
    void moderationButtonsKeepTheFocusAcrossARefresh_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("Kick") << QStringLiteral("Kick");
        QTest::newRow("Ban IP") << QStringLiteral("Ban IP");
    }

    // Qt moves the focus on as soon as a focused widget is disabled. The check of the focus widget
    // therefore also catches a button that was disabled for a moment during the refresh and
    // enabled again, which isEnabled alone would miss.
    void moderationButtonsKeepTheFocusAcrossARefresh()
    {
        QFETCH(QString, button);
        emit probe->serverProcess()->started();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        publish(QJsonArray{player(7), player(8)});
        probe->table()->selectRow(0);
        QPushButton *focused = probe->button(button);
        focused->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(focused->hasFocus());

        publish(QJsonArray{player(8), player(7)});
        QVERIFY(focused->isEnabled());
        QCOMPARE(QApplication::focusWidget(), focused);

        publish(QJsonArray{player(8)}); // the player has gone: nothing to act on
        QVERIFY(!focused->isEnabled());
    }

    void refreshChangesOnlyWhatChanged_data()
    {
        QTest::addColumn<QList<int>>("before");
        QTest::addColumn<QList<int>>("after");
        QTest::addColumn<QString>("focus"); // "table", or the button's text
        QTest::addColumn<int>("currentRow");
        QTest::addColumn<int>("currentChanges"); // of the table's current cell, over the refreshes
        QTest::addColumn<bool>("rowKept");       // the selected player's row is the same row object

        // Player 2 is the selected one in every row.
        const QList<int> same{1, 2, 3};
        for (const QString &focus : QStringList{"table", "Kick", "Ban IP", "Bans…"})
            QTest::addRow("the same players, focus on %s", qPrintable(focus))
                << same << same << focus << 1 << 0 << true;
        // Player 1's row goes and player 4's is added at the end. Player 2 slides from row 1 to
        // row 0 inside the same row objects, so the current cell moves along without a change
        // being reported.
        QTest::newRow("one left above, one came") << same << QList<int>{2, 3, 4} << "table" << 0 << 0 << true;
        QTest::newRow("one came above") << same << QList<int>{9, 1, 2, 3} << "Kick" << 2 << 0 << true;
        // The selected player's row is another one now (given up as the old row goes, set on the
        // new one), or the player has gone.
        QTest::newRow("the selected player moved, table focused")
            << same << QList<int>{1, 3, 2} << "table" << 2 << 2 << false;
        QTest::newRow("the selected player moved, Kick focused")
            << same << QList<int>{1, 3, 2} << "Kick" << 2 << 2 << false;
        // Over the three refreshes the one change is the first, which gives the current cell up;
        // the other two find nothing left to change.
        QTest::newRow("the selected player left, table focused")
            << same << QList<int>{1, 3} << "table" << -1 << 1 << false;
    }

    // A refresh writes only the cells whose text changed, keeps the rows of the players who stay,
    // and sets the current cell only when it is another one: each setting tells assistive
    // technology that the cell has the focus, which a screen reader would read out each second.
    void refreshChangesOnlyWhatChanged()
    {
        QFETCH(QList<int>, before);
        QFETCH(QList<int>, after);
        QFETCH(QString, focus);
        emit probe->serverProcess()->started();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTableWidget *table = probe->table();
        publish(playersWithPackets(before, 1));
        table->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(table->hasFocus());
        // Two presses of Down end in row 1, player 2, the player each data row is written around.
        // This comes before the focus moves to the control under test.
        QTest::keyClick(table, Qt::Key_Down);
        QTest::keyClick(table, Qt::Key_Down);
        QCOMPARE(table->currentRow(), 1);
        QWidget *focused =
            focus == QLatin1String("table") ? static_cast<QWidget *>(table) : probe->button(focus);
        focused->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(focused->hasFocus());
        // Kept to compare addresses later, not to be read through: when the player's row is
        // replaced, these items may no longer exist.
        QTableWidgetItem *selectedIdCell = table->item(1, 0);
        QTableWidgetItem *selectedPacketsCell = table->item(1, kPacketsColumn);

        // Connected after the setup, so the changes made by the arrow keys above are not counted.
        QSignalSpy currentChanges(table->selectionModel(), &QItemSelectionModel::currentChanged);
        // The first round also turns the list from `before` into `after`; the other two repeat
        // that list. The last count written is 4, which the loop below expects in each row.
        for (int poll = 2; poll <= 4; ++poll) // three polls, the packet counts moving on at each
            publish(playersWithPackets(after, poll));

        QCOMPARE(shownIds(table), after);
        for (int row = 0; row < table->rowCount(); ++row)
            QCOMPARE(table->item(row, kPacketsColumn)->text(), QStringLiteral("4"));
        QTEST(table->currentRow(), "currentRow");
        QTEST(int(currentChanges.size()), "currentChanges");
        QCOMPARE(QApplication::focusWidget(), focused);
        QFETCH(bool, rowKept);
        if (rowKept) {
            // The selected player's row was kept, cells and all; only the packet count was written.
            QCOMPARE(table->item(table->currentRow(), 0), selectedIdCell);
            QCOMPARE(table->item(table->currentRow(), kPacketsColumn), selectedPacketsCell);
        }
        if (table->currentRow() >= 0)
            QCOMPARE(table->selectionModel()->selectedRows().at(0).row(), table->currentRow());
    }

    // A screen reader that asks which object has the focus gets the control that has it: the
    // current cell says it is focused only while the table has the focus.
    void currentCellIsFocusedOnlyWithTheTable()
    {
        emit probe->serverProcess()->started();
        QVERIFY(QTest::qWaitForWindowActive(window));
        publish(QJsonArray{player(1), player(2)});
        QTableWidget *table = probe->table();
        table->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(table->hasFocus());
        QTest::keyClick(table, Qt::Key_Down);
        QTest::keyClick(table, Qt::Key_Down);

        QAccessibleInterface *tableInterface = QAccessible::queryAccessibleInterface(table);
        QVERIFY(tableInterface && tableInterface->tableInterface());
        // cellAt counts data rows and columns without the headers, unlike child() further down, so
        // (1, 0) is player 2's id cell.
        QAccessibleInterface *current = tableInterface->tableInterface()->cellAt(1, 0);
        QAccessibleInterface *other = tableInterface->tableInterface()->cellAt(0, 0);
        QVERIFY(current->state().focused);
        QVERIFY(current->state().selected);
        QVERIFY(!other->state().focused);

        // The same cell interface is asked again after each move of the focus, so its state has to
        // follow the focus at the moment of asking.
        for (QWidget *elsewhere :
             {static_cast<QWidget *>(probe->button("Kick")), static_cast<QWidget *>(probe->logView())}) {
            elsewhere->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY(elsewhere->hasFocus());
            QVERIFY(!current->state().focused);
            QVERIFY(current->state().selected); // still the player Kick and Ban IP act on
        }

        // Numbered as the view numbers cells in its events: a header row and column first.
        const int columnsWithHeader = table->columnCount() + 1;
        // With five columns and a header column, a line has 6 children. Row 1 is the third line,
        // after the header and row 0, so its first cell is child 2 * 6 + 1 = 13.
        QCOMPARE(tableInterface->child(2 * columnsWithHeader + 1), current);
        QCOMPARE(tableInterface->indexOfChild(current), 2 * columnsWithHeader + 1);
        // The cell names its column, and offers no header besides, which a screen reader would say
        // as well: the column is said once.
        QCOMPARE(current->text(QAccessible::Name), QStringLiteral("Player ID: 2"));
        QVERIFY(current->tableCellInterface()->columnHeaderCells().isEmpty());
        // Child 0 is the corner where the two headers meet, so child 1 is the header of the first
        // column.
        QAccessibleInterface *header = tableInterface->child(1);
        QCOMPARE(header->text(QAccessible::Name), QStringLiteral("Player ID"));
        QCOMPARE(header->role(), QAccessible::ColumnHeader);
    }

    // What a screen reader reads for each cell: the column's header with the text.
    void cellsAreReadWithTheirColumnHeader()
    {
        publish(QJsonArray{player(7, "10.0.0.7:5000")});
        QTableWidget *table = probe->table();
        QStringList spoken;
        for (int column = 0; column < table->columnCount(); ++column)
            spoken << table->item(0, column)->data(Qt::AccessibleTextRole).toString();
        QCOMPARE(spoken, (QStringList{"Player ID: 7", "Address: 10.0.0.7:5000", "Label: p7", "Connected: ?",
                                      "Packets: 0"}));
        QCOMPARE(table->item(0, 1)->text(), QStringLiteral("10.0.0.7:5000")); // what is shown is unchanged
        QCOMPARE(table->item(0, 0)->type(), int(QTableWidgetItem::Type));
    }

    // The Player ID, Connected and Packets columns are as wide as their widest text, growing and
    // shrinking with it, as the header's ResizeToContents makes them.
    void columnsFitTheirContents()
    {
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTableWidget *table = probe->table();
        QJsonObject wide = player(1234567890, QStringLiteral("10.0.0.1:1"));
        wide.insert("packets_sent", 2147483647);
        // Text in connected_at is shown as it came, which lets the test make the Connected column
        // as wide as it likes.
        wide.insert("connected_at", QStringLiteral("a long while ago, at the start of the evening"));
        publish(QJsonArray{player(1), wide, player(2)});
        for (int column : {0, 3, 4})
            QCOMPARE(table->horizontalHeader()->sectionSize(column), contentsWidth(table, column));
        const int wideConnected = table->horizontalHeader()->sectionSize(3);

        publish(QJsonArray{player(1), player(2)});
        for (int column : {0, 3, 4})
            QCOMPARE(table->horizontalHeader()->sectionSize(column), contentsWidth(table, column));
        // Matching contentsWidth would prove little if both lists needed the same width, so this
        // makes sure the column really shrank.
        QVERIFY(table->horizontalHeader()->sectionSize(3) < wideConnected);
        // In Fixed mode the header does no measuring of its own, so the widths checked above were
        // set by explicit resizing.
        for (int column : {0, 3, 4})
            QCOMPARE(table->horizontalHeader()->sectionResizeMode(column), QHeaderView::Fixed);

        // The font changes what a text needs.
        QFont larger = table->font();
        larger.setPointSize(larger.pointSize() * 3);
        table->setFont(larger);
        // The new width may arrive only after events have been handled, so this check is repeated
        // until it holds or times out.
        QTRY_COMPARE(table->horizontalHeader()->sectionSize(0), contentsWidth(table, 0));
    }

    // A poll in which one player's packet count moved measures that one cell, not the column.
    void refreshMeasuresOnlyWhatChanged()
    {
        QList<int> ids;
        for (int id = 1; id <= 100; ++id)
            ids << id;
        publish(playersWithPackets(ids, 10));
        // Lets any pending layout and measuring finish, so that the count taken next does not
        // include work left over from the first fill.
        QCoreApplication::processEvents();
        auto *fitted = probe->table()->findChild<FittedColumns *>();
        QVERIFY(fitted);
        const qint64 before = fitted->measuredCells();
        QJsonArray next = playersWithPackets(ids, 10);
        // at() returns a copy, so the changed record has to be put back with replace. Index 50 is
        // player 51, whose count goes from 10 to 11 while the other 499 cells stay the same.
        QJsonObject moved = next.at(50).toObject();
        moved.insert("packets_sent", 11);
        next.replace(50, moved);
        publish(next);
        QCoreApplication::processEvents();
        QCOMPARE(fitted->measuredCells() - before, 1);
    }

    // Newcomers listed ahead of the selected player push its row down: it stays in sight, as a
    // table rebuilt and selected anew shows it.
    void selectedRowStaysInSight()
    {
        emit probe->serverProcess()->started();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QList<int> ids{1, 2, 3};
        publish(playersWithPackets(ids, 0));
        QTableWidget *table = probe->table();
        table->selectRow(2);
        QVERIFY(rowIsInView(table, 2));
        QList<int> more;
        for (int id = 100; id < 140; ++id)
            more << id;
        publish(playersWithPackets(more + ids, 0));
        // Player 3 was in row 2, and the 40 newcomers with ids 100 to 139 come before it: 2 + 40 =
        // 42.
        QCOMPARE(table->currentRow(), 42);
        QCoreApplication::processEvents();
        QVERIFY(rowIsInView(table, 42));
        QVERIFY(probe->button("Kick")->isEnabled());
    }

    // A row the operator deselected (Ctrl+click) while it stays current is selected again by the
    // next refresh, as the rebuilt table selects the remembered player.
    void deselectedRowIsSelectedAgain()
    {
        emit probe->serverProcess()->started();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        publish(QJsonArray{player(1), player(2)});
        QTableWidget *table = probe->table();
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                          table->visualItemRect(table->item(1, 1)).center());
        // Ctrl+click on a selected row takes the selection away but leaves the cell current, which
        // gives the state under test: a current row with nothing selected.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          table->visualItemRect(table->item(1, 1)).center());
        QVERIFY(table->selectionModel()->selectedRows().isEmpty());
        QCOMPARE(table->currentRow(), 1);

        publish(QJsonArray{player(1), player(2)});
        QCOMPARE(table->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(table->selectionModel()->selectedRows().at(0).row(), 1);
    }

    // The last players leave while the operator is in the table: that is said, once.
    void emptyingTableIsSaidToTheOperatorInIt_data()
    {
        QTest::addColumn<bool>("inTable");
        QTest::newRow("focus in the table") << true;
        QTest::newRow("focus elsewhere") << false;
    }

    void emptyingTableIsSaidToTheOperatorInIt()
    {
        QFETCH(bool, inTable);
        emit probe->serverProcess()->started();
        QVERIFY(QTest::qWaitForWindowActive(window));
        publish(QJsonArray{player(1), player(2)});
        QTableWidget *table = probe->table();
        QWidget *focus = inTable ? static_cast<QWidget *>(table) : probe->button("Bans…");
        focus->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(focus->hasFocus());
        // The key goes straight to the table even when the focus is on Bans…, so a player is
        // chosen in both cases and the focus is the one difference between them.
        QTest::keyClick(table, Qt::Key_Down);
        auto *announcer = window->findChild<Announcer *>();
        QSignalSpy notified(announcer, &Announcer::notified);
        publish(QJsonArray());
        // The table is already empty here, so this second empty reply must not be announced again.
        publish(QJsonArray());
        // Gives an announcement that is queued the chance to arrive before the count is checked.
        QCoreApplication::processEvents();
        QCOMPARE(notified.size(), inTable ? 1 : 0);
        if (inTable)
            QCOMPARE(notified.at(0).at(0).toString(), QStringLiteral("No players connected"));
    }

    // Entering the table, a screen reader says which row is selected: the table's description.
    void tableSaysTheSelectedRow()
    {
        emit probe->serverProcess()->started();
        publish(QJsonArray{player(1), player(2), player(3)});
        QTableWidget *table = probe->table();
        QAccessibleInterface *tableInterface = QAccessible::queryAccessibleInterface(table);
        QCOMPARE(tableInterface->text(QAccessible::Description), QString());
        table->selectRow(1);
        QCOMPARE(tableInterface->text(QAccessible::Description), QStringLiteral("Row 2 of 3"));
        publish(QJsonArray{player(4), player(1), player(5), player(2)});
        QCOMPARE(tableInterface->text(QAccessible::Description), QStringLiteral("Row 4 of 4"));
        publish(QJsonArray{player(4)});
        QCOMPARE(tableInterface->text(QAccessible::Description), QString());
    }

    void clickingARowEnablesTheButtons()
    {
        emit probe->serverProcess()->started();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        publish(QJsonArray{player(1), player(2)});
        QTableWidget *table = probe->table();
        QVERIFY(!probe->button("Kick")->isEnabled());
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                          table->visualItemRect(table->item(1, 1)).center());
        QCOMPARE(table->currentRow(), 1);
        QVERIFY(probe->button("Kick")->isEnabled());
        // Stopping the server empties the table without a new reply, and the buttons lose both the
        // player and the running server they need.
        emit probe->serverProcess()->stopped();
        QCOMPARE(table->rowCount(), 0);
        QVERIFY(!probe->button("Kick")->isEnabled());
    }
};

// Supplies a main function that creates the QApplication and runs the class. The .moc file has to
// be included below because a class with Q_OBJECT is defined in a .cpp file.
QTEST_MAIN(TestClientsTable)
#include "tst_clientstable.moc"
