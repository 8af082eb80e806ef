#include "widgets/wholetextedit.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPointer>
#include <QVariant>

namespace {

const char *const kWholeTextProperty = "kestravaWholeTextEdit";
// Set while the whole text is selected only because the keyboard entered the field.
const char *const kEntrySelectionProperty = "kestravaEntrySelection";

bool entersByKeyboard(Qt::FocusReason reason)
{
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
           reason == Qt::ShortcutFocusReason;
}

// Marks the selection the field makes of itself on entry, and forgets it at the operator's first
// key or click in the field.
class EntrySelectionWatch : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::FocusIn:
            watched->setProperty(kEntrySelectionProperty,
                                 entersByKeyboard(static_cast<QFocusEvent *>(event)->reason()));
            break;
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::InputMethod:
            watched->setProperty(kEntrySelectionProperty, false);
            break;
        default:
            break;
        }
        return false;
    }
};

class WholeTextEdit : public QAccessibleWidget,
                      public QAccessibleTextInterface,
                      public QAccessibleEditableTextInterface {
public:
    explicit WholeTextEdit(QLineEdit *edit) : QAccessibleWidget(edit, QAccessible::EditableText) {}

    QLineEdit *edit() const { return static_cast<QLineEdit *>(widget()); }

    // QAccessibleInterface
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return shownText();
        return QAccessibleWidget::text(t); // the name from the label, the field's own description
    }
    void setText(QAccessible::Text t, const QString &text) override
    {
        if (t != QAccessible::Value) {
            QAccessibleWidget::setText(t, text);
            return;
        }
        if (!edit()->isReadOnly())
            edit()->setText(text);
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = edit()->isReadOnly();
        state.editable = !state.readOnly;
        state.selectableText = true;
        state.passwordEdit = edit()->echoMode() != QLineEdit::Normal;
        return state;
    }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // QAccessibleTextInterface
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        if (selectionIndex != 0 || !reportsSelection())
            return;
        *startOffset = int(edit()->selectionStart());
        *endOffset = *startOffset + int(edit()->selectedText().size());
    }
    int selectionCount() const override { return reportsSelection() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }
    void removeSelection(int selectionIndex) override
    {
        if (selectionIndex == 0)
            edit()->deselect();
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        if (selectionIndex != 0)
            return;
        edit()->setProperty(kEntrySelectionProperty, false);
        const int start = qBound(0, startOffset, characterCount());
        const int end = qBound(0, endOffset, characterCount());
        edit()->setSelection(start, end - start);
    }
    int cursorPosition() const override { return edit()->cursorPosition(); }
    void setCursorPosition(int position) override { edit()->setCursorPosition(position); }
    QString text(int startOffset, int endOffset) const override
    {
        const QString shown = shownText();
        const int start = qBound(0, startOffset, int(shown.size()));
        const int end = endOffset < 0 ? int(shown.size()) : qBound(start, endOffset, int(shown.size()));
        return shown.mid(start, end - start);
    }
    // A field of one line: the line at any offset, the end included, is the whole text.
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                         int *endOffset) const override
    {
        if (!isWholeLine(boundaryType))
            return QAccessibleTextInterface::textAtOffset(offset, boundaryType, startOffset, endOffset);
        return wholeLineAt(offset, startOffset, endOffset);
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                             int *endOffset) const override
    {
        if (!isWholeLine(boundaryType))
            return QAccessibleTextInterface::textBeforeOffset(offset, boundaryType, startOffset, endOffset);
        *startOffset = *endOffset = -1; // no line before the only one
        return QString();
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                            int *endOffset) const override
    {
        if (!isWholeLine(boundaryType))
            return QAccessibleTextInterface::textAfterOffset(offset, boundaryType, startOffset, endOffset);
        *startOffset = *endOffset = -1; // nor after it
        return QString();
    }
    int characterCount() const override { return int(shownText().size()); }
    QRect characterRect(int offset) const override
    {
        // The caret's rectangle at the character's place, as wide as the character.
        const QString shown = shownText();
        if (offset < 0 || offset >= shown.size())
            return QRect();
        const QFontMetrics metrics = edit()->fontMetrics();
        const QRect contents = edit()->contentsRect();
        const int x = metrics.horizontalAdvance(shown.left(offset));
        const QRect local(contents.left() + x, contents.top(), metrics.horizontalAdvance(shown.at(offset)),
                          contents.height());
        return QRect(edit()->mapToGlobal(local.topLeft()), local.size());
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        return edit()->cursorPositionAt(edit()->mapFromGlobal(point));
    }
    void scrollToSubstring(int, int endIndex) override { edit()->setCursorPosition(endIndex); }
    // The text is one run without attributes of its own. A screen reader reads the line run by run
    // (looking for a change of language), so the run must end where the text ends: the toolkit's
    // field ends it one character short, and the last character went unread.
    QString attributes(int, int *startOffset, int *endOffset) const override
    {
        *startOffset = 0;
        *endOffset = characterCount();
        return QString();
    }

    // QAccessibleEditableTextInterface
    void deleteText(int startOffset, int endOffset) override
    {
        replaceText(startOffset, endOffset, QString());
    }
    void insertText(int offset, const QString &text) override { replaceText(offset, offset, text); }
    void replaceText(int startOffset, int endOffset, const QString &text) override
    {
        if (edit()->isReadOnly() || edit()->echoMode() != QLineEdit::Normal)
            return;
        QString value = edit()->text();
        const int start = qBound(0, startOffset, int(value.size()));
        const int end = qBound(start, endOffset, int(value.size()));
        value.replace(start, end - start, text);
        edit()->setText(value);
    }

private:
    static bool isWholeLine(QAccessible::TextBoundaryType boundaryType)
    {
        return boundaryType == QAccessible::LineBoundary || boundaryType == QAccessible::ParagraphBoundary ||
               boundaryType == QAccessible::NoBoundary;
    }

    QString wholeLineAt(int offset, int *startOffset, int *endOffset) const
    {
        const int count = characterCount();
        if (offset < 0 || offset > count) {
            *startOffset = *endOffset = -1;
            return QString();
        }
        *startOffset = 0;
        *endOffset = count;
        return shownText();
    }

    // What the field shows: a password as one star a character, and nothing where nothing shows.
    QString shownText() const
    {
        switch (edit()->echoMode()) {
        case QLineEdit::Normal:
            return edit()->text();
        case QLineEdit::NoEcho:
            return QString();
        default:
            return QString(edit()->text().size(), QLatin1Char('*'));
        }
    }

    // A selection is told only while the field has the focus and the operator made it: the one the
    // field makes on entry by Tab would be said at every field, and its removal on leaving too.
    bool reportsSelection() const
    {
        return edit()->hasSelectedText() && edit()->hasFocus() &&
               !edit()->property(kEntrySelectionProperty).toBool();
    }
};

QAccessibleInterface *wholeTextEditInterface(const QString &className, QObject *object)
{
    if (className != QLatin1String("QLineEdit") || !object || !object->property(kWholeTextProperty).toBool())
        return nullptr;
    return new WholeTextEdit(static_cast<QLineEdit *>(object));
}

} // namespace

void makeWholeTextEdit(QLineEdit *edit)
{
    QAccessible::installFactory(wholeTextEditInterface); // installed once however often this is called
    edit->setProperty(kWholeTextProperty, true);
    edit->installEventFilter(new EntrySelectionWatch(edit));
    // While a screen reader runs, the toolkit makes its own interface for a field as soon as the
    // field reports a change (its placeholder, its length limit): that one goes, so that the next
    // question is answered by this one.
    QAccessibleInterface *existing = QAccessible::queryAccessibleInterface(edit);
    if (existing && !dynamic_cast<WholeTextEdit *>(existing))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
}
