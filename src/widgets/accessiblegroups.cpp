#include "widgets/accessiblegroups.h"

#include <QAccessibleWidget>
#include <QFrame>
#include <QString>

namespace {

const char *const kGroupProperty = "kestravaAccessibleGroup";
const char *const kSummaryProperty = "kestravaAccessibleSummary";

// A group read as one whole: what it holds is said by its description, so its parts are not
// offered besides (a screen reader would read some of them before the description, and again).
class SummaryGroup : public QAccessibleWidget {
public:
    explicit SummaryGroup(QWidget *widget) : QAccessibleWidget(widget, QAccessible::Grouping) {}

    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
};

// Consulted before the toolkit's own factory, for each class of an object from the most derived
// one up; only frames marked by makeAccessibleGroup are answered here.
QAccessibleInterface *groupInterface(const QString &className, QObject *object)
{
    if (className != QLatin1String("QFrame") || !object || !object->property(kGroupProperty).toBool())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (widget->property(kSummaryProperty).toBool())
        return new SummaryGroup(widget);
    return new QAccessibleWidget(widget, QAccessible::Grouping);
}

} // namespace

void makeAccessibleGroup(QFrame *frame, const QString &name)
{
    QAccessible::installFactory(groupInterface); // installed once however often this is called
    frame->setProperty(kGroupProperty, true);
    frame->setAccessibleName(name);
}

void makeAccessibleSummary(QFrame *frame, const QString &name)
{
    frame->setProperty(kSummaryProperty, true);
    makeAccessibleGroup(frame, name);
}
