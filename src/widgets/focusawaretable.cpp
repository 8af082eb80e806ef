/*
 * Answers Qt's accessibility queries for the table views that makeFocusAwareTable marks. The
 * factory sees the mark and builds a table interface, which hands out one child interface for each
 * header or cell asked for and keeps its id in a hash. Children store only a row and a column,
 * with -1 standing for a header, and read the view and its model at each query. Child numbers and
 * positions are converted both ways by the same arithmetic, so the two directions must change
 * together. A change in the model's rows or columns empties the hash.
 */
#include "widgets/focusawaretable.h"

#include <QAbstractItemModel>
#include <QAccessibleWidget>
#include <QHash>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>
#include <QTableView>

namespace {

// Both names are dynamic properties on the view: the factory reads the first, while the second is
// read at each request for a cell's column header.
const char *const kFocusAwareProperty = "kestravaFocusAwareTable";
const char *const kCellsNameColumnProperty = "kestravaCellsNameTheirColumn";

// What a child of the table is: the corner, a column's or a row's header, or a cell of the model.
enum class Part { Corner, ColumnHeader, RowHeader, Cell };

// Sorts a position by its signs: (-1, -1) is the corner, (-1, 2) the header of column 2, (4, -1)
// the header of row 4 and (4, 2) a cell.
Part partAt(int row, int column)
{
    if (row < 0)
        return column < 0 ? Part::Corner : Part::ColumnHeader;
    return column < 0 ? Part::RowHeader : Part::Cell;
}

class FocusAwareTable;

// One child of the table, for as long as the model keeps its rows and columns where they are.
class TablePart : public QAccessibleInterface, public QAccessibleTableCellInterface {
public:
    TablePart(QTableView *view, int row, int column) : view(view), row(row), column(column) {}

    // Only the upper bounds are tested, so a header's -1 passes even when the model is empty. The
    // view is held by a QPointer, which turns null when the view is destroyed; text(), rect() and
    // state() ask here before they touch the view or the model.
    bool isValid() const override
    {
        if (!view || !view->model())
            return false;
        return row < view->model()->rowCount() && column < view->model()->columnCount();
    }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return view ? view->window()->windowHandle() : nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    // Qt caches a widget's interface, so this gives the same table object each time, which
    // indexOfChild() relies on when it compares pointers.
    QAccessibleInterface *parent() const override { return QAccessible::queryAccessibleInterface(view); }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    void setText(QAccessible::Text, const QString &) override {}

    QAccessible::Role role() const override
    {
        switch (partAt(row, column)) {
        case Part::ColumnHeader:
            return QAccessible::ColumnHeader;
        case Part::RowHeader:
            return QAccessible::RowHeader;
        case Part::Corner:
            return QAccessible::Pane;
        case Part::Cell:
            break;
        }
        return QAccessible::Cell;
    }

    // Headers have a name only, taken from the model's header data, and the corner has no text at
    // all. A cell also has a description, from the model's accessible description role.
    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return QString();
        QAbstractItemModel *model = view->model();
        const Part part = partAt(row, column);
        if (part == Part::ColumnHeader || part == Part::RowHeader) {
            if (t != QAccessible::Name)
                return QString();
            const Qt::Orientation orientation = part == Part::ColumnHeader ? Qt::Horizontal : Qt::Vertical;
            return model->headerData(part == Part::ColumnHeader ? column : row, orientation).toString();
        }
        if (part == Part::Corner)
            return QString();
        const QModelIndex index = model->index(row, column);
        if (t == QAccessible::Name) {
            // The model's text for assistive technology wins; the displayed text stands in where
            // that is empty.
            const QString spoken = model->data(index, Qt::AccessibleTextRole).toString();
            return spoken.isEmpty() ? model->data(index, Qt::DisplayRole).toString() : spoken;
        }
        if (t == QAccessible::Description)
            return model->data(index, Qt::AccessibleDescriptionRole).toString();
        return QString();
    }

    // Answers in screen coordinates, as accessibility clients expect, with an empty rectangle for
    // parts that are not shown.
    QRect rect() const override
    {
        if (!isValid())
            return QRect();
        switch (partAt(row, column)) {
        case Part::ColumnHeader: {
            QHeaderView *header = view->horizontalHeader();
            if (!header->isVisible())
                return QRect();
            // The section's viewport position takes horizontal scrolling into account, so the
            // rectangle follows the header as it moves.
            const QRect local(header->sectionViewportPosition(column), 0, header->sectionSize(column),
                              header->height());
            return QRect(header->mapToGlobal(local.topLeft()), local.size());
        }
        case Part::RowHeader:
        case Part::Corner:
            return QRect(); // hidden in the views this serves, as the toolkit reports them
        case Part::Cell:
            break;
        }
        // visualRect() answers in the viewport's coordinates, so the viewport does the mapping;
        // mapping through the view itself would be off by the headers and the frame.
        const QRect local = view->visualRect(view->model()->index(row, column));
        return QRect(view->viewport()->mapToGlobal(local.topLeft()), local.size());
    }

    QAccessible::State state() const override
    {
        QAccessible::State state;
        // Headers and the corner keep the default state: neither selectable nor focusable.
        if (!isValid() || partAt(row, column) != Part::Cell)
            return state;
        const QModelIndex index = view->model()->index(row, column);
        const QRect viewport(view->viewport()->mapToGlobal(QPoint(0, 0)), view->viewport()->size());
        // Both rectangles are in screen coordinates here. A cell scrolled wholly out of the
        // viewport counts as invisible, one partly in view does not.
        state.invisible = !viewport.intersects(rect());
        state.selectable = (index.flags() & Qt::ItemIsSelectable) != 0;
        state.focusable = state.selectable;
        state.selected = view->selectionModel()->isSelected(index);
        // The one difference from the toolkit's cells: the current cell has the focus only while the
        // view has it.
        state.focused = view->hasFocus() && view->selectionModel()->currentIndex() == index;
        return state;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast to the exact base matters: the result travels as a void pointer, and with two
        // base classes the cell interface lies at another address than the object's start.
        return type == QAccessible::TableCellInterface ? static_cast<QAccessibleTableCellInterface *>(this)
                                                       : nullptr;
    }

    bool isSelected() const override { return state().selected; }
    QList<QAccessibleInterface *> columnHeaderCells() const override;
    QList<QAccessibleInterface *> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return column; }
    int rowIndex() const override { return row; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface *table() const override { return parent(); }

private:
    QPointer<QTableView> view;
    int row;
    int column;
};

// Owns the parts through Qt's registry of interfaces: the hash holds their ids, and forgetParts()
// deletes them, at the latest when the table itself goes.
class FocusAwareTable : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    explicit FocusAwareTable(QTableView *view) : QAccessibleWidget(view, QAccessible::Table) {}
    ~FocusAwareTable() override { forgetParts(); }

    QTableView *view() const { return static_cast<QTableView *>(widget()); }

    // The interface of the child at (row, column), row -1 being the headers' row and column -1 the
    // headers' column; made once and kept until the model's rows or columns change.
    QAccessibleInterface *partInterface(int row, int column) const
    {
        const QPair<int, int> key(row, column);
        // A missing key gives id 0, which Qt assigns to no interface, so it means that the part
        // has yet to be made.
        if (const QAccessible::Id id = parts.value(key))
            return QAccessible::accessibleInterface(id);
        auto *part = new TablePart(view(), row, column);
        // Registering passes the part to Qt's cache, which owns it from then on; it must be freed
        // by its id, not with a plain delete.
        parts.insert(key, QAccessible::registerAccessibleInterface(part));
        return part;
    }

    int columnsWithHeader() const { return columnCount() + 1; }

    // Besides what the view's own description says, the selected row's place: a screen reader
    // entering the table says the table's size, never which row the operator left selected.
    QString text(QAccessible::Text t) const override
    {
        const QString own = QAccessibleWidget::text(t);
        if (t != QAccessible::Description)
            return own;
        const QModelIndex current = view()->selectionModel()->currentIndex();
        // Being current is not enough: the whole row must be selected before its place is told.
        if (!current.isValid() || !view()->selectionModel()->isRowSelected(current.row(), QModelIndex()))
            return own;
        // Rows count from 0 in the model and from 1 in speech: current row 2 of 12 gives "Row 3 of
        // 12", put after the view's own description if there is one.
        const QString place = QStringLiteral("Row %1 of %2").arg(current.row() + 1).arg(rowCount());
        return own.isEmpty() ? place : QStringLiteral("%1. %2").arg(own, place);
    }

    // QAccessibleInterface
    int childCount() const override { return (rowCount() + 1) * columnsWithHeader(); }
    QAccessibleInterface *child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        // With 3 columns a line has 4 children, so index 6 gives row 6 / 4 - 1 = 0 and column 6 %
        // 4 - 1 = 1.
        return partInterface(index / columnsWithHeader() - 1, index % columnsWithHeader() - 1);
    }
    // The inverse of child(): with 3 columns, row 0 and column 1 give (0 + 1) * 4 + 1 + 1 = 6.
    // Anything that is not a table cell, or belongs to another table, gives -1.
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        const QAccessibleTableCellInterface *cell =
            const_cast<QAccessibleInterface *>(child)->tableCellInterface();
        if (!cell || child->parent() != this)
            return -1;
        return (cell->rowIndex() + 1) * columnsWithHeader() + cell->columnIndex() + 1;
    }
    // Looks only for cells of the model; a point where the view finds no index gives null.
    QAccessibleInterface *childAt(int x, int y) const override
    {
        const QPoint local = view()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = view()->indexAt(local);
        return index.isValid() ? partInterface(index.row(), index.column()) : nullptr;
    }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TableInterface)
            return static_cast<QAccessibleTableInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // QAccessibleTableInterface
    QAccessibleInterface *caption() const override { return nullptr; }
    QAccessibleInterface *summary() const override { return nullptr; }
    // Takes the model's own numbers, without the header offset of child(). Row or column -1 is
    // refused here, though partInterface() accepts it.
    QAccessibleInterface *cellAt(int row, int column) const override
    {
        if (row < 0 || column < 0 || row >= rowCount() || column >= columnCount())
            return nullptr;
        return partInterface(row, column);
    }
    int selectedCellCount() const override { return int(view()->selectionModel()->selectedIndexes().size()); }
    QList<QAccessibleInterface *> selectedCells() const override
    {
        QList<QAccessibleInterface *> cells;
        for (const QModelIndex &index : view()->selectionModel()->selectedIndexes())
            cells << partInterface(index.row(), index.column());
        return cells;
    }
    QString columnDescription(int column) const override
    {
        return view()->model()->headerData(column, Qt::Horizontal).toString();
    }
    QString rowDescription(int) const override { return QString(); }
    // Selection is offered by row and by cell only: the column methods report nothing selected and
    // decline to select or unselect.
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override { return int(selectedRows().size()); }
    int columnCount() const override { return view()->model() ? view()->model()->columnCount() : 0; }
    int rowCount() const override { return view()->model() ? view()->model()->rowCount() : 0; }
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override
    {
        QList<int> rows;
        // The selection model lists a row here only when it is selected across all columns, so
        // single selected cells do not count.
        for (const QModelIndex &index : view()->selectionModel()->selectedRows())
            rows << index.row();
        return rows;
    }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int row) const override { return view()->selectionModel()->isRowSelected(row); }
    bool selectRow(int row) override
    {
        view()->selectRow(row);
        return true;
    }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int row) override
    {
        const QModelIndex index = view()->model()->index(row, 0);
        // The Rows flag widens the index in column 0 to its whole row.
        view()->selectionModel()->select(index, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
        return true;
    }
    bool unselectColumn(int) override { return false; }

    // Rows or columns came or went: every part is numbered anew, so the old ones go. A change of
    // data leaves the parts as they are; they read the model when asked.
    void modelChange(QAccessibleTableModelChangeEvent *event) override
    {
        if (event->modelChangeType() != QAccessibleTableModelChangeEvent::DataChanged)
            forgetParts();
    }

    void forgetParts() const
    {
        const QList<QAccessible::Id> ids = parts.values();
        // The hash is emptied before the first deletion, so that it never holds the id of an
        // interface already gone. The method is const because the hash is a mutable cache.
        parts.clear();
        for (QAccessible::Id id : ids)
            QAccessible::deleteAccessibleInterface(id);
    }

private:
    mutable QHash<QPair<int, int>, QAccessible::Id> parts;
};

// Defined down here because it calls into FocusAwareTable, which is only declared where TablePart
// is written. Headers have no header of their own, hence the test for a negative row.
QList<QAccessibleInterface *> TablePart::columnHeaderCells() const
{
    // A cell whose text names its column is read with no header besides: a screen reader would
    // say the column twice ("Address column header Address: …") at each move along a row.
    if (!isValid() || row < 0 || view->property(kCellsNameColumnProperty).toBool())
        return {};
    auto *table = dynamic_cast<FocusAwareTable *>(parent());
    return table ? QList<QAccessibleInterface *>{table->partInterface(-1, column)}
                 : QList<QAccessibleInterface *>{};
}

// Qt offers each factory the objects it needs an interface for; null declines, so unmarked views
// and other objects are left to the other factories. Qt's cache takes over the interface returned.
QAccessibleInterface *focusAwareTableInterface(const QString &, QObject *object)
{
    auto *view = qobject_cast<QTableView *>(object);
    if (!view || !view->property(kFocusAwareProperty).toBool())
        return nullptr;
    return new FocusAwareTable(view);
}

} // namespace

// Qt keeps the interface it first makes for a view, so the mark has to be set before the first
// query.
void makeFocusAwareTable(QTableView *view, CellText cellText)
{
    QAccessible::installFactory(focusAwareTableInterface); // installed once however often this is called
    view->setProperty(kFocusAwareProperty, true);
    view->setProperty(kCellsNameColumnProperty, cellText == CellText::NamesItsColumn);
}
