#include "shell/uptimetext.h"

#include <cmath>
#include <limits>

namespace {

// Truncation toward zero, saturated at the int range: a server that reports an absurd uptime
// (or NaN) must not make the conversion undefined.
int truncatedInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(value);
}

} // namespace

QString uptimeText(double seconds)
{
    const int whole = truncatedInt(seconds);
    if (seconds < 60.0)
        return QStringLiteral("Uptime: %1s").arg(whole);
    if (seconds < 3600.0)
        return QStringLiteral("Uptime: %1m %2s").arg(truncatedInt(seconds / 60.0)).arg(whole % 60);
    return QStringLiteral("Uptime: %1h %2m").arg(truncatedInt(seconds / 3600.0)).arg(whole % 3600 / 60);
}
