/*
 * Drives the main window's log pane by emitting the server process's logMessage signal directly,
 * so a start of the server is not needed, and reads the outcome back from the pane's document,
 * cursor and scroll bar. Each test builds its own ServerFolderWindow and reaches the widgets
 * through its WindowProbe. Text is in the document once the emit returns, while trimming and
 * following the end wait for the event loop. The tests of the limit therefore append through
 * appendLines, which lets that later work finish before the checks.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTime>
#include <QtTest>

#include "serverctl/serverprocess.h"
#include "shell/mainwindow.h"
#include "support/serverfolderwindow.h"
#include "support/windowprobe.h"

namespace {

// Taken from the window, so the tests follow a change of the limit. The notice comes on top of it:
// a trimmed pane holds kKept + 1 lines.
const int kKept = MainWindow::kLogKeptLines;
const QString kDroppedNotice =
    QStringLiteral("[GUI] Older lines were dropped: the log keeps the newest %1 lines").arg(kKept);

// Appends the lines numbered [first, end) as the server's output, in one pass of the event loop,
// and lets the pass end: the lines of a pass are laid out and trimmed once it has ended, by a call
// it posted.
void appendLines(WindowProbe &probe, int first, int end)
{
    const int kChunk = 10000; // lines per message: a message's line breaks start new lines
    // Numbers 0 to 25000, for example, go out as three messages of 10000, 10000 and 5000 lines;
    // qMin cuts the last one short.
    for (int chunk = first; chunk < end; chunk += kChunk) {
        QStringList lines;
        for (int i = chunk; i < qMin(chunk + kChunk, end); ++i)
            lines << QStringLiteral("line %1").arg(i);
        // Joined without a break at the end, which would open an extra empty line and upset the
        // counts.
        emit probe.serverProcess()->logMessage(lines.join(u'\n'));
    }
    QCoreApplication::processEvents();
    // The one block above the limit is the notice. If a check fails here, only this function
    // returns: the test is marked as failed, but its caller goes on.
    QTRY_VERIFY(probe.logView()->document()->blockCount() <= kKept + 1);
    QVERIFY(probe.logView()->textCursor().atEnd());
}

} // namespace

class TestLogPane : public QObject {
    Q_OBJECT

private slots:
    void linesAreStampedWithTheirTime()
    {
        ServerFolderWindow fixture;
        WindowProbe &probe = fixture.probe();
        const QTime before = QTime::currentTime();
        emit probe.serverProcess()->logMessage(QStringLiteral("hello"));
        const QTime after = QTime::currentTime();

        // Read as raw text, since logLines gives the lines without their stamps.
        const QString line = probe.logView()->toPlainText();
        const QRegularExpression format(QStringLiteral("^\\[(\\d\\d:\\d\\d:\\d\\d)\\] hello$"));
        const QRegularExpressionMatch match = format.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        const QTime stamp = QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss"));
        // The stamp has whole seconds, so the lower bound is cut to whole seconds too: a line
        // logged at 12:00:05.700 is stamped 12:00:05, which is earlier than the uncut time. The
        // upper bound needs no cut.
        QVERIFY(stamp >= QTime(before.hour(), before.minute(), before.second()) && stamp <= after);
    }

    // Each row would come out changed if the pane filled placeholders or read rich text: the
    // entity would turn into angle brackets, and the forged line would lose its tags and look like
    // a message of the window itself.
    void textIsShownExactlyAsItCame_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("placeholder in the text") << "players %1 and %2";
        QTest::newRow("bold markup") << "<b>bold</b>";
        QTest::newRow("image markup") << "<img src=\"file:///etc/passwd\">";
        QTest::newRow("link markup") << "<a href=\"http://example.invalid\">click</a>";
        QTest::newRow("forged line") << "<p>[00:00:00] [GUI] Server stopped</p>";
        QTest::newRow("entity") << "&lt;not decoded&gt;";
    }

    void textIsShownExactlyAsItCame()
    {
        QFETCH(QString, text);
        ServerFolderWindow fixture;
        WindowProbe &probe = fixture.probe();
        emit probe.serverProcess()->logMessage(text);
        QCOMPARE(probe.logLines(), QStringList{text});

        // Nothing was taken for markup: no formatting, no images, no anchors in the document.
        const QTextDocument *document = probe.logView()->document();
        QCOMPARE(document->blockCount(), 1);
        const QTextBlock block = document->firstBlock();
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            const QTextCharFormat format = fragment.fragment().charFormat();
            QVERIFY(!format.isAnchor());
            QVERIFY(!format.isImageFormat());
            // Compared with the block's own format instead of a fixed weight, so only a fragment
            // that differs from its paragraph fails.
            QCOMPARE(format.fontWeight(),
                     probe.logView()->document()->firstBlock().charFormat().fontWeight());
        }
    }

    void everyLineIsItsOwnParagraph()
    {
        ServerFolderWindow fixture;
        WindowProbe &probe = fixture.probe();
        for (int i = 0; i < 50; ++i)
            emit probe.serverProcess()->logMessage(QStringLiteral("line %1").arg(i));
        emit probe.serverProcess()->logMessage(QStringLiteral("[STDERR] x\ny\n"));
        // 50 single lines and three from the last message: its first break separates "[STDERR] x"
        // from "y", and its closing break opens an empty line.
        QCOMPARE(probe.logView()->document()->blockCount(), 53);
        QCOMPARE(probe.logLines().at(49), QStringLiteral("line 49"));
        QCOMPARE(probe.logLines().mid(50), (QStringList{"[STDERR] x", "y", ""}));
    }

    // The pane keeps the newest lines up to its limit; past it, the first line says once that
    // older lines were dropped, however many passes drop them.
    void keepsTheNewestLines_data()
    {
        QTest::addColumn<QList<int>>("passes"); // lines appended in each pass of the event loop
        QTest::newRow("one below the limit") << QList<int>{kKept - 1};
        QTest::newRow("at the limit") << QList<int>{kKept};
        QTest::newRow("one over") << QList<int>{kKept + 1};
        // With a limit of 100 the passes would be 101, 10 and 100 lines: each drops some, and the
        // later ones find a notice already in place.
        QTest::newRow("over twice, in three passes") << QList<int>{kKept + 1, 10, kKept};
    }
    void keepsTheNewestLines()
    {
        QFETCH(QList<int>, passes);
        ServerFolderWindow fixture;
        WindowProbe &probe = fixture.probe();
        int total = 0;
        for (const int count : std::as_const(passes)) {
            appendLines(probe, total, total + count);
            total += count;
        }

        const int kept = qMin(total, kKept);
        const bool dropped = total > kKept;
        const QStringList lines = probe.logLines();
        QCOMPARE(lines.size(), kept + (dropped ? 1 : 0));
        QCOMPARE(lines.count(kDroppedNotice), dropped ? 1 : 0);
        QCOMPARE(lines.first(), dropped ? kDroppedNotice : QStringLiteral("line 0"));
        QCOMPARE(lines.at(dropped ? 1 : 0), QStringLiteral("line %1").arg(total - kept));
        QCOMPARE(lines.last(), QStringLiteral("line %1").arg(total - 1));
        // An undo history would hold on to the text of the dropped lines and defeat the limit.
        QVERIFY(!probe.logView()->document()->isUndoAvailable());
    }

    // Select all and copy at the limit: the notice and every kept line reach the clipboard.
    void copyAtTheLimit()
    {
        ServerFolderWindow fixture;
        WindowProbe &probe = fixture.probe();
        appendLines(probe, 0, kKept + 5);
        QPlainTextEdit *log = probe.logView();
        log->selectAll();
        log->copy();
        const QString copied = QGuiApplication::clipboard()->text();
        QCOMPARE(copied, log->toPlainText());
        // kKept + 1 lines have kKept breaks between them. The notice is matched by its end because
        // its stamp comes first.
        QCOMPARE(copied.count(u'\n'), kKept);
        QVERIFY(copied.section(u'\n', 0, 0).endsWith(kDroppedNotice));
        QVERIFY(copied.endsWith(QStringLiteral("\nline %1").arg(kKept + 4)));
    }

    void caretFollowsEveryNewLine()
    {
        ServerFolderWindow fixture;
        MainWindow &window = fixture.window();
        WindowProbe &probe = fixture.probe();
        window.show();
        // The scroll bar's range depends on the size of the viewport, so the window has to be on
        // screen first.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QPlainTextEdit *log = probe.logView();
        for (int i = 0; i < 200; ++i)
            emit probe.serverProcess()->logMessage(QStringLiteral("filler %1").arg(i));
        QTRY_VERIFY(log->textCursor().atEnd());
        QTRY_COMPARE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());

        // The operator scrolls up and selects text; the next line takes both away again.
        log->verticalScrollBar()->setValue(0);
        // A new cursor stands at the start of the document; moving it one block on with the anchor
        // kept selects the first line.
        QTextCursor selection(log->document());
        selection.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        log->setTextCursor(selection);
        emit probe.serverProcess()->logMessage(QStringLiteral("newest"));
        QTRY_VERIFY(log->textCursor().atEnd());
        QVERIFY(!log->textCursor().hasSelection());
        QTRY_COMPARE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
        // Without a range to scroll, value and maximum would both be 0 and the comparison above
        // would prove nothing.
        QVERIFY(log->verticalScrollBar()->maximum() > 0);
        QCOMPARE(probe.logLines().last(), QStringLiteral("newest"));
    }
};

QTEST_MAIN(TestLogPane)
#include "tst_logpane.moc"
