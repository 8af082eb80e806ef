/*
 * Checks how LineSplitter turns arbitrary pieces of bytes into trimmed lines of text. Each call to
 * feed() returns the lines completed so far, pendingText() shows what still waits for a line feed,
 * finish() gives out that rest and clear() drops it. The tests also cover what must carry over
 * between calls, such as half a character, and the two limits on long lines: the size of one piece
 * and the total shown before the remainder is only counted.
 */
#include <QtTest>

#include "serverctl/linesplitter.h"

class TestLineSplitter : public QObject {
    Q_OBJECT

private slots:
    void splitsChunksIntoMessages_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QString>("pending");

        QTest::newRow("line completed by a later read")
            << QList<QByteArray>{"a\nb", "c\n"} << QStringList{"a", "bc"} << "";
        QTest::newRow("text after the last line feed waits")
            << QList<QByteArray>{"a\nb"} << QStringList{"a"} << "b";
        QTest::newRow("white space and CR LF trimmed")
            << QList<QByteArray>{"  hello  \r\n"} << QStringList{"hello"} << "";
        // Emptiness is judged before trimming: a bare line feed leaves nothing and is skipped,
        // while in the next row a carriage return remains, which makes a line that is then trimmed
        // to an empty message.
        QTest::newRow("bare line feeds give nothing") << QList<QByteArray>{"\n\n"} << QStringList{} << "";
        QTest::newRow("CR LF alone gives one empty message")
            << QList<QByteArray>{"\r\n"} << QStringList{""} << "";
        QTest::newRow("many lines in one read")
            << QList<QByteArray>{"one\ntwo\nthree\n"} << QStringList{"one", "two", "three"} << "";
        // The ü is the bytes C3 BC, cut between the two reads. Decoding each read by itself would
        // give replacement characters instead.
        QTest::newRow("character split across reads")
            << QList<QByteArray>{"gr\xc3", "\xbc\xc3\x9f\n"} << QStringList{"grüß"} << "";
        // The literal is split before the b because b is a hex digit and would otherwise become
        // part of the \xfe escape.
        QTest::newRow("invalid bytes become replacement characters")
            << QList<QByteArray>{"a\xff\xfe"
                                 "b\n"}
            << QStringList{QStringLiteral("a\uFFFD\uFFFDb")} << "";
        // Both lengths are given because a C string would end at the NUL.
        QTest::newRow("NUL byte kept")
            << QList<QByteArray>{QByteArray("a\0b\n", 4)} << QStringList{QString::fromUtf8("a\0b", 3)} << "";
    }

    void splitsChunksIntoMessages()
    {
        QFETCH(QList<QByteArray>, chunks);
        LineSplitter splitter;
        QStringList messages;
        for (const QByteArray &chunk : chunks)
            messages += splitter.feed(chunk);
        QTEST(messages, "messages");
        QTEST(splitter.pendingText(), "pending");
    }

    void overlongLinesComeOutInPieces()
    {
        const qsizetype cap = LineSplitter::kMaxLineLength;
        LineSplitter splitter;
        // Without a line feed: the buffer never holds more than one piece.
        QStringList lines;
        // Forty feeds make 40,000 characters, of which two full pieces come out and the rest stays
        // pending. Should kMaxLineLength grow past 20,000, two pieces would no longer fit and the
        // count here would have to rise.
        for (int i = 0; i < 40; ++i)
            lines += splitter.feed(QByteArray(1000, 'x'));
        QCOMPARE(lines, (QStringList{QString(cap, u'x'), QString(cap, u'x')}));
        QCOMPARE(splitter.pendingText().size(), 40000 - 2 * cap);

        // With one: the long line is cut into pieces, nothing is lost.
        LineSplitter ended;
        const QStringList pieces = ended.feed(QByteArray(cap + 10, 'y') + '\n');
        QCOMPARE(pieces, (QStringList{QString(cap, u'y'), QString(10, u'y')}));
    }

    void endlessLineIsCountedPastTheShownPart()
    {
        const qsizetype shown = LineSplitter::kMaxShownLineLength;
        LineSplitter splitter;
        QStringList lines;
        const QByteArray megabyte(1024 * 1024, 'z');
        for (int i = 0; i < 10; ++i)
            lines += splitter.feed(megabyte);
        QVERIFY(splitter.pendingText().size() <= LineSplitter::kMaxLineLength);
        lines += splitter.feed("tail\nnext line\n");
        // The line comes out as shown / kMaxLineLength full pieces; the 2 stands for the note on
        // what was left out and for "next line".
        QCOMPARE(lines.size(), int(shown / LineSplitter::kMaxLineLength) + 2);
        // The line is ten times 1,048,576 characters plus the 4 of "tail", 10,485,764 in all, and
        // the note counts whatever lies beyond the shown part.
        QCOMPARE(lines.at(lines.size() - 2), LineSplitter::omittedNote(10 * megabyte.size() + 4 - shown));
        QCOMPARE(lines.last(), QStringLiteral("next line"));
    }

    void finishGivesTheRestOnce()
    {
        LineSplitter splitter;
        splitter.feed("done\n  last words ");
        QCOMPARE(splitter.finish(), QStringList{"last words"});
        // The first finish() emptied the buffer, so a second one must not repeat the text.
        QCOMPARE(splitter.finish(), QStringList());

        splitter.feed("\xe2\x82"); // an unfinished euro sign
        QCOMPARE(splitter.finish(), QStringList{QString(QChar::ReplacementCharacter)});

        // The same splitter is used again after finish(), so the count for long lines must have
        // started afresh: exactly 100 characters are over the limit.
        splitter.feed(QByteArray(LineSplitter::kMaxShownLineLength + 100, 'q'));
        QCOMPARE(splitter.finish().last(), LineSplitter::omittedNote(100));
    }

    void clearForgetsHalfALine()
    {
        LineSplitter splitter;
        // Leaves both text and two bytes of an unfinished character behind. Were either kept, it
        // would turn up in front of "fresh".
        splitter.feed("stale\xe2\x82");
        splitter.clear();
        QCOMPARE(splitter.feed("fresh\n"), QStringList{"fresh"});
    }
};

QTEST_GUILESS_MAIN(TestLineSplitter)
#include "tst_linesplitter.moc"
