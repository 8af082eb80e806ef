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

        const QString line = probe.logView()->toPlainText();
        const QRegularExpression format(QStringLiteral("^\\[(\\d\\d:\\d\\d:\\d\\d)\\] hello$"));
        const QRegularExpressionMatch match = format.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        const QTime stamp = QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss"));
        QVERIFY(stamp >= QTime(before.hour(), before.minute(), before.second()) && stamp <= after);
    }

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
        QCOMPARE(probe.logView()->document()->blockCount(), 53);
        QCOMPARE(probe.logLines().at(49), QStringLiteral("line 49"));
        QCOMPARE(probe.logLines().mid(50), (QStringList{"[STDERR] x", "y", ""}));
    }

    void caretFollowsEveryNewLine()
    {
        ServerFolderWindow fixture;
        MainWindow &window = fixture.window();
        WindowProbe &probe = fixture.probe();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTextEdit *log = probe.logView();
        for (int i = 0; i < 200; ++i)
            emit probe.serverProcess()->logMessage(QStringLiteral("filler %1").arg(i));
        QTRY_VERIFY(log->textCursor().atEnd());
        QTRY_COMPARE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());

        // The operator scrolls up and selects text; the next line takes both away again.
        log->verticalScrollBar()->setValue(0);
        QTextCursor selection(log->document());
        selection.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        log->setTextCursor(selection);
        emit probe.serverProcess()->logMessage(QStringLiteral("newest"));
        QTRY_VERIFY(log->textCursor().atEnd());
        QVERIFY(!log->textCursor().hasSelection());
        QTRY_COMPARE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
        QVERIFY(log->verticalScrollBar()->maximum() > 0);
        QCOMPARE(probe.logLines().last(), QStringLiteral("newest"));
    }
};

QTEST_MAIN(TestLogPane)
#include "tst_logpane.moc"
