/*
 * Keeps accessible descriptions in step with what controls hold, and lends a control's description
 * to passing announcements. Combo boxes and edits get a description at once and again at each
 * change of their text. An announcement first saves the control's description in a dynamic
 * property, which is put back when the focus leaves. An edit's change discards that saved copy, so
 * an outdated description cannot return.
 */
#include "widgets/spokendescriptions.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>
#include <QTextDocument>
#include <QVariant>
#include <QWidget>

#include <memory>

namespace {

// The description a control had before an announcement replaced it.
const char *const kOwnDescription = "kestravaOwnDescription";

QString emptinessText(bool empty, const QString &placeholder)
{
    if (!empty)
        return QString();
    if (placeholder.isEmpty())
        return QStringLiteral("Empty");
    return QStringLiteral("Empty. Suggested: %1").arg(placeholder);
}

QString emptinessText(const QLineEdit *edit)
{
    return emptinessText(edit->text().isEmpty(), edit->placeholderText());
}

QString emptinessText(const QPlainTextEdit *edit)
{
    return emptinessText(edit->document()->isEmpty(), edit->placeholderText());
}

// Without a saved description there is nothing to undo: the text has changed since, or an earlier
// handler has already restored it. Setting an invalid QVariant removes the property.
void restoreOwnDescription(QWidget *target)
{
    const QVariant own = target->property(kOwnDescription);
    if (!own.isValid())
        return;
    target->setProperty(kOwnDescription, QVariant());
    target->setAccessibleDescription(own.toString());
}

} // namespace

void describeCurrentItem(QComboBox *combo)
{
    describeCurrentItem(combo, QString());
}

void describeCurrentItem(QComboBox *combo, const QString &aside)
{
    // Captures the aside by value, since the lambda outlives this call as the signal's handler.
    const auto describe = [combo, aside](const QString &text) {
        combo->setAccessibleDescription(aside.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, aside));
    };
    describe(combo->currentText());
    QObject::connect(combo, &QComboBox::currentTextChanged, combo, describe);
}

void describeEmptiness(QLineEdit *edit)
{
    edit->setAccessibleDescription(emptinessText(edit));
    QObject::connect(edit, &QLineEdit::textChanged, edit, [edit] {
        // An edit answers whatever was announced through it (a refusal of its text, say).
        edit->setProperty(kOwnDescription, QVariant());
        edit->setAccessibleDescription(emptinessText(edit));
    });
}

void describeEmptiness(QPlainTextEdit *edit)
{
    edit->setAccessibleDescription(emptinessText(edit));
    QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [edit] {
        // As for a line edit: the change answers what was announced through the field.
        edit->setProperty(kOwnDescription, QVariant());
        edit->setAccessibleDescription(emptinessText(edit));
    });
}

void announceThrough(QWidget *target, const QString &text)
{
    if (!target)
        return;
    // Only the first of several announcements saves: a second one would otherwise store the first
    // one's text as the control's own. An empty description is saved as a valid QVariant too, so
    // it also comes back.
    if (!target->property(kOwnDescription).isValid())
        target->setProperty(kOwnDescription, target->accessibleDescription());
    target->setAccessibleDescription(text);

    // The handler must disconnect itself, but its connection exists only after connect() returns,
    // so both share it through a pointer filled in afterwards.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(qApp, &QApplication::focusChanged, target,
                                   [target, connection](QWidget *old, QWidget *) {
                                       if (old != target)
                                           return;
                                       restoreOwnDescription(target);
                                       QObject::disconnect(*connection);
                                   });
}
