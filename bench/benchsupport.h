#pragma once

#include <QList>
#include <QString>

#include <functional>

namespace Bench {

// Resident memory of this process in bytes.
qint64 residentBytes();

// The peak of resident memory (VmHWM) is set back to the resident memory of now (Linux: through
// /proc/self/clear_refs); false where that cannot be done.
bool resetPeakResident();

// The peak of resident memory since the process started or since the last resetPeakResident().
qint64 peakResidentBytes();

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
