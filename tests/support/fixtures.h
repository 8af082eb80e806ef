#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

#include "support/relayfolder.h"

class ServerProcess;

// Test fixtures: folder trees, fixture interpreters and server scripts, ports.
namespace Fixtures {

// How long a test waits for a real process to start, say something or end. The wait ends as soon
// as it happens; the bound only has to hold on a loaded two-core machine, so it is generous.
constexpr int kProcessWaitMs = 30000;

// The path of a file under tests/fixtures.
QString fixturePath(const QString &name);

// The bytes of the file at `path` (empty when it cannot be read).
QByteArray readFile(const QString &path);

// Writes `content` to `path` (creating folders); with `executable` the file gets exec bits.
void writeFile(const QString &path, const QByteArray &content, bool executable = false);

// Lays out `root`/server with the fixture script `script` as consumer_server_cli.py and, unless
// `entryOnly`, an admin_server.py beside it. Returns the server folder.
QString makeServerFolder(const QString &root, const QString &script, bool entryOnly = false);

// Writes a settings file for scripted_server.py: the default settings with `adminPort`, plus the
// steps the fixture is to perform.
void writeScriptedConfig(const QString &path, const QJsonArray &script, int adminPort = 7779);

// The bytes of the settings file written for the default settings.
QByteArray defaultSettingsFile();

// A settings document of exactly `length` bytes (none for 0) whose server name is `mark` repeated.
QByteArray settingsOfLength(qsizetype length, char mark);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
quint16 unusedPort();

// A UDP port on 127.0.0.1 that nothing was bound to a moment ago.
quint16 unusedUdpPort();

// True once no process with this id exists any more (POSIX). A finished child of the test (an
// orphaned server becomes one where the test is a subreaper) is reaped here rather than lingering
// as a zombie.
bool processGone(qint64 pid);

// Sets an environment variable for the lifetime of the object, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const QByteArray &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name;
    QByteArray oldValue;
    bool hadValue;
};

// Makes ServerProcess search for its server folder from `startDir` while the object lives.
class ScopedSearchStart {
public:
    explicit ScopedSearchStart(const QString &startDir);
    ~ScopedSearchStart();
    ScopedSearchStart(const ScopedSearchStart &) = delete;
    ScopedSearchStart &operator=(const ScopedSearchStart &) = delete;
};

// A ServerProcess whose server (the scripted fixture, waiting) has started and said "ready", so
// that polls and commands are sent; stopped when the object goes. Tests check isRunning() first.
class RunningServerProcess {
public:
    RunningServerProcess();
    ~RunningServerProcess();
    ServerProcess &process() { return *controller; }
    bool isRunning() const { return started; }

private:
    QTemporaryDir root;
    std::unique_ptr<ServerProcess> controller;
    bool started = false;
};

} // namespace Fixtures
