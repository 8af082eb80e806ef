/*
 * Runs modal message boxes through one shared helper, which fixes the text format and sets the
 * accessible description, so the public functions differ only in what they pass to it.
 */
#include "widgets/plainmessagebox.h"

namespace {

QMessageBox::StandardButton showDescribedBox(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                             const QString &text, QMessageBox::StandardButtons buttons,
                                             const QString &description)
{
    QMessageBox box(icon, title, text, buttons, parent);
    // Has to come before exec(), which blocks until the box is closed.
    box.setTextFormat(Qt::PlainText);
    box.setAccessibleDescription(description);
    // exec() returns a plain int, which names a standard button because the box has no custom
    // ones.
    return QMessageBox::StandardButton(box.exec());
}

} // namespace

QMessageBox::StandardButton showPlainMessageBox(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                                const QString &text, QMessageBox::StandardButtons buttons)
{
    return showDescribedBox(parent, icon, title, text, buttons, QString());
}

QMessageBox::StandardButton askPlainQuestion(QWidget *parent, const QString &title, const QString &text,
                                             const QString &description)
{
    return showDescribedBox(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                            description);
}
