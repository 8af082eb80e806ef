#pragma once

#include <QMargins>
#include <QString>

class QFrame;
class QLabel;
class QPushButton;

// Small builders the main window's panes share, so that every pane looks alike.

// A push button with its tool tip, without a parent: the layout it joins adopts it.
QPushButton *makeButton(const QString &text, const QString &toolTip);

// A pane of the splitter: a frame named "pane" with a vertical layout of these margins, offered to
// assistive technology as a group called `name` (the pane's header).
QFrame *makePane(const QString &name, const QMargins &margins);

// The bold caption at the top of a pane ("paneHeader" in the style sheet).
QLabel *makePaneHeader(const QString &text);
