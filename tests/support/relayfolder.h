#pragma once

#include <QString>

namespace Fixtures {

// Copies the shipped relay server (its scripts and its package) into `root`/server. Returns the server
// folder. The benchmarks, which are built without the rest of the test support, use it as well.
QString copyRelayServer(const QString &root);

} // namespace Fixtures
