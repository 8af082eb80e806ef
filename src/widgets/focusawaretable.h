#pragma once

class QTableView;

// Offers `view` to assistive technology as a table whose current cell reports the keyboard focus
// only while the view itself has it. The toolkit's own table reports its current cell as focused
// whatever has the focus, so a screen reader that asks which object is focused is sent into the
// table after the operator has tabbed on to a button or the log.
//
// The cells are numbered as the toolkit's table numbers them (a header row and a header column
// first), since the view's own accessibility events name cells by that number. The view's class
// must have a meta-object of its own (Q_OBJECT): the toolkit answers for its own classes (a plain
// QTableWidget) before any factory installed later is asked. Call while the view is built, before
// it is first offered to assistive technology.
//
// Where each cell's accessible text names its column already ("Packets: 97"), the cells are
// offered without a column header of their own, so that the column is said once.
enum class CellText { Plain, NamesItsColumn };
void makeFocusAwareTable(QTableView *view, CellText cellText = CellText::Plain);
