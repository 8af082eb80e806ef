#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

// Tells a screen reader what happened in a window (the server crashed, a player was kicked, a save
// failed), wherever the keyboard focus is: on a button, a table row, or in a dialog over the window.
//
// There are two roads. When the focus moves because of what happened (Stop hands it to Start), the
// text becomes the description of the control that gets the focus, and the screen reader says it
// with that control's name, in one utterance. Otherwise the text is sent as a notification of its
// own, which a screen reader speaks without the focus moving. What is said in one pass of the event
// loop goes out together, so that one report does not cut another short.
//
// One announcer belongs to each window that reports outcomes; it takes no room on the screen.
class Announcer : public QWidget {
    Q_OBJECT

public:
    explicit Announcer(QWidget *window);

    // The announcer of `widget`'s window, or null where the window has none.
    static Announcer *of(QWidget *widget);

    // Says `text` wherever the focus is; with the control that has just been given the focus in
    // this pass, when there is one.
    void say(const QString &text);

    // Says `text` as the window gets the keyboard back from a dialog that has just closed over it
    // (a question that was answered): with the control that has the window's focus, which a screen
    // reader reads as the window becomes active again; a notification then would be cut short or
    // cut that short. Where the window is active already, as say().
    void sayOnReturn(const QString &text);

    // Says `text` with `target`, which is about to get the keyboard focus, as part of what a screen
    // reader reads about it, together with what was to be said in this pass; an empty `text` says
    // only that. `target`'s own description comes back once the focus leaves it.
    void sayWithFocus(QWidget *target, const QString &text);

    // The text of the last notification sent; what a screen reader reads from this object.
    QString lastNotification() const { return notification; }

signals:
    // A notification went out (not said with a control), for those who keep a record of them.
    void notified(const QString &text);

private:
    void endOfPass();
    void scheduleEndOfPass();
    // The roads that depend on the toolkit's version (announcer_notification.cpp, announcer_qt68.cpp).
    void offerToAssistiveTechnology(); // before anything asks for this object's interface
    void sendNotification(const QString &text);

    QStringList pending;            // to go out as one notification at the end of this pass
    QStringList saidThisPass;       // each said once
    QPointer<QWidget> focusCarrier; // the control that speaks for this pass, if one was given
    QStringList carried;            // what it says
    bool endOfPassScheduled = false;
    QString notification;
};
