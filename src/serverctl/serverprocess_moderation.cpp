/*
 * Sends the moderation commands to the running server and reports how they went. Kick, ban and
 * unban go through runCommand, which makes one exchange by way of sendCommand and
 * sendAdminCommand, emits adminCommandFinished once and returns the same result. listBans hands
 * its result to the caller instead and emits that signal only on failure. Each call blocks its
 * thread until the reply is read or a wait runs out.
 */
#include "serverctl/serverprocess.h"

#include "contract/relaycontract.h"
#include "serverctl/adminreply.h"

using namespace RelayContract;

QJsonObject ServerProcess::sendCommand(QLatin1String command, const QJsonObject &arguments)
{
    QJsonObject request = arguments;
    // Inserted after the arguments are copied, so the command wins over a "cmd" entry among them.
    request.insert(QStringLiteral("cmd"), command);
    return sendAdminCommand(request);
}

bool ServerProcess::runCommand(QLatin1String command, const QJsonObject &arguments,
                               const QString &successText, const QString &failureText)
{
    const QJsonObject reply = sendCommand(command, arguments);
    const bool ok = AdminReply::isOk(reply);
    const QString report = ok ? AdminReply::text(reply, QLatin1String("message"), successText)
                              : AdminReply::text(reply, QLatin1String("error"), failureText);
    emit adminCommandFinished(ok, report);
    return ok;
}

bool ServerProcess::kickPlayer(int playerId, const QString &reason)
{
    return runCommand(kCommandKick, {{kArgumentPlayerId, playerId}, {kArgumentReason, reason}},
                      QStringLiteral("Player kicked."), QStringLiteral("Kick failed."));
}

bool ServerProcess::banPlayer(int playerId, const QString &reason)
{
    const bool ok = runCommand(kCommandBan, {{kArgumentPlayerId, playerId}, {kArgumentReason, reason}},
                               QStringLiteral("Player banned."), QStringLiteral("Ban failed."));
    // A second poll, on purpose: the window polls on the report above as well, but a ban refreshes the
    // counters and the table by itself, whoever handles its report.
    if (ok)
        pollStatus();
    // The result is the ban's own: a poll that fails afterwards does not turn it into a failure.
    return ok;
}

bool ServerProcess::unbanIp(const QString &ip)
{
    return runCommand(kCommandUnban, {{kArgumentIp, ip}}, QStringLiteral("IP unbanned."),
                      QStringLiteral("Unban failed."));
}

std::optional<QJsonArray> ServerProcess::listBans()
{
    const QJsonObject reply = sendCommand(kCommandBans);
    if (AdminReply::isOk(reply))
        return AdminReply::dataArray(reply, QLatin1String("bans"));
    emit adminCommandFinished(
        false, AdminReply::text(reply, QLatin1String("error"), QStringLiteral("Could not list bans.")));
    // No value, rather than an empty array, lets the caller tell a failed request from a server
    // without bans.
    return std::nullopt;
}
