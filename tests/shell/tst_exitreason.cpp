/*
 * Checks, row by row, how the reason for a server's stop is picked out of one console message,
 * then how that reason is worded for display.
 */
#include <QtTest>

#include "shell/exitreason.h"

// Which line of the server's console says why it stopped.
class TestExitReason : public QObject {
    Q_OBJECT

private slots:
    void errorLineOf_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("line");
        QTest::newRow("the relay's error line")
            << "[STDERR] ERROR Cannot listen for players on UDP 0.0.0.0:7777: Address already in use.\n"
            << "Cannot listen for players on UDP 0.0.0.0:7777: Address already in use.";
        QTest::newRow("a critical line") << "[STDERR] CRITICAL out of memory"
                                         << "out of memory";
        // The tag stands once, before the whole chunk, so later lines come without it; the blank
        // lines at the end are skipped.
        QTest::newRow("the last of several lines") << "[STDERR] ERROR first\nERROR second\n\n"
                                                   << "second";
        // The exception line has no level word to strip, so it is kept whole, type name included.
        QTest::newRow("a traceback's last line")
            << "[STDERR] Traceback (most recent call last):\n  File \"x.py\", line 1\nOSError: [Errno 98] "
               "Address in use\n"
            << "OSError: [Errno 98] Address in use";
        QTest::newRow("a module's exception") << "[STDERR] json.decoder.JSONDecodeError: Expecting value"
                                              << "json.decoder.JSONDecodeError: Expecting value";
        // The last line decides: the warning hides the earlier error instead of falling back to
        // "old".
        QTest::newRow("a warning is no reason") << "[STDERR] ERROR old\nWARNING slow disk"
                                                << "";
        QTest::newRow("standard output is not asked") << "ERROR printed on standard output"
                                                      << "";
        QTest::newRow("undecodable bytes") << QStringLiteral("[STDERR] \uFFFD\uFFFD") << "";
        // Ends on an indented frame line, which names no exception, so the result is empty.
        QTest::newRow("a traceback's middle") << "[STDERR]   File \"x.py\", line 3, in <module>\n"
                                              << "";
        QTest::newRow("nothing") << "[STDERR] \n"
                                 << "";
    }

    void errorLineOf()
    {
        QFETCH(QString, message);
        // The leading :: is needed because this slot hides the free function of the same name.
        QTEST(::errorLineOf(message), "line");
    }

    void stoppedText()
    {
        // An empty reason also drops the colon.
        QCOMPARE(::stoppedText(QString()), QStringLiteral("Server stopped"));
        QCOMPARE(::stoppedText(QStringLiteral("Cannot listen")),
                 QStringLiteral("Server stopped: Cannot listen"));
    }
};

QTEST_MAIN(TestExitReason)
#include "tst_exitreason.moc"
