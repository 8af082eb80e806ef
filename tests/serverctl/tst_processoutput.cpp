/*
 * Checks what ServerProcess reports about the server it launches: its output, its exit and a
 * failed start. A scripted server plays back steps such as printing, sleeping, exiting or raising
 * a signal, read from a settings file written for the test. run() plays one script and records the
 * signals in order of arrival, so each row states the full sequence from start to end. Two further
 * tests start the same object twice and remove the interpreter just before the launch.
 */
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include "serverctl/serverprocess.h"
#include "support/fixtures.h"

using namespace Fixtures;

// What a scripted server run produced, in the order the signals came.
struct RunTrace {
    // One list for all signals, because the order between different signals is part of what is
    // checked; separate spies would lose it.
    QStringList events; // "started", "stopped", "log:TEXT", "error:TEXT"
};

class TestProcessOutput : public QObject {
    Q_OBJECT

    RunTrace run(const QJsonArray &script)
    {
        // This method is not among the slots, so Qt Test does not run it as a test of its own. The
        // folder and the search start are set up before the ServerProcess is created, and the
        // script is written before start().
        QTemporaryDir root;
        makeServerFolder(root.path(), QStringLiteral("scripted_server.py"));
        ScopedSearchStart search(root.path());
        const QString config = root.filePath(QStringLiteral("settings.json"));
        writeScriptedConfig(config, script);

        // Declared before the process and so destroyed after it: the connected functions write
        // into it by reference.
        RunTrace trace;
        ServerProcess process;
        connect(&process, &ServerProcess::started, this, [&] { trace.events << QStringLiteral("started"); });
        connect(&process, &ServerProcess::stopped, this, [&] { trace.events << QStringLiteral("stopped"); });
        connect(&process, &ServerProcess::logMessage, this,
                [&](const QString &text) { trace.events << QStringLiteral("log:") + text; });
        connect(&process, &ServerProcess::error, this,
                [&](const QString &text) { trace.events << QStringLiteral("error:") + text; });
        QSignalSpy stopped(&process, &ServerProcess::stopped);
        process.start(config);
        // wait() returns once the handler that sent stopped has finished, so a message sent right
        // after stopped is still recorded. If the server hangs, it is stopped and the incomplete
        // trace fails the comparison.
        if (!stopped.wait(kProcessWaitMs))
            process.stop();
        return trace;
    }

private slots:
    void outputAndExitReports_data()
    {
        QTest::addColumn<QJsonArray>("script");
        QTest::addColumn<QStringList>("events");

        // The pause makes the host read "a\nb" and "c\n" separately, so "b" has to wait for its
        // ending. The message with the exit code comes after stopped.
        QTest::newRow("chunked line and exit code 0")
            << QJsonArray{QJsonArray{"out", "a\nb"}, QJsonArray{"sleep", 0.3}, QJsonArray{"out", "c\n"},
                          QJsonArray{"exit", 0}}
            << QStringList{"started", "log:a", "log:bc", "stopped", "log:Server exited with code 0"};
        QTest::newRow("exit code 3") << QJsonArray{QJsonArray{"exit", 3}}
                                     << QStringList{"started", "stopped", "log:Server exited with code 3"};
        // Of the blank lines, the two bare line feeds give nothing, while the CR LF gives one
        // empty message.
        QTest::newRow("CR LF and blank lines")
            << QJsonArray{QJsonArray{"out", "  hello  \r\n\n\n\r\n"}, QJsonArray{"exit", 0}}
            << QStringList{"started", "log:hello", "log:", "stopped", "log:Server exited with code 0"};
        // Unlike standard output, this text is neither split into lines nor trimmed: both line
        // feeds stay in the message behind the prefix.
        QTest::newRow("standard error passed through in one message")
            << QJsonArray{QJsonArray{"err", "x\ny\n"}, QJsonArray{"exit", 0}}
            << QStringList{"started", "log:[STDERR] x\ny\n", "stopped", "log:Server exited with code 0"};
        // The unfinished line is given out before stopped, so a listener has all output by the
        // time it hears of the end.
        QTest::newRow("last line without a line feed shown at exit")
            << QJsonArray{QJsonArray{"out", "first\nlast words"}, QJsonArray{"exit", 0}}
            << QStringList{"started", "log:first", "log:last words", "stopped",
                           "log:Server exited with code 0"};
        // The same error is expected twice, once before stopped and once after it, where a normal
        // exit would name its code.
        QTest::newRow("killed by a signal is a crash")
            << QJsonArray{QJsonArray{"out", "going\n"}, QJsonArray{"signal", SIGKILL}}
            << QStringList{"started", "log:going", "error:Server process crashed", "stopped",
                           "error:Server process crashed"};
    }

    void outputAndExitReports()
    {
        QFETCH(QJsonArray, script);
        QTEST(run(script).events, "events");
    }

    void nextRunStartsWithAnEmptyBuffer()
    {
        QTemporaryDir root;
        makeServerFolder(root.path(), QStringLiteral("scripted_server.py"));
        ScopedSearchStart search(root.path());
        const QString config = root.filePath(QStringLiteral("settings.json"));
        writeScriptedConfig(config, QJsonArray{QJsonArray{"out", "half"}, QJsonArray{"exit", 0}});

        // One object serves both runs, and the spies collect across them, so text left over from
        // the first run would show up in the second.
        ServerProcess process;
        QSignalSpy logs(&process, &ServerProcess::logMessage);
        QSignalSpy stopped(&process, &ServerProcess::stopped);
        process.start(config);
        QVERIFY(stopped.wait(kProcessWaitMs));
        writeScriptedConfig(config, QJsonArray{QJsonArray{"out", "whole\n"}, QJsonArray{"exit", 0}});
        process.start(config);
        QVERIFY(stopped.wait(kProcessWaitMs));

        QStringList texts;
        for (const auto &arguments : logs)
            texts << arguments.at(0).toString();
        // "half" appears once, at the end of the run that printed it. If the buffer survived, the
        // third entry would be "halfwhole".
        QCOMPARE(texts,
                 (QStringList{"half", "Server exited with code 0", "whole", "Server exited with code 0"}));
    }

    void launchFailureIsReported()
    {
        QTemporaryDir root;
        QTemporaryDir bin;
        makeServerFolder(root.path(), QStringLiteral("scripted_server.py"));
        // An interpreter that answers the probe but cannot be launched for the server itself.
        writeFile(bin.filePath(QStringLiteral("python")), "#!/bin/sh\necho Python 3.11.0\n", true);
        ScopedSearchStart search(root.path());
        ScopedEnv path("PATH", bin.path().toLocal8Bit());
        ServerProcess process;
        QFile::remove(bin.filePath(QStringLiteral("python")));

        QSignalSpy errors(&process, &ServerProcess::error);
        QSignalSpy started(&process, &ServerProcess::started);
        process.start(root.filePath(QStringLiteral("settings.json")));
        // Waits with a time limit, since the failure may be reported only after start() has
        // returned.
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, kProcessWaitMs);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Failed to start Python process"));
        // A launch that failed must not be announced as started as well.
        QCOMPARE(started.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestProcessOutput)
#include "tst_processoutput.moc"
