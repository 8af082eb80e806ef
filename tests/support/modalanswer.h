#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QString>

#include <functional>
#include <memory>

// What a test learned about the modal window it answered.
struct ModalRecord {
    bool seen = false;
    QString className;
    QString title;
    QString text;                             // message boxes: their text
    Qt::TextFormat textFormat = Qt::AutoText; // message boxes: how the text is shown
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList items; // input dialogs: the offered choices
};
using ModalRecordPtr = std::shared_ptr<ModalRecord>;

// Arms a timer that waits for the next modal QMessageBox and presses `button` on it.
[[nodiscard]] ModalRecordPtr answerNextMessageBox(QMessageBox::StandardButton button);

// Arms a timer that waits for the next modal dialog of any kind and hands it to `act`, which must
// close it (accept, reject or a button press).
[[nodiscard]] ModalRecordPtr handleNextModal(std::function<void(QDialog *)> act);

// Answers a chain of message boxes in order, e.g. {Yes, Ok}: each is armed when the previous one
// has been answered.
[[nodiscard]] std::vector<ModalRecordPtr>
answerMessageBoxes(const std::vector<QMessageBox::StandardButton> &buttons);
