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
        QTest::newRow("bare line feeds give nothing") << QList<QByteArray>{"\n\n"} << QStringList{} << "";
        QTest::newRow("CR LF alone gives one empty message")
            << QList<QByteArray>{"\r\n"} << QStringList{""} << "";
        QTest::newRow("many lines in one read")
            << QList<QByteArray>{"one\ntwo\nthree\n"} << QStringList{"one", "two", "three"} << "";
        QTest::newRow("character split across reads")
            << QList<QByteArray>{"gr\xc3", "\xbc\xc3\x9f\n"} << QStringList{"grüß"} << "";
        QTest::newRow("invalid bytes become replacement characters")
            << QList<QByteArray>{"a\xff\xfe"
                                 "b\n"}
            << QStringList{QStringLiteral("a\uFFFD\uFFFDb")} << "";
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

    void restIsTakenOnceAndTrimmed()
    {
        LineSplitter splitter;
        splitter.feed("done\n  last words ");
        QCOMPARE(splitter.takeRest(), QStringLiteral("last words"));
        QVERIFY(splitter.takeRest().isNull());

        splitter.feed("\xe2\x82"); // an unfinished euro sign
        QCOMPARE(splitter.takeRest(), QString(QChar::ReplacementCharacter));
    }

    void clearForgetsHalfALine()
    {
        LineSplitter splitter;
        splitter.feed("stale\xe2\x82");
        splitter.clear();
        QCOMPARE(splitter.feed("fresh\n"), QStringList{"fresh"});
    }
};

QTEST_GUILESS_MAIN(TestLineSplitter)
#include "tst_linesplitter.moc"
