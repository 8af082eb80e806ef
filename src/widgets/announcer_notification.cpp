// How a notification reaches a screen reader before Qt 6.8, which has no announcement event: the
// announcer is offered to assistive technology as an object of the notification role whose name is
// the text, and it is reported as shown anew. Orca speaks a notification that is shown, wherever
// the focus is; a change of name or description it speaks only for the focused control.
#include "widgets/announcer.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace {

class NotificationInterface : public QAccessibleWidget {
public:
    explicit NotificationInterface(Announcer *announcer)
        : QAccessibleWidget(announcer, QAccessible::Notification)
    {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return static_cast<Announcer *>(widget())->lastNotification();
        return QString();
    }
};

QAccessibleInterface *notificationInterface(const QString &className, QObject *object)
{
    if (className != QLatin1String("Announcer"))
        return nullptr;
    return new NotificationInterface(static_cast<Announcer *>(object));
}

} // namespace

void Announcer::offerToAssistiveTechnology()
{
    QAccessible::installFactory(notificationInterface); // installed once however often this is called
}

void Announcer::sendNotification(const QString &)
{
    QAccessibleEvent shown(this, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
}
