#pragma once

#include <QLatin1String>
#include <QString>

#include "contract/relaycontract.h"

// The settings file's name; the window looks for it in the server folder.
inline constexpr QLatin1String kServerConfigFileName = RelayContract::kSettingsFileName;

// The relay server's settings as stored in kestrava-server.json. A plain record: it enforces
// nothing, so a record read from a file may hold values the settings dialog would refuse. A default
// record holds the defaults that every part of the host uses, the relay's own.
struct ServerConfig {
    QString host = RelayContract::kHostDefault;
    int port = RelayContract::kPortDefault;
    int admin_port = RelayContract::kAdminPortDefault;
    QString server_name = RelayContract::kServerNameDefault;
    QString server_description = RelayContract::kServerDescriptionDefault;
    int max_players = RelayContract::kMaxPlayersDefault;
    QString log_verbosity = RelayContract::kLogVerbosityDefault;
};

// The limits of a valid record. The record itself enforces none of them: the settings dialog
// checks them before it writes, and the admin channel falls back to the default admin port.
// The game port and the admin port share one range.
static_assert(RelayContract::kPortMin == RelayContract::kAdminPortMin &&
              RelayContract::kPortMax == RelayContract::kAdminPortMax);
inline constexpr int kMinPort = RelayContract::kPortMin;
inline constexpr int kMaxPort = RelayContract::kPortMax;
inline constexpr int kMaxServerNameLength = RelayContract::kServerNameMaxLength;
inline constexpr int kMaxDescriptionLength = RelayContract::kServerDescriptionMaxLength;
inline constexpr int kMinPlayers = RelayContract::kMaxPlayersMin;
// Validation sets no upper bound on the player count: this one is the settings dialog's field's,
// and the most the relay accepts.
inline constexpr int kMaxPlayers = RelayContract::kMaxPlayersMax;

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
