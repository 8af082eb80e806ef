#include <QAccessible>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QtTest>

#include "widgets/spokendescriptions.h"
#include "widgets/wholetextedit.h"

namespace {

// The field's answers for the line at an offset: the text and where it begins and ends.
struct Line {
    QString text;
    int start;
    int end;
};

Line lineAt(QAccessibleTextInterface *text, int offset)
{
    Line line;
    line.text = text->textAtOffset(offset, QAccessible::LineBoundary, &line.start, &line.end);
    return line;
}

} // namespace

class TestWholeTextEdit : public QObject {
    Q_OBJECT

    std::unique_ptr<QWidget> window;
    QLineEdit *first = nullptr;
    QLineEdit *edit = nullptr;

    QAccessibleInterface *accessible() const { return QAccessible::queryAccessibleInterface(edit); }
    QAccessibleTextInterface *textInterface() const { return accessible()->textInterface(); }

private slots:
    void init()
    {
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        first = new QLineEdit;
        edit = new QLineEdit;
        edit->setPlaceholderText(QStringLiteral("Kestrava Online Server"));
        makeWholeTextEdit(edit);
        describeEmptiness(edit);
        layout->addWidget(first);
        layout->addWidget(edit);
        edit->setAccessibleName(QStringLiteral("Server name"));
    }

    void cleanup() { window.reset(); }

    void lineIsTheWholeValue_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("caret");
        QTest::newRow("caret at the end") << QStringLiteral("Evening Server") << 14;
        QTest::newRow("caret at the start") << QStringLiteral("Evening Server") << 0;
        QTest::newRow("caret within") << QStringLiteral("Evening Server") << 8;
        QTest::newRow("an address") << QStringLiteral("0.0.0.0") << 7;
        QTest::newRow("one character") << QStringLiteral("x") << 1;
        QTest::newRow("a pair of surrogates") << QStringLiteral("Ship \U0001F680") << 7;
    }

    // Asked for the line at the caret, wherever it stands, a screen reader gets the value whole.
    void lineIsTheWholeValue()
    {
        QFETCH(QString, value);
        QFETCH(int, caret);
        edit->setText(value);
        edit->setCursorPosition(caret);
        QAccessibleTextInterface *text = textInterface();
        QVERIFY(text);
        QCOMPARE(text->cursorPosition(), caret);
        QCOMPARE(text->characterCount(), value.size());
        QCOMPARE(text->text(0, text->characterCount()), value);
        for (int offset : {caret, 0, int(value.size())}) {
            const Line line = lineAt(text, offset);
            QCOMPARE(line.text, value);
            QCOMPARE(line.start, 0);
            QCOMPARE(line.end, value.size());
        }
        QCOMPARE(accessible()->text(QAccessible::Value), value);
        // A screen reader reads the line run by run of its attributes: one run, the whole text.
        for (int offset : {0, caret, int(value.size()) - 1}) {
            int runStart = -1;
            int runEnd = -1;
            text->attributes(offset, &runStart, &runEnd);
            QCOMPARE(runStart, 0);
            QCOMPARE(runEnd, value.size());
        }
        // One line, so none before or after it.
        int start = 0;
        int end = 0;
        QCOMPARE(text->textBeforeOffset(caret, QAccessible::LineBoundary, &start, &end), QString());
        QCOMPARE(text->textAfterOffset(caret, QAccessible::LineBoundary, &start, &end), QString());
    }

    // The placeholder is a suggestion for an empty field, never a second value beside a filled one.
    void placeholderOnlyWhenEmpty_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("description");
        QTest::newRow("a value") << QStringLiteral("Evening Server") << QString();
        QTest::newRow("empty") << QString() << QStringLiteral("Empty. Suggested: Kestrava Online Server");
    }

    void placeholderOnlyWhenEmpty()
    {
        QFETCH(QString, value);
        QFETCH(QString, description);
        edit->setText(value);
        QCOMPARE(accessible()->text(QAccessible::Name), QStringLiteral("Server name"));
        QCOMPARE(accessible()->text(QAccessible::Description), description);
        QCOMPARE(accessible()->role(), QAccessible::EditableText);
        QVERIFY(accessible()->state().editable);
    }

    // Entering by Tab selects the whole text, as the toolkit does, without telling a screen reader
    // (which would say "selected" on entry and "Text unselected" on leaving); a selection the
    // operator makes is told.
    void entrySelectionIsNotTold()
    {
        edit->setText(QStringLiteral("0.0.0.0"));
        window->show();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        first->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(first->hasFocus());
        QTest::keyClick(first, Qt::Key_Tab);
        QTRY_VERIFY(edit->hasFocus());
        QVERIFY(edit->hasSelectedText()); // as the toolkit selects on entry
        QCOMPARE(textInterface()->selectionCount(), 0);

        QTest::keyClick(edit, Qt::Key_Left, Qt::ShiftModifier);
        QCOMPARE(textInterface()->selectionCount(), 1);
        int start = -1;
        int end = -1;
        textInterface()->selection(0, &start, &end);
        QCOMPARE(edit->text().mid(start, end - start), edit->selectedText());

        QTest::keyClick(edit, Qt::Key_Tab, Qt::ShiftModifier);
        QTRY_VERIFY(first->hasFocus());
        QCOMPARE(textInterface()->selectionCount(), 0);
    }
};

QTEST_MAIN(TestWholeTextEdit)
#include "tst_wholetextedit.moc"
