#include "serverctl/serverprocess.h"

#include "serverctl/adminreply.h"

namespace {

QJsonObject playerRequest(const QString &command, int playerId, const QString &reason)
{
    return QJsonObject{{QStringLiteral("cmd"), command},
                       {QStringLiteral("playerId"), playerId},
                       {QStringLiteral("reason"), reason}};
}

} // namespace

bool ServerProcess::runModerationCommand(const QJsonObject &request, const QString &successText,
                                         const QString &failureText)
{
    const QJsonObject reply = sendAdminCommand(request);
    const bool ok = AdminReply::isOk(reply);
    const QString report = ok ? AdminReply::text(reply, QLatin1String("message"), successText)
                              : AdminReply::text(reply, QLatin1String("error"), failureText);
    emit adminCommandFinished(ok, report);
    return ok;
}

bool ServerProcess::kickPlayer(int playerId, const QString &reason)
{
    return runModerationCommand(playerRequest(QStringLiteral("kick"), playerId, reason),
                                QStringLiteral("Player kicked."), QStringLiteral("Kick failed."));
}

bool ServerProcess::banPlayer(int playerId, const QString &reason)
{
    const bool ok = runModerationCommand(playerRequest(QStringLiteral("ban"), playerId, reason),
                                         QStringLiteral("Player banned."), QStringLiteral("Ban failed."));
    // A second poll, on purpose: the window polls on the report above as well, but a ban refreshes the
    // counters and the table by itself, whoever handles its report.
    if (ok)
        pollStatus();
    return ok;
}

bool ServerProcess::unbanIp(const QString &ip)
{
    const QJsonObject request{{QStringLiteral("cmd"), QStringLiteral("unban")}, {QStringLiteral("ip"), ip}};
    return runModerationCommand(request, QStringLiteral("IP unbanned."), QStringLiteral("Unban failed."));
}

std::optional<QJsonArray> ServerProcess::listBans()
{
    const QJsonObject reply = sendAdminCommand(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("bans")}});
    if (AdminReply::isOk(reply))
        return AdminReply::dataArray(reply, QLatin1String("bans"));
    emit adminCommandFinished(
        false, AdminReply::text(reply, QLatin1String("error"), QStringLiteral("Could not list bans.")));
    return std::nullopt;
}
