#pragma once

#include <QList>
#include <QString>

#include <functional>

namespace Bench {

// Resident memory of this process in bytes.
qint64 residentBytes();

// Bytes the C heap has handed out and not had back (glibc).
qint64 heapBytesInUse();

// Median of the values (sorted in place).
double median(QList<double> values);

// Runs `body` `runs` times and returns the duration of each run in milliseconds.
QList<double> timeRuns(int runs, const std::function<void()> &body);

// A folder tree <temp>/server with `script` (from bench/) as the server's entry script; the
// returned path is the search start for ServerProcess.
QString makeServerTree(const QString &root, const QString &script);

} // namespace Bench
