/*
 * Runs ServerProcess against temporary folders, where shell scripts play the Python interpreters
 * and a scripted server follows a short JSON step list. Tests of the interpreter and folder
 * searches fill the folders, point PATH or the search start at them and then call ServerProcess.
 * Tests of a running server write the step list as the settings file, start it, wait for output
 * that shows how far the script has come, and then stop or destroy the object. Results are read
 * from signals, the state of the process and files the script leaves behind.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "serverctl/serverprocess.h"
#include "support/fixtures.h"

using namespace Fixtures;

namespace {

// A name left out of PATH, and a good interpreter that lacks its execute permission.
const QString kAbsent;
// Marker compared in installInterpreter, not a fixture file name. It selects python311.sh written
// without execute permission, so the permission alone makes the candidate unusable.
const QString kNotExecutable = QStringLiteral("not executable");

// Puts a fixture interpreter from tests/fixtures/interpreters/ into dir under the given name.
void installInterpreter(const QString &dir, const QString &name, const QString &fixture)
{
    // Nothing is written for this marker, so a search of dir finds no file by that name.
    if (fixture == kAbsent)
        return;
    const bool executable = fixture != kNotExecutable;
    QFile source(fixturePath(QStringLiteral("interpreters/") +
                             (executable ? fixture : QStringLiteral("python311.sh"))));
    // When the fixture cannot be opened, QVERIFY2 returns from this helper alone. The calling test
    // is marked as failed but runs on without the interpreter in place.
    QVERIFY2(source.open(QIODevice::ReadOnly), qPrintable(source.fileName()));
    writeFile(dir + u'/' + name, source.readAll(), executable);
}

// Takes the first argument of each recorded emission in order of arrival, so that a test can
// compare whole lists of texts. It suits signals whose first argument is a string, such as error
// and logMessage.
QStringList messages(const QSignalSpy &spy)
{
    QStringList texts;
    for (const QList<QVariant> &arguments : spy)
        texts.append(arguments.at(0).toString());
    return texts;
}

} // namespace

class TestServerProcess : public QObject {
    Q_OBJECT

private slots:
    // Rows name the fixture installed as python, the one installed as python3, and the command
    // name the search must return. With two good candidates the answer is python, so the order of
    // preference is tested too; an empty expected name means that neither was accepted.
    void interpreterProbe_data()
    {
        QTest::addColumn<QString>("python");
        QTest::addColumn<QString>("python3");
        QTest::addColumn<QString>("expected");
        const QString good = QStringLiteral("python311.sh");
        const QString storeAlias = QStringLiteral("store_alias.sh");
        QTest::newRow("both good") << good << good << "python";
        QTest::newRow("only python3") << kAbsent << good << "python3";
        QTest::newRow("python hangs past the wait") << QStringLiteral("hangs.sh") << good << "python3";
        QTest::newRow("python cannot be run") << kNotExecutable << good << "python3";
        QTest::newRow("none") << kAbsent << kAbsent << "";
        QTest::newRow("python is the Store alias") << storeAlias << good << "python3";
        QTest::newRow("python is 2.7") << QStringLiteral("python27.sh") << good << "python3";
        QTest::newRow("python is 3.8") << QStringLiteral("python38.sh") << good << "python3";
        // The lower bound is inclusive: 3.9 is taken, while 3.8 in the row above is passed over.
        QTest::newRow("python is 3.9, the oldest that runs the server")
            << QStringLiteral("python39.sh") << good << "python";
        // A printed version is not enough. With exit code 1 the candidate is passed over although
        // 3.11 would be new enough.
        QTest::newRow("python reports 3.11 but exits with 1")
            << QStringLiteral("version_then_failure.sh") << good << "python3";
        QTest::newRow("python good, python3 the Store alias") << good << storeAlias << "python";
        QTest::newRow("both the Store alias") << storeAlias << storeAlias << "";
        QTest::newRow("python 2.7, python3 3.8")
            << QStringLiteral("python27.sh") << QStringLiteral("python38.sh") << "";
        QTest::newRow("Store alias, no python3") << storeAlias << kAbsent << "";
    }

    // The PATH used during the search is the temporary folder alone, so an interpreter installed
    // on the machine cannot be picked by accident and the answer depends on the two fixtures.
    void interpreterProbe()
    {
        QFETCH(QString, python);
        QFETCH(QString, python3);
        QTemporaryDir bin;
        installInterpreter(bin.path(), QStringLiteral("python"), python);
        installInterpreter(bin.path(), QStringLiteral("python3"), python3);
        ScopedEnv path("PATH", bin.path().toLocal8Bit());

        // Timing starts after the files are written, so it covers the search. One wait of 2 s
        // leaves 1.5 s to spare below the limit of 3.5 s; two such waits would exceed it.
        QElapsedTimer clock;
        clock.start();
        QTEST(ServerProcess::findPython(), "expected");
        // A hanging candidate costs its own 2 s wait and no more.
        QVERIFY(clock.elapsed() < 3500);
    }

    // Both candidates exist but neither is usable: one is the Store alias, the other Python 2.7.
    // The error must be the same as when no interpreter is there, and nothing may be launched.
    void unusableInterpretersMeanPythonNotFound()
    {
        QTemporaryDir bin;
        installInterpreter(bin.path(), QStringLiteral("python"), QStringLiteral("store_alias.sh"));
        installInterpreter(bin.path(), QStringLiteral("python3"), QStringLiteral("python27.sh"));
        QTemporaryDir root;
        // A server folder is present, so its absence cannot be the reason for the refusal.
        makeServerFolder(root.path(), QStringLiteral("scripted_server.py"));
        // The two scoped objects are declared before process and so destroyed after it, which
        // keeps the search start and PATH in place for the whole life of process.
        ScopedSearchStart search(root.path());
        ScopedEnv path("PATH", bin.path().toLocal8Bit());
        ServerProcess process;

        QSignalSpy errors(&process, &ServerProcess::error);
        QSignalSpy started(&process, &ServerProcess::started);
        process.start(root.filePath(QStringLiteral("settings.json")));
        // The spies are read as soon as start returns, without an event loop, so the refusal has
        // to be reported inside the call.
        QCOMPARE(messages(errors), QStringList{QStringLiteral(
                                       "Python not found. Please install Python 3.9+ and add it to PATH")});
        QCOMPARE(started.size(), 0);
        // No QProcess child may stay behind, neither from probing the two candidates nor from a
        // server launch.
        QCOMPARE(process.findChildren<QProcess *>().size(), 0);
    }

    // Rows give the log lines expected before the final error. A candidate that ran but was turned
    // down gets a line with its reason; the last two rows expect none.
    void passedOverInterpretersAreNamedBeforePythonNotFound_data()
    {
        QTest::addColumn<QString>("python");
        QTest::addColumn<QString>("python3");
        QTest::addColumn<QStringList>("logLines");
        const QString storeAlias = QStringLiteral("store_alias.sh");
        // The alias exits with 9009; a POSIX exit status keeps only its low byte, 49.
        QTest::newRow("the Store alias exits with an error")
            << storeAlias << kAbsent << QStringList{"[GUI] python exited with code 49: passed over"};
        QTest::newRow("a good version, then an error exit")
            << kAbsent << QStringLiteral("version_then_failure.sh")
            << QStringList{"[GUI] python3 exited with code 1: passed over"};
        QTest::newRow("no answer in time")
            << kAbsent << QStringLiteral("hangs.sh")
            << QStringList{"[GUI] python3 did not answer within 2.0 s: passed over"};
        QTest::newRow("Python 2") << QStringLiteral("python27.sh") << kAbsent
                                  << QStringList{
                                         "[GUI] python is Python 2.7.18, older than 3.9: passed over"};
        // Two candidates are turned down for different reasons, which shows that both get a line
        // and that python's comes first.
        QTest::newRow("Python 3.8, and the Store alias")
            << QStringLiteral("python38.sh") << storeAlias
            << QStringList{"[GUI] python is Python 3.8.10, older than 3.9: passed over",
                           "[GUI] python3 exited with code 49: passed over"};
        // Not being there, or not being runnable, is what "not found" already says.
        QTest::newRow("neither there") << kAbsent << kAbsent << QStringList{};
        QTest::newRow("python3 not runnable") << kAbsent << kNotExecutable << QStringList{};
    }

    // The whole record is compared, so an extra line, a missing line or an error sent before the
    // log lines fails the row.
    void passedOverInterpretersAreNamedBeforePythonNotFound()
    {
        QFETCH(QString, python);
        QFETCH(QString, python3);
        QFETCH(QStringList, logLines);
        QTemporaryDir bin;
        installInterpreter(bin.path(), QStringLiteral("python"), python);
        installInterpreter(bin.path(), QStringLiteral("python3"), python3);
        QTemporaryDir root;
        makeServerFolder(root.path(), QStringLiteral("scripted_server.py"));
        ScopedSearchStart search(root.path());
        ScopedEnv path("PATH", bin.path().toLocal8Bit());
        ServerProcess process;

        // One record of both signals, in the order the window receives them.
        QStringList reported;
        connect(&process, &ServerProcess::logMessage, this,
                [&reported](const QString &line) { reported << line; });
        // The prefix tells the two signals apart in the shared list; without it an error text sent
        // as a log line would look the same.
        connect(&process, &ServerProcess::error, this,
                [&reported](const QString &message) { reported << QStringLiteral("error: ") + message; });
        process.start(root.filePath(QStringLiteral("settings.json")));
        QCOMPARE(reported,
                 logLines +
                     QStringList{"error: Python not found. Please install Python 3.9+ and add it to PATH"});
    }

    // The search looks for a folder called server in the start folder and then in its parents, and
    // prefers one with both scripts over a nearer one with the entry script alone.
    void serverFolderSearch_data()
    {
        QTest::addColumn<QStringList>("complete");  // folders (relative to root) holding both scripts
        QTest::addColumn<QStringList>("entryOnly"); // folders holding only the entry script
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("expected"); // relative to root, empty for none

        QTest::newRow("complete folder beside the executable") << QStringList{"app"} << QStringList{} << "app"
                                                               << "app/server";
        // An entry-only folder cannot be returned as soon as it is met: a/b/app/server is nearer,
        // but the complete a/server two levels up wins.
        QTest::newRow("complete beats a nearer entry-only folder")
            << QStringList{"a"} << QStringList{"a/b/app"} << "a/b/app"
            << "a/server";
        QTest::newRow("nearest complete folder wins") << QStringList{"a", "a/b"} << QStringList{} << "a/b/app"
                                                      << "a/b/server";
        QTest::newRow("entry-only folder when there is no complete one")
            << QStringList{} << QStringList{"a", "a/b"} << "a/b/app"
            << "a/b/server";
        // Counting up from app, l7 is the first ancestor and l1 the seventh, so eight folders are
        // searched together with the start itself.
        QTest::newRow("seventh ancestor is searched")
            << QStringList{"l1"} << QStringList{} << "l1/l2/l3/l4/l5/l6/l7/app"
            << "l1/server";
        // Same depth, but the scripts are one level higher, in the root. That is the eighth
        // ancestor, beyond the reach of the search.
        QTest::newRow("eighth ancestor is not searched")
            << QStringList{"."} << QStringList{} << "l1/l2/l3/l4/l5/l6/l7/app"
            << "";
        QTest::newRow("nothing anywhere") << QStringList{} << QStringList{} << "x/app"
                                          << "";
    }

    void serverFolderSearch()
    {
        QFETCH(QStringList, complete);
        QFETCH(QStringList, entryOnly);
        QFETCH(QString, start);
        QFETCH(QString, expected);
        QTemporaryDir root;
        const QDir rootDir(root.path());
        for (const QString &folder : complete)
            makeServerFolder(rootDir.absoluteFilePath(folder), QStringLiteral("scripted_server.py"));
        for (const QString &folder : entryOnly)
            makeServerFolder(rootDir.absoluteFilePath(folder), QStringLiteral("scripted_server.py"), true);
        // A row such as x/app with no server folder creates nothing above, so the start folder has
        // to be made here.
        QDir().mkpath(rootDir.absoluteFilePath(start));

        ScopedSearchStart search(rootDir.absoluteFilePath(start));
        const QString found = ServerProcess::findServerDirectory();
        // An empty expected name needs its own branch, because absoluteFilePath would turn it into
        // the root folder instead of an empty result.
        QCOMPARE(found, expected.isEmpty() ? QString() : QDir::cleanPath(rootDir.absoluteFilePath(expected)));
    }

    // Ports outside 1 to 65535 are replaced by 7779, not moved to the nearest limit: 65536 becomes
    // 7779 and not 65535. The limits themselves are kept.
    void adminPortIsKeptInRange_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("stored");
        QTest::newRow("zero") << 0 << 7779;
        QTest::newRow("negative") << -1 << 7779;
        QTest::newRow("above range") << 65536 << 7779;
        QTest::newRow("lowest") << 1 << 1;
        QTest::newRow("highest") << 65535 << 65535;
    }

    void adminPortIsKeptInRange()
    {
        QFETCH(int, port);
        ServerProcess process;
        process.setAdminPort(port);
        QTEST(process.currentAdminPort(), "stored");
    }

    void startRefusals_data()
    {
        QTest::addColumn<bool>("withPython");
        QTest::addColumn<bool>("withServer");
        QTest::addColumn<QString>("message");
        QTest::newRow("no interpreter")
            << false << true << "Python not found. Please install Python 3.9+ and add it to PATH";
        QTest::newRow("no server folder") << true << false << "Server directory not found";
    }

    void startRefusals()
    {
        QFETCH(bool, withPython);
        QFETCH(bool, withServer);
        QTemporaryDir root;
        QTemporaryDir bin;
        // With Python wanted, the machine's own PATH is kept, so that row needs a usable
        // interpreter there; otherwise an empty folder takes its place.
        const QByteArray path = withPython ? qgetenv("PATH") : bin.path().toLocal8Bit();
        if (withServer)
            makeServerFolder(root.path(), QStringLiteral("scripted_server.py"));
        ScopedSearchStart search(root.path());
        ScopedEnv env("PATH", path);

        ServerProcess process;
        QSignalSpy errors(&process, &ServerProcess::error);
        QSignalSpy started(&process, &ServerProcess::started);
        process.start(root.filePath(QStringLiteral("settings.json")));
        QFETCH(QString, message);
        QCOMPARE(messages(errors), QStringList{message});
        // The wait runs the event loop for 300 ms and returns false when no started signal comes,
        // so a launch begun by mistake would have time to show.
        QVERIFY(!started.wait(300));
    }

    // Takes one object through start, a refused second start, stop and a fresh start. The spies
    // live through both runs, so their counts add up over the whole test.
    void startsAndStopsARealProcess()
    {
        QTemporaryDir root;
        makeServerFolder(root.path(), QStringLiteral("scripted_server.py"));
        ScopedSearchStart search(root.path());
        const QString config = root.filePath(QStringLiteral("settings.json"));
        writeScriptedConfig(config, QJsonArray{QJsonArray{"out", "up\n"}, QJsonArray{"wait"}});

        ServerProcess process;
        QSignalSpy started(&process, &ServerProcess::started);
        QSignalSpy stopped(&process, &ServerProcess::stopped);
        QSignalSpy logs(&process, &ServerProcess::logMessage);
        QSignalSpy errors(&process, &ServerProcess::error);
        process.start(config);
        // The wait counts signals that arrive after it is called, so this also requires that
        // started comes from the event loop and not from within start.
        QVERIFY(started.wait(kProcessWaitMs));
        QTRY_COMPARE_WITH_TIMEOUT(messages(logs), QStringList{"up"}, kProcessWaitMs);

        process.start(config);
        QCOMPARE(messages(errors), QStringList{"Server is already running"});

        process.stop();
        // stop blocks until the process has ended: stopped and the exit line are there as soon as
        // it returns.
        QCOMPARE(stopped.size(), 1);
        QCOMPARE(messages(logs).last(), QStringLiteral("Server exited with code 0"));
        // The one error is still the refused start, so a requested stop is not reported as a
        // crash.
        QCOMPARE(errors.size(), 1);

        // A second run replaces the finished process object instead of piling them up.
        process.start(config);
        QVERIFY(started.wait(kProcessWaitMs));
        QTRY_COMPARE_WITH_TIMEOUT(messages(logs).count(QStringLiteral("up")), 2, kProcessWaitMs);
        process.stop();
        QCOMPARE(messages(logs).last(), QStringLiteral("Server exited with code 0"));
        // Retried because the old object may be removed from the event loop, after start has
        // already made the new one.
        QTRY_COMPARE(process.findChildren<QProcess *>().size(), 1);
    }

    // A stop that falls between start and the started signal must do nothing: no terminate
    // request, no stopped, no error. The server comes up and can be stopped normally afterwards.
    void stopWhileStartingSendsNoSignal()
    {
        QTemporaryDir root;
        makeServerFolder(root.path(), QStringLiteral("scripted_server.py"));
        ScopedSearchStart search(root.path());
        const QString config = root.filePath(QStringLiteral("settings.json"));
        const QString note = root.filePath(QStringLiteral("terminated"));
        // The term_note step makes the script write the note file when a terminate request reaches
        // it. It stands before the ready output, so ready means that the step has been handled.
        writeScriptedConfig(config, QJsonArray{QJsonArray{"term_note", note}, QJsonArray{"out", "ready\n"},
                                               QJsonArray{"wait"}});

        ServerProcess process;
        QSignalSpy started(&process, &ServerProcess::started);
        QSignalSpy stopped(&process, &ServerProcess::stopped);
        QSignalSpy errors(&process, &ServerProcess::error);
        QSignalSpy logs(&process, &ServerProcess::logMessage);
        process.start(config);
        // The event loop has not run since start, so the child is still in Starting. This check
        // makes sure that stop really meets that state.
        QCOMPARE(process.findChild<QProcess *>()->state(), QProcess::Starting);
        process.stop();
        QCOMPARE(stopped.size(), 0);
        QCOMPARE(errors.size(), 0);

        // Nothing reached the process: it goes on to run and says so.
        QTRY_VERIFY_WITH_TIMEOUT(messages(logs).contains(QStringLiteral("ready")), kProcessWaitMs);
        QCOMPARE(started.size(), 1);
        QVERIFY(!QFile::exists(note));
        process.stop();
        QCOMPARE(stopped.size(), 1);
        // The note appears after the second stop, which proves that the check for its absence
        // above could have noticed a request.
        QCOMPARE(readFile(note), QByteArray("terminated"));
    }

    void destructionEndsTheServer_data()
    {
        QTest::addColumn<QJsonArray>("script");
        QTest::addColumn<bool>("terminated"); // ended by the terminate request, not killed
        QTest::newRow("ends at terminate")
            << QJsonArray{QJsonArray{"out", "ready\n"}, QJsonArray{"wait"}} << true;
        QTest::newRow("ignores terminate, killed")
            << QJsonArray{QJsonArray{"ignore_term"}, QJsonArray{"out", "ready\n"}, QJsonArray{"wait"}}
            << false;
    }

    void destructionEndsTheServer()
    {
        QFETCH(QJsonArray, script);
        QFETCH(bool, terminated);
        QTemporaryDir root;
        makeServerFolder(root.path(), QStringLiteral("scripted_server.py"));
        ScopedSearchStart search(root.path());
        const QString config = root.filePath(QStringLiteral("settings.json"));
        const QString note = root.filePath(QStringLiteral("terminated"));
        // Put in front of the row's own steps. In the second row ignore_term follows it, and no
        // note may be written there.
        script.prepend(QJsonArray{"term_note", note});
        writeScriptedConfig(config, script);

        auto process = std::make_unique<ServerProcess>();
        QSignalSpy logs(process.get(), &ServerProcess::logMessage);
        process->start(config);
        QTRY_VERIFY_WITH_TIMEOUT(messages(logs).contains(QStringLiteral("ready")), kProcessWaitMs);
        // The id is read while the QProcess exists, since the child is gone together with its
        // parent after reset.
        const qint64 pid = process->findChild<QProcess *>()->processId();
        QVERIFY(pid > 0);
        QVERIFY(!processGone(pid));

        QElapsedTimer clock;
        clock.start();
        process.reset();
        // Checked without waiting: the destructor itself has to stay until the process has ended.
        QVERIFY(processGone(pid));
        QCOMPARE(QFile::exists(note), terminated);
        if (!terminated)
            QVERIFY(clock.elapsed() >= 2900); // the terminate request had its 3 s first
    }

    void stopBeforeStartDoesNothing()
    {
        ServerProcess process;
        QSignalSpy stopped(&process, &ServerProcess::stopped);
        QSignalSpy errors(&process, &ServerProcess::error);
        process.stop();
        QCOMPARE(stopped.size(), 0);
        QCOMPARE(errors.size(), 0);
    }

    // These are paths that a command put together as one text could split, expand or misread as an
    // option.
    void settingsPathIsOneArgumentAsItStands_data()
    {
        QTest::addColumn<QString>("relativePath");
        QTest::newRow("spaces") << "my settings/kestrava server.json";
        // No shell ever sees the path: none of this may be interpreted.
        QTest::newRow("shell syntax") << "a;b/$(touch pwned) `touch pwned2` 'q\"|&>x*.json";
        QTest::newRow("leading dash") << "-c/--config.json";
    }

    void settingsPathIsOneArgumentAsItStands()
    {
        QFETCH(QString, relativePath);
        QTemporaryDir root;
        makeServerFolder(root.path(), QStringLiteral("scripted_server.py"));
        ScopedSearchStart search(root.path());
        const QString config = root.filePath(relativePath);
        // The argv step prints the script's arguments as a JSON array and exit ends it, so stopped
        // arrives with no call to stop.
        writeScriptedConfig(config, QJsonArray{QJsonArray{"argv"}, QJsonArray{"exit", 0}});

        ServerProcess process;
        QSignalSpy logs(&process, &ServerProcess::logMessage);
        QSignalSpy stopped(&process, &ServerProcess::stopped);
        process.start(config);
        QVERIFY(stopped.wait(kProcessWaitMs));
        // Reading the first log line as JSON keeps the borders between arguments exact, which a
        // comparison of joined text would not.
        const QJsonArray arguments = QJsonDocument::fromJson(logs.at(0).at(0).toString().toUtf8()).array();
        // The extra parentheses keep the commas inside the braces from being read as separate
        // arguments of the macro.
        QCOMPARE(arguments, (QJsonArray{"serve", "--config", config}));
        const QString serverDir = root.filePath(QStringLiteral("server"));
        QVERIFY(!QFile::exists(serverDir + QStringLiteral("/pwned")));
        QVERIFY(!QFile::exists(serverDir + QStringLiteral("/pwned2")));
    }

    // Covers the second stage of stop: the terminate request is ignored, the wait of about 3 s
    // runs out, and the process is killed within the same call.
    void processIgnoringTerminateIsKilled()
    {
        QTemporaryDir root;
        makeServerFolder(root.path(), QStringLiteral("scripted_server.py"));
        ScopedSearchStart search(root.path());
        const QString config = root.filePath(QStringLiteral("settings.json"));
        writeScriptedConfig(
            config, QJsonArray{QJsonArray{"ignore_term"}, QJsonArray{"out", "ready\n"}, QJsonArray{"wait"}});

        ServerProcess process;
        QSignalSpy logs(&process, &ServerProcess::logMessage);
        QSignalSpy stopped(&process, &ServerProcess::stopped);
        QSignalSpy errors(&process, &ServerProcess::error);
        process.start(config);
        // The ready line comes after ignore_term in the script. A stop sent sooner could still end
        // the process at once, and the kill would not be tested.
        QTRY_COMPARE_WITH_TIMEOUT(messages(logs), QStringList{"ready"}, kProcessWaitMs);

        QElapsedTimer clock;
        clock.start();
        process.stop();
        // The bound is 100 ms below the 3 s wait, as tolerance for the timers.
        QVERIFY(clock.elapsed() >= 2900);
        QCOMPARE(stopped.size(), 1);
        // A killed process counts as crashed and has no exit code to log. Further error texts are
        // accepted, as the check is for one among them.
        QVERIFY(messages(errors).contains(QStringLiteral("Server process crashed")));
        QVERIFY(!messages(logs).join(u'\n').contains(QStringLiteral("Server exited with code")));
    }
};

// No widgets are used, so a QCoreApplication is enough; its event loop delivers the process
// signals the waits depend on.
QTEST_GUILESS_MAIN(TestServerProcess)
#include "tst_serverprocess.moc"
