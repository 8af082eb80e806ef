/*
 * Asks the running server for its statistics and then for its clients, and passes each good reply
 * on as a signal. The first request also shows whether the server answers at all: if it fails, the
 * second is not sent, and statsFailureCount decides whether the failure is logged.
 */
#include "serverctl/serverprocess.h"

#include "contract/relaycontract.h"
#include "serverctl/adminreply.h"

namespace {

// An unreachable server must not flood the log: stats failures are reported at the 3rd, the 10th
// and every 30th in a row.
bool isReportedFailure(int consecutiveFailures)
{
    return consecutiveFailures == 3 || consecutiveFailures == 10 || consecutiveFailures % 30 == 0;
}

} // namespace

void ServerProcess::pollStatus()
{
    if (!running)
        return;

    const QJsonObject statsReply = sendCommand(RelayContract::kCommandStats);
    if (!AdminReply::isOk(statsReply)) {
        // Raised before the check, so failures 1 and 2 stay silent and 3, 10, 30, 60 are logged. A
        // count of 0 would pass the test for multiples of 30.
        ++statsFailureCount;
        if (isReportedFailure(statsFailureCount)) {
            const QString text = AdminReply::text(statsReply, QLatin1String("error"),
                                                  QStringLiteral("Admin stats request failed."));
            emit logMessage(QStringLiteral("[ADMIN] %1").arg(text));
        }
        return;
    }

    statsFailureCount = 0;
    emit statsUpdated(AdminReply::data(statsReply));

    const QJsonObject clientsReply = sendCommand(RelayContract::kCommandClients);
    if (AdminReply::isOk(clientsReply)) {
        emit clientsUpdated(AdminReply::dataArray(clientsReply, QLatin1String("clients")));
    } else {
        const QString text = AdminReply::text(clientsReply, QLatin1String("error"),
                                              QStringLiteral("Admin clients request failed."));
        // Logged every time, since the server has just answered the request before this one.
        emit logMessage(QStringLiteral("[ADMIN] %1").arg(text));
    }
}
