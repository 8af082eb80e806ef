#pragma once

class QFrame;
class QString;

// Makes `frame`, which only holds other widgets, a group named `name` for assistive technology.
// The toolkit offers a plain frame as a "frame" (a window of its own, to a screen reader), and
// without a name; as a named group a screen reader can say where the focus has gone.
void makeAccessibleGroup(QFrame *frame, const QString &name);

// As makeAccessibleGroup, for a group that its accessible description says whole: the widgets in
// it are not offered to assistive technology on their own.
void makeAccessibleSummary(QFrame *frame, const QString &name);
