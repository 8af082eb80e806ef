#pragma once

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QString;
class QWidget;

// What a screen reader says about a control besides its name and role is its accessible
// description. These helpers keep descriptions that say what the name alone does not.

// The combo box's description follows its current item, so that a screen reader says the value
// ("Info") as well as the name the box is given by its label ("Log level").
void describeCurrentItem(QComboBox *combo);
// The same with `aside` after the item, in brackets: "1.1.1.1 (3 bans)".
void describeCurrentItem(QComboBox *combo, const QString &aside);

// While the edit is empty its description says so, with its placeholder as the suggestion; the
// toolkit would otherwise offer the placeholder alone, which a screen reader reads as if it were
// the value.
void describeEmptiness(QLineEdit *edit);
// The same for a text area, which the toolkit describes by nothing at all while it is empty.
void describeEmptiness(QPlainTextEdit *edit);

// Says `text` to a screen reader through `target`, the control that has the keyboard focus or is
// about to get it: the text becomes the control's description, which a screen reader speaks when
// it changes on the focused control or when the control gets the focus, and the control's own
// description comes back once the focus leaves it.
void announceThrough(QWidget *target, const QString &text);
