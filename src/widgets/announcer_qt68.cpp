// How a notification reaches a screen reader from Qt 6.8 on: the toolkit's announcement event,
// which each platform's bridge passes on in its own way (an AT-SPI announcement, a UIA
// notification).
#include "widgets/announcer.h"

#include <QAccessible>

void Announcer::offerToAssistiveTechnology()
{
    // The toolkit's own interface for a plain widget will do: the announcement names the window.
}

void Announcer::sendNotification(const QString &text)
{
    QAccessibleAnnouncementEvent announcement(window(), text);
    QAccessible::updateAccessibility(&announcement);
}
