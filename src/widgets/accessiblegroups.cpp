#include "widgets/accessiblegroups.h"

#include <QAccessibleWidget>
#include <QFrame>
#include <QString>

namespace {

const char *const kGroupProperty = "kestravaAccessibleGroup";

// Consulted before the toolkit's own factory, for each class of an object from the most derived
// one up; only frames marked by makeAccessibleGroup are answered here.
QAccessibleInterface *groupInterface(const QString &className, QObject *object)
{
    if (className != QLatin1String("QFrame") || !object || !object->property(kGroupProperty).toBool())
        return nullptr;
    return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Grouping);
}

} // namespace

void makeAccessibleGroup(QFrame *frame, const QString &name)
{
    QAccessible::installFactory(groupInterface); // installed once however often this is called
    frame->setProperty(kGroupProperty, true);
    frame->setAccessibleName(name);
}
