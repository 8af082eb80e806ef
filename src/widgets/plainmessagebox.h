#pragma once

#include <QMessageBox>
#include <QString>

// A modal message box whose text is always shown as plain text. The texts in our boxes often come
// from the network or the file system (player labels, server replies, parse errors); QMessageBox
// would otherwise guess rich text and render markup hidden in them.
QMessageBox::StandardButton showPlainMessageBox(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                                const QString &text, QMessageBox::StandardButtons buttons);

inline QMessageBox::StandardButton askPlainQuestion(QWidget *parent, const QString &title,
                                                    const QString &text)
{
    return showPlainMessageBox(parent, QMessageBox::Question, title, text,
                               QMessageBox::Yes | QMessageBox::No);
}

// The same question, with `description` said to a screen reader after the text, as the box's
// description; the box shows only the text.
QMessageBox::StandardButton askPlainQuestion(QWidget *parent, const QString &title, const QString &text,
                                             const QString &description);
