/*
 * Keeps chosen table columns fitted to their content by remembering the width of each cell. Model
 * signals bring the remembered widths up to date, measuring just the cells that changed where the
 * signal tells which, and fit() then sizes the header section from them. Two records per column
 * must stay in step: the widths by row, and the count of cells at each width, whose highest key is
 * the widest cell.
 */
#include "widgets/fittedcolumns.h"

#include <QAbstractItemModel>
#include <QEvent>
#include <QHeaderView>
#include <QTableView>

// A child of the header, which goes before the model when the view is destroyed: the model's
// last signals (a reset while it is cleared) find no one left to measure with a header that is gone.
FittedColumns::FittedColumns(QTableView *view, const QList<int> &fitted)
    : QObject(view->horizontalHeader()), view(view)
{
    // Fixed mode leaves the section's size to fit(); the header neither stretches it nor lets it
    // be dragged.
    for (int column : fitted) {
        columns.insert(column, Column());
        view->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Fixed);
    }
    QAbstractItemModel *model = view->model();
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &topLeft, const QModelIndex &bottomRight) {
                onDataChanged(topLeft.row(), bottomRight.row(), topLeft.column(), bottomRight.column());
            });
    connect(model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &, int first, int last) { onRowsInserted(first, last); });
    connect(model, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex &, int first, int last) { onRowsRemoved(first, last); });
    // After a reset or a new layout the remembered widths may belong to other rows, so they are
    // all measured again.
    connect(model, &QAbstractItemModel::modelReset, this, &FittedColumns::measureAll);
    connect(model, &QAbstractItemModel::layoutChanged, this, &FittedColumns::measureAll);
    connect(model, &QAbstractItemModel::headerDataChanged, this, &FittedColumns::measureAll);
    // A cell's width depends on the font and the style as well as on its text.
    view->installEventFilter(this);
    measureAll();
}

bool FittedColumns::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::Polish:
    case QEvent::Show:
        if (watched == view)
            measureAll();
        break;
    default:
        break;
    }
    // The event is only observed: the base class lets it through, and the view still handles it.
    return QObject::eventFilter(watched, event);
}

void FittedColumns::measureAll()
{
    const int rows = view->model()->rowCount();
    for (auto entry = columns.begin(); entry != columns.end(); ++entry) {
        Column &column = entry.value();
        // Both records start empty, or the old cells would be counted along with the new ones.
        column = Column();
        for (int row = 0; row < rows; ++row) {
            const int width = cellWidth(row, entry.key());
            column.cellWidths.append(width);
            ++column.widthCounts[width];
        }
        fit(entry.key());
    }
}

void FittedColumns::onDataChanged(int firstRow, int lastRow, int firstColumn, int lastColumn)
{
    for (auto entry = columns.begin(); entry != columns.end(); ++entry) {
        const int columnIndex = entry.key();
        if (columnIndex < firstColumn || columnIndex > lastColumn)
            continue;
        Column &column = entry.value();
        // Rows without a remembered width are passed over. For the others the old width leaves the
        // counts before the new one enters, which keeps the total equal to the number of rows.
        for (int row = qMax(firstRow, 0); row <= lastRow && row < column.cellWidths.size(); ++row) {
            forget(column, column.cellWidths.at(row));
            const int width = cellWidth(row, columnIndex);
            column.cellWidths[row] = width;
            ++column.widthCounts[width];
        }
        fit(columnIndex);
    }
}

void FittedColumns::onRowsInserted(int first, int last)
{
    for (auto entry = columns.begin(); entry != columns.end(); ++entry) {
        Column &column = entry.value();
        // The model already holds the new rows when this signal comes, so they can be measured.
        // Going upwards puts each width at its final place: inserting rows 2 and 3 moves the old
        // row 2 to 4.
        for (int row = first; row <= last; ++row) {
            const int width = cellWidth(row, entry.key());
            column.cellWidths.insert(row, width);
            ++column.widthCounts[width];
        }
        fit(entry.key());
    }
}

void FittedColumns::onRowsRemoved(int first, int last)
{
    for (auto entry = columns.begin(); entry != columns.end(); ++entry) {
        Column &column = entry.value();
        // Going from the last row down, a removal does not shift the rows still to be removed.
        // Nothing is measured here.
        for (int row = last; row >= first && row < column.cellWidths.size(); --row) {
            forget(column, column.cellWidths.at(row));
            column.cellWidths.removeAt(row);
        }
        fit(entry.key());
    }
}

// The width the view's own measure gives the cell, as ResizeToContents asks for it: the delegate's
// size hint, and the grid line when the grid shows.
int FittedColumns::cellWidth(int row, int column)
{
    ++measured;
    const int hint = view->sizeHintForIndex(view->model()->index(row, column)).width();
    return view->showGrid() ? hint + 1 : hint;
}

// A width whose count reaches zero must leave the map, since fit() takes the highest key as the
// widest. With widths 40, 55 and 55, forgetting one 55 leaves 55 the widest; forgetting the other
// leaves 40.
void FittedColumns::forget(Column &column, int width)
{
    auto count = column.widthCounts.find(width);
    if (count == column.widthCounts.end())
        return;
    if (--count.value() == 0)
        column.widthCounts.erase(count);
}

void FittedColumns::fit(int columnIndex)
{
    QHeaderView *header = view->horizontalHeader();
    const Column &column = columns.value(columnIndex);
    // An empty column falls back to its header's width. With a widest cell of 50 and a header hint
    // of 64 the result is 64, provided it lies within the header's minimum and maximum section
    // sizes.
    const int widest = column.widthCounts.isEmpty() ? 0 : column.widthCounts.lastKey();
    const int width = qBound(header->minimumSectionSize(), qMax(widest, header->sectionSizeHint(columnIndex)),
                             header->maximumSectionSize());
    // Most changes leave the widest cell as it was, and an equal width is not set again, which
    // spares the view a new layout.
    if (header->sectionSize(columnIndex) != width)
        header->resizeSection(columnIndex, width);
}
