/*
 * Checks ServerProcess::sendAdminCommand() against a local admin server that answers as each test
 * row scripts it, from a well-formed line to silence, floods and resets. A row pairs a FakeReply
 * with the JSON object the call must return, and the handler given to FakeAdminServer hands that
 * reply back whatever the request was. The call returns its result directly, so the object, the
 * time taken and the growth of resident memory are checked straight after it. The last two tests
 * do without the scripted server and pin down which address and port are tried and how a failed
 * connection is worded.
 */
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTcpServer>
#include <QtTest>

#include "contract/relaycontract.h"
#include "serverctl/serverprocess.h"
#include "support/fakeadminserver.h"
#include "support/fixtures.h"

namespace {

// Builds the object expected from a failed call. Rows use it for failures the host makes up itself
// and for one sent by the server, since both have the same shape.
QJsonObject failure(const QString &text)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

// The rows compare whole JSON objects, so these texts must match the host's wording exactly. A
// connection that ends before a line feed arrives also counts as timed out, not as invalid.
const QString kTimedOut = QStringLiteral("Timed out waiting for admin response");
const QString kInvalid = QStringLiteral("Invalid admin response JSON");
const qint64 kReplyBound = RelayContract::kAdminReplyMaxBytes;
// Has to stay below kReplyBound: variables at namespace scope in one source file are initialised
// in the order they are defined, and this text is built from that number.
const QString kTooLarge = QStringLiteral("Admin response larger than %1 bytes").arg(kReplyBound);

// Makes a reply that goes out in several pieces with delayMs between them, to test how the host
// joins them and how long it waits.
FakeReply pieces(QList<QByteArray> chunks, int delayMs, FakeReply::End end = FakeReply::End::Close)
{
    FakeReply reply;
    reply.chunks = std::move(chunks);
    reply.delayBetweenChunksMs = delayMs;
    reply.end = end;
    return reply;
}

// The process's peak resident memory from the moment of construction (Linux: VmHWM after
// resetting it through clear_refs); unavailable elsewhere.
class PeakMemory {
public:
    PeakMemory()
    {
        QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
        // Writing 5 to clear_refs sets VmHWM back to the present resident size. Without that, the
        // peak reached in one row would be charged to every later row in the same process.
        reset = clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
        start = statusValue("VmRSS:");
    }
    bool available() const { return reset && start > 0; }
    // The status file counts in units of 1024 bytes: a start of 50,000 and a peak of 60,000 give
    // 10,240,000 bytes. The result means something only while available() is true.
    qint64 growthBytes() const { return (statusValue("VmHWM:") - start) * 1024; }

private:
    static qint64 statusValue(const char *field)
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return 0;
        // Files under /proc report a size of 0, so the text is read in one go instead of looping
        // until atEnd(). In a line such as "VmRSS:  50000 kB" the field name is cut off, the rest
        // is trimmed to "50000 kB", and the part before the space becomes 50000. A missing field
        // gives 0, which available() takes as no measurement when it happens for start.
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith(field))
                return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLongLong();
        }
        return 0;
    }

    bool reset = false;
    qint64 start = 0;
};

} // namespace

// Lets a FakeReply travel in a QVariant, which addColumn() and QFETCH need. The macro specialises
// a Qt template, so it has to stand outside the unnamed namespace.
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
        // The compact form matters because a line feed ends a message: indented JSON would spread
        // one request over several lines.
        QCOMPARE(server.requests().at(0).line, QByteArray(R"({"cmd":"stats"})"));
    }

    void replies_data()
    {
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<QJsonObject>("expected");
        const QJsonObject ok{{QStringLiteral("ok"), true},
                             {QStringLiteral("message"), QStringLiteral("fine")}};

        QTest::newRow("one line") << FakeReply::bytes("{\"ok\":true,\"message\":\"fine\"}\n") << ok;
        // The 200 ms gap is there so that the pieces reach the host in separate reads; it must
        // keep the first half until the line feed comes.
        QTest::newRow("line feed only in the second piece")
            << pieces({"{\"ok\":true,", "\"message\":\"fine\"}\n"}, 200) << ok;
        QTest::newRow("two lines in one piece, only the first counts")
            << FakeReply::bytes("{\"ok\":true,\"message\":\"fine\"}\n{\"ok\":false}\n") << ok;
        QTest::newRow("CR LF line end") << FakeReply::bytes("{\"ok\":true,\"message\":\"fine\"}\r\n") << ok;
        QTest::newRow("server's own failure passed through")
            << FakeReply::bytes("{\"ok\":false,\"error\":\"nope\"}\n") << failure(QStringLiteral("nope"));
        // Being valid JSON is not enough: the top level must be an object, so an array and a bare
        // number get the same error as broken text.
        QTest::newRow("array") << FakeReply::bytes("[1,2]\n") << failure(kInvalid);
        QTest::newRow("number") << FakeReply::bytes("42\n") << failure(kInvalid);
        QTest::newRow("broken JSON") << FakeReply::bytes("{\"ok\":tru\n") << failure(kInvalid);
        QTest::newRow("empty line") << FakeReply::bytes("\n") << failure(kInvalid);
        // The object is complete and would parse, but without a line feed it is not a finished
        // message, so it is not accepted.
        QTest::newRow("no line feed then close") << FakeReply::bytes("{\"ok\":true}") << failure(kTimedOut);
    }

    void replies()
    {
        QFETCH(FakeReply, reply);
        FakeAdminServer server([reply](const QByteArray &) { return reply; });
        ServerProcess process;
        process.setAdminPort(server.port());
        QTEST(process.sendAdminCommand({{QStringLiteral("cmd"), QStringLiteral("stats")}}), "expected");
    }

    // Servers that mean harm or are broken: each exchange ends within its bound, with the right
    // locally made reply, without the host's memory growing with what the server sends.
    void hostileServers_data()
    {
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<QJsonObject>("expected");
        // The time window for the whole call in milliseconds. A lower limit above 0 is set where
        // the host has to wait out a time limit, and shows that it did not give up early.
        QTest::addColumn<int>("minMs");
        QTest::addColumn<int>("maxMs");
        QTest::addColumn<qint64>("mayHold"); // bytes of the reply the host may hold besides its own 16 MiB

        QTest::newRow("garbage") << FakeReply::bytes("\x01\x02garbage\xff\n") << failure(kInvalid) << 0
                                 << 3000 << qint64(0);
        // Nothing arrives, so the call may end only when the wait for data, about 3 seconds, has
        // run out.
        QTest::newRow("never answers")
            << FakeReply::silent() << failure(kTimedOut) << 2900 << 4000 << qint64(0);
        // Thirty bytes one second apart would last about 29 seconds, and no gap is long enough to
        // count as silence. The call must still end after about 10 seconds, so the exchange as a
        // whole needs a limit besides the one on silence.
        QTest::newRow("trickles a byte a second")
            << pieces(QList<QByteArray>(30, "x"), 1000) << failure(kTimedOut) << 9500 << 11500 << qint64(0);
        // Read up to the bound the relay keeps, then given up as what it is.
        QTest::newRow("100 MiB line") << pieces(QList<QByteArray>(100, QByteArray(1024 * 1024, 'x')), 0)
                                      << failure(kTooLarge) << 0 << 5000 << qint64(kReplyBound);
        QTest::newRow("resets the connection") << FakeReply::bytes("{\"ok\":", FakeReply::End::Reset)
                                               << failure(kTimedOut) << 0 << 3000 << qint64(0);
        QTest::newRow("closes after half a line")
            << FakeReply::bytes("{\"ok\":tr") << failure(kTimedOut) << 0 << 3000 << qint64(0);
        // An array would be refused anyway; what this row adds is the depth, which the parser must
        // survive without running out of stack.
        QTest::newRow("10,000 nested arrays")
            << FakeReply::bytes(QByteArray(10000, '[') + QByteArray(10000, ']') + '\n') << failure(kInvalid)
            << 0 << 3000 << qint64(0);
        QTest::newRow("invalid UTF-8") << FakeReply::bytes("{\"ok\":true,\"message\":\"\xff\xfe\"}\n")
                                       << failure(kInvalid) << 0 << 3000 << qint64(0);
        // The length is given because the text contains a NUL, where a plain C string would end:
        // 11 characters of JSON, the NUL and the line feed make 13. Without it the line feed would
        // be lost and the row would test a different case.
        QTest::newRow("NUL byte") << FakeReply::bytes(QByteArray("{\"ok\":true}\0\n", 13))
                                  << failure(kInvalid) << 0 << 3000 << qint64(0);
        QTest::newRow("answers twice")
            << pieces({"{\"ok\":true,\"message\":\"first\"}\n", "{\"ok\":true,\"message\":\"second\"}\n"},
                      100)
            << QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("message"), QStringLiteral("first")}}
            << 0 << 3000 << qint64(0);
    }

    void hostileServers()
    {
        QFETCH(FakeReply, reply);
        QFETCH(int, minMs);
        QFETCH(int, maxMs);
        FakeAdminServer server([reply](const QByteArray &) { return reply; });
        ServerProcess process;
        process.setAdminPort(server.port());

        // Built after the server, its reply and the process, so that what they already hold
        // belongs to the baseline and not to the growth.
        PeakMemory memory;
        QElapsedTimer clock;
        clock.start();
        QTEST(process.sendAdminCommand({{QStringLiteral("cmd"), QStringLiteral("stats")}}), "expected");
        // Taken once, right after the call, so that the check and its failure message use the same
        // number and reading the memory figures is not timed.
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(elapsed >= minMs && elapsed <= maxMs, qPrintable(QString::number(elapsed)));
        // Where the system gives no figures, only the reply and the time are checked.
        if (memory.available()) {
            qInfo("peak memory growth: %lld KiB", static_cast<long long>(memory.growthBytes() / 1024));
            QFETCH(qint64, mayHold);
            QVERIFY2(memory.growthBytes() < 16 * 1024 * 1024 + mayHold,
                     qPrintable(QString::number(memory.growthBytes())));
        }
    }

    void onlyTheLoopbackAddressIsAsked()
    {
        // A listener on another local address with the admin port must never be reached.
        QTcpServer elsewhere;
        // Port 0 lets the system pick a free port. Linux treats the whole 127 range as local,
        // other systems may not, hence a skip and not a failure.
        if (!elsewhere.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0))
            QSKIP("127.0.0.2 is not available on this machine");
        ServerProcess process;
        process.setAdminPort(elsewhere.serverPort());
        const QJsonObject reply =
            process.sendAdminCommand({{QStringLiteral("cmd"), QStringLiteral("stats")}});
        // The test relies on nothing listening on the same port number at 127.0.0.1. The error
        // then has to name that address together with the port of the listener that was passed
        // over.
        QVERIFY(reply.value(QStringLiteral("error"))
                    .toString()
                    .startsWith(QStringLiteral("Could not connect to admin port 127.0.0.1:%1")
                                    .arg(elsewhere.serverPort())));
        QVERIFY(!elsewhere.hasPendingConnections());
    }

    void refusedConnectionNamesThePort()
    {
        const quint16 port = Fixtures::unusedPort();
        ServerProcess process;
        process.setAdminPort(port);
        const QJsonObject reply =
            process.sendAdminCommand({{QStringLiteral("cmd"), QStringLiteral("stats")}});
        // QJsonObject returns its keys sorted, which is why error stands before ok. Comparing the
        // full list also shows that no further key is added.
        QCOMPARE(reply.keys(), (QStringList{"error", "ok"}));
        QCOMPARE(reply.value(QStringLiteral("ok")), QJsonValue(false));
        const QString text = reply.value(QStringLiteral("error")).toString();
        // The bracket after the port opens the reason for the failure. Only the word "refused" is
        // looked for in it, so the rest of the wording may differ.
        QVERIFY2(text.startsWith(QStringLiteral("Could not connect to admin port 127.0.0.1:%1 (").arg(port)),
                 qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("refused")), qPrintable(text));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include after it is
// required because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestAdminChannel)
#include "tst_adminchannel.moc"
