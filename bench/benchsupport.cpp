#include "benchsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>

#include <malloc.h>
#include <unistd.h>

namespace Bench {

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

bool resetPeakResident()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return 0;
}

qint64 heapBytesInUse()
{
    return qint64(mallinfo2().uordblks);
}

double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    return values.size() % 2 ? values.at(middle) : (values.at(middle - 1) + values.at(middle)) / 2;
}

QList<double> timeRuns(int runs, const std::function<void()> &body)
{
    QList<double> durations;
    QElapsedTimer clock;
    for (int i = 0; i < runs; ++i) {
        clock.start();
        body();
        durations << clock.nsecsElapsed() / 1e6;
    }
    return durations;
}

QString makeServerTree(const QString &root, const QString &script)
{
    const QString server = root + QStringLiteral("/server");
    QDir().mkpath(server);
    QFile::copy(QStringLiteral(KESTRAVA_BENCH_DIR "/") + script,
                server + QStringLiteral("/consumer_server_cli.py"));
    QFile admin(server + QStringLiteral("/admin_server.py"));
    admin.open(QIODevice::WriteOnly);
    return root;
}

} // namespace Bench
