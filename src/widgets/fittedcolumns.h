#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>

class QTableView;

// Keeps the given columns of `view` as wide as their widest cell or their header, as the header's
// ResizeToContents mode does, but measures only the cells that change. ResizeToContents measures
// every cell of the column whenever any cell changes; a players table whose packet counts all move
// once a second spent most of the host's time there (text layout for each cell's size hint).
//
// The columns become fixed in width for the operator, as they are under ResizeToContents. Install
// once the model is set; the object is a child of the view's horizontal header.
class FittedColumns : public QObject {
    Q_OBJECT

public:
    FittedColumns(QTableView *view, const QList<int> &columns);

    // How many cells were measured since the view was given to this object (for the benchmark and
    // the tests: a refresh that changes one cell measures one).
    qint64 measuredCells() const { return measured; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Per column: each row's cell width in the row order, and how many cells have each width.
    struct Column {
        QList<int> cellWidths;
        QMap<int, int> widthCounts;
    };

    void measureAll();
    void onDataChanged(int firstRow, int lastRow, int firstColumn, int lastColumn);
    void onRowsInserted(int first, int last);
    void onRowsRemoved(int first, int last);
    int cellWidth(int row, int column);
    void forget(Column &column, int width);
    void fit(int column);

    QTableView *view;
    QHash<int, Column> columns;
    qint64 measured = 0;
};
