#include <QElapsedTimer>
#include <QJsonDocument>
#include <QtTest>

#include "serverctl/serverprocess.h"
#include "support/fakeadminserver.h"
#include "support/fixtures.h"

namespace {

QJsonObject failure(const QString &text)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

const QString kTimedOut = QStringLiteral("Timed out waiting for admin response");
const QString kInvalid = QStringLiteral("Invalid admin response JSON");

FakeReply pieces(QList<QByteArray> chunks, int delayMs, FakeReply::End end = FakeReply::End::Close)
{
    FakeReply reply;
    reply.chunks = std::move(chunks);
    reply.delayBetweenChunksMs = delayMs;
    reply.end = end;
    return reply;
}

} // namespace

Q_DECLARE_METATYPE(FakeReply)

class TestAdminChannel : public QObject {
    Q_OBJECT

private slots:
    void requestGoesOutAsOneCompactLine()
    {
        FakeAdminServer server;
        ServerProcess process;
        process.setAdminPort(server.port());
        process.sendAdminCommand({{QStringLiteral("cmd"), QStringLiteral("stats")}});
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().at(0).line, QByteArray(R"({"cmd":"stats"})"));
    }

    void replies_data()
    {
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<QJsonObject>("expected");
        const QJsonObject ok{{QStringLiteral("ok"), true},
                             {QStringLiteral("message"), QStringLiteral("fine")}};

        QTest::newRow("one line") << FakeReply::bytes("{\"ok\":true,\"message\":\"fine\"}\n") << ok;
        QTest::newRow("line feed only in the second piece")
            << pieces({"{\"ok\":true,", "\"message\":\"fine\"}\n"}, 200) << ok;
        QTest::newRow("two lines in one piece, only the first counts")
            << FakeReply::bytes("{\"ok\":true,\"message\":\"fine\"}\n{\"ok\":false}\n") << ok;
        QTest::newRow("CR LF line end") << FakeReply::bytes("{\"ok\":true,\"message\":\"fine\"}\r\n") << ok;
        QTest::newRow("server's own failure passed through")
            << FakeReply::bytes("{\"ok\":false,\"error\":\"nope\"}\n") << failure(QStringLiteral("nope"));
        QTest::newRow("array") << FakeReply::bytes("[1,2]\n") << failure(kInvalid);
        QTest::newRow("number") << FakeReply::bytes("42\n") << failure(kInvalid);
        QTest::newRow("broken JSON") << FakeReply::bytes("{\"ok\":tru\n") << failure(kInvalid);
        QTest::newRow("empty line") << FakeReply::bytes("\n") << failure(kInvalid);
        QTest::newRow("garbage") << FakeReply::bytes("\x01\x02garbage\xff\n") << failure(kInvalid);
        QTest::newRow("NUL inside the line")
            << FakeReply::bytes(QByteArray("{\"ok\":true}\0\n", 13)) << failure(kInvalid);
        QTest::newRow("invalid UTF-8 in a string")
            << FakeReply::bytes("{\"ok\":true,\"message\":\"\xff\xfe\"}\n") << failure(kInvalid);
        QTest::newRow("deeply nested arrays")
            << FakeReply::bytes(QByteArray(10000, '[') + QByteArray(10000, ']') + '\n') << failure(kInvalid);
        QTest::newRow("half a line then close") << FakeReply::bytes("{\"ok\":tr") << failure(kTimedOut);
        QTest::newRow("no line feed then close") << FakeReply::bytes("{\"ok\":true}") << failure(kTimedOut);
        QTest::newRow("connection reset")
            << FakeReply::bytes("{\"ok\":", FakeReply::End::Reset) << failure(kTimedOut);
    }

    void replies()
    {
        QFETCH(FakeReply, reply);
        FakeAdminServer server([reply](const QByteArray &) { return reply; });
        ServerProcess process;
        process.setAdminPort(server.port());
        QTEST(process.sendAdminCommand({{QStringLiteral("cmd"), QStringLiteral("stats")}}), "expected");
    }

    void refusedConnectionNamesThePort()
    {
        const quint16 port = Fixtures::unusedPort();
        ServerProcess process;
        process.setAdminPort(port);
        const QJsonObject reply =
            process.sendAdminCommand({{QStringLiteral("cmd"), QStringLiteral("stats")}});
        QCOMPARE(reply.keys(), (QStringList{"error", "ok"}));
        QCOMPARE(reply.value(QStringLiteral("ok")), QJsonValue(false));
        const QString text = reply.value(QStringLiteral("error")).toString();
        QVERIFY2(text.startsWith(QStringLiteral("Could not connect to admin port 127.0.0.1:%1 (").arg(port)),
                 qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("refused")), qPrintable(text));
    }

    void silentServerTimesOutAfterThreeSeconds()
    {
        FakeAdminServer server([](const QByteArray &) { return FakeReply::silent(); });
        ServerProcess process;
        process.setAdminPort(server.port());
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(process.sendAdminCommand({{QStringLiteral("cmd"), QStringLiteral("stats")}}),
                 failure(kTimedOut));
        QVERIFY2(clock.elapsed() >= 2900 && clock.elapsed() < 4500,
                 qPrintable(QString::number(clock.elapsed())));
    }

    void tricklingServerEndsWithinTheOverallBound()
    {
        // One byte every 500 ms never lets a single 3 s wait run out; the whole read is bounded.
        FakeAdminServer server([](const QByteArray &) { return pieces(QList<QByteArray>(100, "x"), 500); });
        ServerProcess process;
        process.setAdminPort(server.port());
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(process.sendAdminCommand({{QStringLiteral("cmd"), QStringLiteral("stats")}}),
                 failure(kTimedOut));
        QVERIFY2(clock.elapsed() >= 9500 && clock.elapsed() < 12000,
                 qPrintable(QString::number(clock.elapsed())));
    }

    void endlessLineIsCutAtTheByteBound()
    {
        // 100 MiB without a line feed: refused once the buffer passes its bound, long before the end.
        FakeAdminServer server([](const QByteArray &) {
            return pieces(QList<QByteArray>(100, QByteArray(1024 * 1024, 'x')), 0);
        });
        ServerProcess process;
        process.setAdminPort(server.port());
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(process.sendAdminCommand({{QStringLiteral("cmd"), QStringLiteral("stats")}}),
                 failure(kTimedOut));
        QVERIFY(clock.elapsed() < 5000);
    }
};

QTEST_GUILESS_MAIN(TestAdminChannel)
#include "tst_adminchannel.moc"
