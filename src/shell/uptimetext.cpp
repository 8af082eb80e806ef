#include "shell/uptimetext.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// An uptime beyond the int range of seconds (some 68 years) shows as the largest one that fits,
// so the conversions below stay defined whatever a server reports.
double clampedSeconds(double value)
{
    if (std::isnan(value))
        return 0;
    return std::clamp(value, double(std::numeric_limits<int>::min()),
                      double(std::numeric_limits<int>::max()));
}

} // namespace

QString uptimeText(double reported)
{
    const double seconds = clampedSeconds(reported);
    const int whole = int(seconds);
    if (seconds < 60.0)
        return QStringLiteral("Uptime: %1s").arg(whole);
    if (seconds < 3600.0)
        return QStringLiteral("Uptime: %1m %2s").arg(int(seconds / 60.0)).arg(whole % 60);
    return QStringLiteral("Uptime: %1h %2m").arg(int(seconds / 3600.0)).arg(whole % 3600 / 60);
}
