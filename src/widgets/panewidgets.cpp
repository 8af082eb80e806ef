/*
 * Builds the buttons, panes and captions that a window is put together from, each returned without
 * a parent for the caller to place.
 */
#include "widgets/panewidgets.h"

#include "widgets/accessiblegroups.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const int kPaneSpacing = 4;

} // namespace

QPushButton *makeButton(const QString &text, const QString &toolTip)
{
    auto *button = new QPushButton(text);
    button->setToolTip(toolTip);
    return button;
}

QFrame *makePane(const QString &name, const QMargins &margins)
{
    // The object names are what style sheet rules select by, so renaming one here drops its
    // styling.
    auto *pane = new QFrame;
    pane->setObjectName(QStringLiteral("pane"));
    makeAccessibleGroup(pane, name);
    auto *layout = new QVBoxLayout(pane);
    layout->setContentsMargins(margins);
    layout->setSpacing(kPaneSpacing);
    return pane;
}

QLabel *makePaneHeader(const QString &text)
{
    auto *header = new QLabel(text);
    header->setObjectName(QStringLiteral("paneHeader"));
    return header;
}
