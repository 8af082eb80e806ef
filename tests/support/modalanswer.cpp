#include "support/modalanswer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QInputDialog>
#include <QPointer>
#include <QTimer>

namespace {

const int kPollIntervalMs = 10;
const int kGiveUpAfterMs = 20000;

void record(const ModalRecordPtr &result, QDialog *dialog)
{
    result->seen = true;
    result->className = QString::fromLatin1(dialog->metaObject()->className());
    result->title = dialog->windowTitle();
    if (auto *box = qobject_cast<QMessageBox *>(dialog)) {
        result->text = box->text();
        result->textFormat = box->textFormat();
        result->icon = box->icon();
    }
    if (auto *input = qobject_cast<QInputDialog *>(dialog)) {
        result->text = input->labelText();
        result->items = input->comboBoxItems();
    }
}

// Polls for a modal dialog accepted by `wanted`, then records and acts on it once. The watch ends
// when the test drops its record, so a box that never came cannot answer a later test's box.
void watchForModal(const ModalRecordPtr &result, std::function<bool(QDialog *)> wanted,
                   std::function<void(QDialog *)> act)
{
    auto *timer = new QTimer;
    auto waited = std::make_shared<int>(0);
    std::weak_ptr<ModalRecord> watched = result;
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        *waited += kPollIntervalMs;
        const ModalRecordPtr target = watched.lock();
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (target && dialog && dialog->isVisible() && wanted(dialog)) {
            timer->stop();
            timer->deleteLater();
            record(target, dialog);
            act(dialog);
        } else if (!target || *waited > kGiveUpAfterMs) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(kPollIntervalMs);
}

void pressButton(QDialog *dialog, QMessageBox::StandardButton button)
{
    auto *box = qobject_cast<QMessageBox *>(dialog);
    if (QAbstractButton *target = box->button(button))
        target->click();
    else
        box->reject();
}

} // namespace

ModalRecordPtr answerNextMessageBox(QMessageBox::StandardButton button)
{
    auto result = std::make_shared<ModalRecord>();
    watchForModal(
        result, [](QDialog *dialog) { return qobject_cast<QMessageBox *>(dialog) != nullptr; },
        [button](QDialog *dialog) { pressButton(dialog, button); });
    return result;
}

ModalRecordPtr handleNextModal(std::function<void(QDialog *)> act)
{
    auto result = std::make_shared<ModalRecord>();
    watchForModal(
        result, [](QDialog *) { return true; }, std::move(act));
    return result;
}

namespace {

// Each answer arms the watcher for the next box, so two boxes never get the same answer. The
// chain holds its records weakly: once the test drops them, a box that never came is no longer
// awaited, and a later test's box gets no stale answer.
void armChain(const std::vector<std::weak_ptr<ModalRecord>> &records,
              const std::vector<QMessageBox::StandardButton> &buttons, size_t index)
{
    if (index >= buttons.size())
        return;
    const ModalRecordPtr record = records[index].lock();
    if (!record)
        return;
    watchForModal(
        record, [](QDialog *dialog) { return qobject_cast<QMessageBox *>(dialog) != nullptr; },
        [=](QDialog *dialog) {
            pressButton(dialog, buttons[index]);
            armChain(records, buttons, index + 1);
        });
}

} // namespace

std::vector<ModalRecordPtr> answerMessageBoxes(const std::vector<QMessageBox::StandardButton> &buttons)
{
    std::vector<ModalRecordPtr> results;
    for (size_t i = 0; i < buttons.size(); ++i)
        results.push_back(std::make_shared<ModalRecord>());
    armChain({results.begin(), results.end()}, buttons, 0);
    return results;
}
