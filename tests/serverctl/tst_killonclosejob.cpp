/*
 * Checks the exact order of the system calls KillOnCloseJob makes, without needing Windows.
 * FakeSystem supplies a table of functions that log each call as text and return numbered handles
 * or, when a flag is set, a failure. The tests build a job from that table, let it go out of scope
 * and compare the log. Because the handle numbers are part of the log, a swapped, forgotten or
 * doubly closed handle shows up as a difference.
 */
#include <QStringList>
#include <QtTest>

#include "serverctl/serverprocess_job.h"

namespace {

// Stands in for the Windows calls: hands out numbered handles and records every call in order.
struct FakeSystem {
    // The flags are looked at after the call has been logged, so a failing call still appears in
    // the list.
    bool jobCreationFails = false;
    bool openFails = false;
    bool assignFails = false;
    QStringList calls;
    // Starts at 1 because 0 would be a null pointer, which stands for failure here. Only
    // successful calls use up a number: the job gets 1, the first process 2, the second 3.
    quintptr nextHandle = 1;

    void *handle() { return reinterpret_cast<void *>(nextHandle++); }
    static QString name(void *handle) { return QString::number(reinterpret_cast<quintptr>(handle)); }

    KillOnCloseJob::SystemCalls table()
    {
        // The functions capture this, so the FakeSystem has to outlive every job built from the
        // table and must stay at the same address.
        KillOnCloseJob::SystemCalls table;
        table.createJob = [this]() -> void * {
            calls << QStringLiteral("create");
            return jobCreationFails ? nullptr : handle();
        };
        table.openProcess = [this](qint64 pid) -> void * {
            calls << QStringLiteral("open %1").arg(pid);
            return openFails ? nullptr : handle();
        };
        table.assign = [this](void *job, void *process) {
            // The text names the process first and the job second, the reverse of the parameter
            // order.
            calls << QStringLiteral("assign %1 to %2").arg(name(process), name(job));
            return !assignFails;
        };
        table.closeHandle = [this](void *handle) {
            calls << QStringLiteral("close %1").arg(name(handle));
        };
        return table;
    }
};

} // namespace

// The Windows job that ends the server with the host, with the system calls replaced: one job for
// every server process, each process handle closed at once, the job closed last.
class TestKillOnCloseJob : public QObject {
    Q_OBJECT

private slots:
    void jobHoldsEveryProcessUntilItCloses_data()
    {
        QTest::addColumn<bool>("jobCreationFails");
        QTest::addColumn<bool>("openFails");
        QTest::addColumn<bool>("assignFails");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("two servers in one job")
            << false << false << false
            << QStringList{"create",   "open 100",      "assign 2 to 1", "close 2",
                           "open 200", "assign 3 to 1", "close 3",       "close 1"};
        // With no job there is nothing to join, so neither process is even opened. The failure is
        // not remembered: the second add() tries to create the job again.
        QTest::newRow("no job: asked again at the next start, nothing to close")
            << true << false << false << QStringList{"create", "create"};
        // A failed open yields no handle, so nothing is assigned or closed for that process. The
        // job made by the first add() is used again by the second and closed at the end.
        QTest::newRow("process cannot be opened: the job stays")
            << false << true << false << QStringList{"create", "open 100", "open 200", "close 1"};
        QTest::newRow("joining fails: the process handle is still closed")
            << false << false << true << QStringList{"create",   "open 100",      "assign 2 to 1", "close 2",
                                                     "open 200", "assign 3 to 1", "close 3",       "close 1"};
    }

    void jobHoldsEveryProcessUntilItCloses()
    {
        QFETCH(bool, jobCreationFails);
        QFETCH(bool, openFails);
        QFETCH(bool, assignFails);
        FakeSystem system;
        system.jobCreationFails = jobCreationFails;
        system.openFails = openFails;
        system.assignFails = assignFails;
        {
            // The inner block ends the job's life before the log is compared, since its destructor
            // makes the last close call.
            KillOnCloseJob job(system.table());
            job.add(100);
            job.add(200);
        }
        QTEST(system.calls, "expected");
    }

    void unusedJobIsNeverCreated()
    {
        FakeSystem system;
        {
            // The job is created by the first add(), not by the constructor, so a host that starts
            // no server makes no system call, not even a close.
            KillOnCloseJob job(system.table());
        }
        QVERIFY(system.calls.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestKillOnCloseJob)
#include "tst_killonclosejob.moc"
