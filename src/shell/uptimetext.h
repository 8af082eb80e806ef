#pragma once

#include <QString>

// The statistics strip's uptime text for `seconds` of uptime.
QString uptimeText(double seconds);
