#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

// The geometry for a window whose contents ask for `wanted` on a screen whose free area (the screen
// less its task bars and docks) is `available`; `frame` is what the window system draws around the
// contents (title bar, borders). A window that lies inside the area, frame and all, keeps `wanted`.
// Otherwise each side that is too long is shortened to the area, never below `minimum`, and the
// window is moved into the area; where even the minimum is larger than the area, its top-left
// corner stays on the area, so that the title and the tool bar can be reached.
QRect fitIntoArea(const QRect &wanted, const QSize &minimum, const QRect &available,
                  const QMargins &frame = QMargins());

// Fits the top-level `window`, with its current geometry as the wish, into the free area of its
// screen. Its frame counts where the window system has told it already (not on X11 before the
// window was first mapped).
void fitWindowToScreen(QWidget *window);
