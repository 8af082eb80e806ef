#pragma once

class QLineEdit;

// Offers `edit` to assistive technology as a one-line text field that a screen reader reads right.
// The toolkit's own field ends the run of its text's attributes one character short, and a screen
// reader, which reads the line run by run, leaves the last character out; it offers the
// placeholder as the description whenever the description is empty, which a screen reader reads
// after the value as if it were the value; and it reports the whole text selected on entry by Tab
// and unselected on leaving, said as "selected" and "Text unselected" at each field. Here the line
// and the run are the whole text, the description is the field's own (describeEmptiness puts the
// placeholder in it as a suggestion while the field is empty), and the selection that entering by
// the keyboard makes is not reported until the operator acts on the field. Call right after the
// edit is made, before anything else is set on it.
void makeWholeTextEdit(QLineEdit *edit);
