#include "settings/serverconfig.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLoggingCategory>

#include "settings/safesave.h"

namespace {

Q_LOGGING_CATEGORY(settingsLog, "kestrava.settings")

using RelayContract::kAdminPortKey;
using RelayContract::kHostKey;
using RelayContract::kLogVerbosityKey;
using RelayContract::kMaxPlayersKey;
using RelayContract::kPortKey;
using RelayContract::kServerNameKey;
const QLatin1String kDescriptionKey = RelayContract::kServerDescriptionKey;

void setError(QString *errorMessage, const QString &text)
{
    if (errorMessage)
        *errorMessage = text;
}

ServerConfig configFromObject(const QJsonObject &object)
{
    // Every key falls back to its own default, whatever the caller's record held before.
    const ServerConfig defaults;
    ServerConfig config;
    config.host = object.value(kHostKey).toString(defaults.host);
    config.port = object.value(kPortKey).toInt(defaults.port);
    config.admin_port = object.value(kAdminPortKey).toInt(defaults.admin_port);
    config.server_name = object.value(kServerNameKey).toString(defaults.server_name);
    config.server_description = object.value(kDescriptionKey).toString(defaults.server_description);
    config.max_players = object.value(kMaxPlayersKey).toInt(defaults.max_players);
    config.log_verbosity = object.value(kLogVerbosityKey).toString(defaults.log_verbosity);
    return config;
}

bool reportWriteFailure(const QString &path, const QString &reason, QString *errorMessage)
{
    // The dialog shows the fixed text; the cause (permissions, a full disk, ...) goes to the
    // program's diagnostic output, where whoever looks after the machine finds it.
    qCWarning(settingsLog, "Could not write %s: %s", qUtf8Printable(path), qUtf8Printable(reason));
    setError(errorMessage, QStringLiteral("Could not write %1").arg(path));
    return false;
}

} // namespace

bool loadServerConfig(const QString &path, ServerConfig *config, QString *errorMessage)
{
    if (!config) {
        setError(errorMessage, QStringLiteral("Output config pointer is null"));
        return false;
    }
    // Never blocks and never reads without bound, whatever another account put in the file's
    // place (a named pipe, a huge file, a link to its own private file): the window still opens.
    QByteArray bytes;
    QString reason;
    if (!readFileContents(path, kMaxSettingsFileBytes, &bytes, &reason)) {
        qCWarning(settingsLog, "Could not open %s: %s", qUtf8Printable(path), qUtf8Printable(reason));
        setError(errorMessage, QStringLiteral("Could not open %1").arg(path));
        return false;
    }
    return parseServerConfig(bytes, config, errorMessage);
}

bool parseServerConfig(const QByteArray &bytes, ServerConfig *config, QString *errorMessage)
{
    if (!config) {
        setError(errorMessage, QStringLiteral("Output config pointer is null"));
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        setError(errorMessage, QStringLiteral("Invalid JSON: %1").arg(parseError.errorString()));
        return false;
    }
    *config = configFromObject(document.object());
    return true;
}

bool validateServerConfig(const ServerConfig &c, QString *errorMessage)
{
    QString failure;
    if (c.server_name.isEmpty())
        failure = QStringLiteral("Server name cannot be empty.");
    else if (c.server_name.size() > kMaxServerNameLength)
        failure = QStringLiteral("Server name must be at most %1 characters.").arg(kMaxServerNameLength);
    else if (c.server_description.size() > kMaxDescriptionLength)
        failure = QStringLiteral("Description must be at most %1 characters.").arg(kMaxDescriptionLength);
    else if (c.host.isEmpty())
        failure = QStringLiteral("Bind address cannot be empty.");
    else if (!isValidPort(c.port))
        failure = QStringLiteral("Port must be between %1 and %2.").arg(kMinPort).arg(kMaxPort);
    else if (!isValidPort(c.admin_port))
        failure = QStringLiteral("Admin port must be between %1 and %2.").arg(kMinPort).arg(kMaxPort);
    else if (c.admin_port == c.port)
        failure = QStringLiteral("Admin port must differ from the game port.");
    else if (c.max_players < kMinPlayers)
        failure = QStringLiteral("Max players must be at least %1.").arg(kMinPlayers);

    if (failure.isEmpty())
        return true;
    setError(errorMessage, failure);
    return false;
}

QByteArray serializeServerConfig(const ServerConfig &config)
{
    QJsonObject object;
    object.insert(kHostKey, config.host);
    object.insert(kPortKey, config.port);
    object.insert(kAdminPortKey, config.admin_port);
    object.insert(kServerNameKey, config.server_name);
    object.insert(kDescriptionKey, config.server_description);
    object.insert(kMaxPlayersKey, config.max_players);
    object.insert(kLogVerbosityKey, config.log_verbosity);
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

bool saveServerConfig(const QString &path, const ServerConfig &config, QString *errorMessage)
{
    const QFileInfo info(path);
    if (!info.dir().exists() && !QDir().mkpath(info.absolutePath())) {
        setError(errorMessage, QStringLiteral("Could not create directory for %1").arg(path));
        return false;
    }

    // Written beside the target and renamed over it only after every byte arrived, so a full disk
    // or an I/O error never leaves a truncated settings file behind; a link that another account
    // put in its place is replaced, never written through (see replaceFileContents).
    QString reason;
    if (!replaceFileContents(path, serializeServerConfig(config), &reason))
        return reportWriteFailure(path, reason, errorMessage);
    return true;
}
