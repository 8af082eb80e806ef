#pragma once

#include <QLatin1String>
#include <QString>

// The settings file's name; the window looks for it in the server folder.
inline constexpr QLatin1String kServerConfigFileName("kestrava-server.json");

// The relay server's settings as stored in kestrava-server.json. A plain record: it enforces
// nothing, so a record read from a file may hold values the settings dialog would refuse. A default
// record holds the defaults that every part of the host uses.
struct ServerConfig {
    QString host = QStringLiteral("0.0.0.0");
    int port = 7777;
    int admin_port = 7779;
    QString server_name = QStringLiteral("Kestrava Online Server");
    QString server_description;
    int max_players = 16;
    QString log_verbosity = QStringLiteral("info");
};

// The limits of a valid record. The record itself enforces none of them: the settings dialog
// checks them before it writes, and the admin channel falls back to the default admin port.
inline constexpr int kMinPort = 1;
inline constexpr int kMaxPort = 65535;
inline constexpr int kMaxServerNameLength = 64;
inline constexpr int kMaxDescriptionLength = 256;
inline constexpr int kMinPlayers = 1;
// Validation sets no upper bound on the player count: this one is the settings dialog's field's.
inline constexpr int kMaxPlayers = 128;

inline constexpr bool isValidPort(int port)
{
    return port >= kMinPort && port <= kMaxPort;
}

// Checks a record against the limits above (texts already trimmed). Only the first failed check
// is reported, through `errorMessage` when that is not null.
bool validateServerConfig(const ServerConfig &config, QString *errorMessage);

// Reads the settings file at `path` into `*config`. On failure returns false, leaves `*config`
// untouched and stores a message in `*errorMessage` when that is not null.
bool loadServerConfig(const QString &path, ServerConfig *config, QString *errorMessage = nullptr);

// Reads a settings document from `bytes`, as loadServerConfig does with a file's content.
bool parseServerConfig(const QByteArray &bytes, ServerConfig *config, QString *errorMessage = nullptr);

// Writes `config` to `path`, creating missing directories. The old file is replaced only once
// every byte of the new one has been written.
bool saveServerConfig(const QString &path, const ServerConfig &config, QString *errorMessage = nullptr);

// The file's bytes for `config`, exactly as saveServerConfig writes them.
QByteArray serializeServerConfig(const ServerConfig &config);
