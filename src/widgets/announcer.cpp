#include "widgets/announcer.h"

#include <QTimer>

#include "widgets/spokendescriptions.h"

namespace {

const QString kSentenceGap = QStringLiteral(". ");

// Reports joined as sentences: "Server stopped. Error: Server process crashed".
QString joined(const QStringList &texts)
{
    return texts.join(kSentenceGap);
}

} // namespace

Announcer::Announcer(QWidget *window) : QWidget(window)
{
    setObjectName(QStringLiteral("announcer"));
    // Nothing to see: the announcer exists for assistive technology alone.
    setGeometry(0, 0, 0, 0);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    offerToAssistiveTechnology();
}

Announcer *Announcer::of(QWidget *widget)
{
    if (!widget)
        return nullptr;
    return widget->window()->findChild<Announcer *>(QString(), Qt::FindDirectChildrenOnly);
}

void Announcer::say(const QString &text)
{
    if (text.isEmpty())
        return;
    // One report that reaches the window by two roads in one pass (a crash, say, reported as an
    // error and again as the process's end) is said once.
    if (saidThisPass.contains(text))
        return;
    saidThisPass.append(text);
    // The control given the focus in this pass has not been read yet (the screen reader asks once
    // the event loop runs again): the text joins what it says.
    if (focusCarrier && focusCarrier == window()->focusWidget()) {
        carried.append(text);
        announceThrough(focusCarrier, joined(carried));
        return;
    }
    pending.append(text);
    scheduleEndOfPass();
}

void Announcer::sayOnReturn(const QString &text)
{
    QWidget *focus = window()->focusWidget();
    if (window()->isActiveWindow() || !focus || (focusCarrier && focusCarrier == focus)) {
        say(text);
        return;
    }
    sayWithFocus(focus, text);
}

void Announcer::sayWithFocus(QWidget *target, const QString &text)
{
    if (!target)
        return;
    // What was to go out as a notification in this pass is said with the control instead: a
    // notification right after the focus moved would cut short what is read about the control.
    // The control's own news first ("Server stopped"), then what else this pass had to say.
    QStringList texts;
    if (!text.isEmpty() && !saidThisPass.contains(text)) {
        texts.append(text);
        saidThisPass.append(text);
    }
    texts += pending;
    pending.clear();
    if (focusCarrier != target)
        carried.clear();
    focusCarrier = target;
    carried += texts;
    scheduleEndOfPass();
    if (!texts.isEmpty())
        announceThrough(target, joined(carried));
}

void Announcer::scheduleEndOfPass()
{
    if (endOfPassScheduled)
        return;
    endOfPassScheduled = true;
    QTimer::singleShot(0, this, &Announcer::endOfPass);
}

void Announcer::endOfPass()
{
    endOfPassScheduled = false;
    focusCarrier = nullptr;
    carried.clear();
    saidThisPass.clear();
    if (pending.isEmpty())
        return;
    notification = joined(pending);
    pending.clear();
    sendNotification(notification);
    emit notified(notification);
}
