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
