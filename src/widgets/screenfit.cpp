#include "widgets/screenfit.h"

#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

struct Span {
    int start;
    int length;
};

// One axis of fitIntoArea: shortened to the area (not below the minimum), then moved inside it,
// the start winning over the end when the span is longer than the area.
Span fitSpan(Span wanted, int minimum, Span available)
{
    const int length = std::min(wanted.length, std::max(minimum, available.length));
    const int availableEnd = available.start + available.length;
    int start = wanted.start;
    if (start + length > availableEnd)
        start = availableEnd - length;
    start = std::max(start, available.start);
    return {start, length};
}

// The least size the window accepts: its own minimum, or its layout's where that is larger.
QSize minimumOf(const QWidget *window)
{
    return window->minimumSize().expandedTo(window->minimumSizeHint());
}

QMargins frameOf(const QWidget *window)
{
    const QWindow *handle = window->windowHandle();
    return handle ? handle->frameMargins() : QMargins();
}

} // namespace

QRect fitIntoArea(const QRect &wanted, const QSize &minimum, const QRect &available, const QMargins &frame)
{
    const QRect outer = wanted.marginsAdded(frame);
    const QSize outerMinimum = minimum.grownBy(frame);
    const Span x =
        fitSpan({outer.x(), outer.width()}, outerMinimum.width(), {available.x(), available.width()});
    const Span y =
        fitSpan({outer.y(), outer.height()}, outerMinimum.height(), {available.y(), available.height()});
    return QRect(x.start, y.start, x.length, y.length).marginsRemoved(frame);
}

void fitWindowToScreen(QWidget *window)
{
    // A window system that knows the frame before the window is shown (Windows, for one) tells it
    // once the native window exists.
    window->winId();
    const QScreen *screen = window->screen();
    if (!screen)
        return;
    const QRect fitted =
        fitIntoArea(window->geometry(), minimumOf(window), screen->availableGeometry(), frameOf(window));
    if (fitted != window->geometry())
        window->setGeometry(fitted);
}
