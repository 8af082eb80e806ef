// Any bytes as an admin reply line, through the code that reads the reply envelope, the stats
// object, client records and ban records.
#include <QByteArray>
#include <QJsonArray>

#include <cstdint>
#include <cstdlib>

#include "moderation/banchoices.h"
#include "moderation/clientrecord.h"
#include "serverctl/adminreply.h"
#include "shell/statstexts.h"

// Runs one input through the readers in the order a reply would take: envelope, stats, client
// rows, bans. Calls whose results are dropped are there to show a crash; broken promises end in
// abort.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray line(reinterpret_cast<const char *>(data), qsizetype(size));
    const QJsonObject reply = AdminReply::fromLine(line);
    // Only an empty object stops here: a non-empty reply with neither "ok" nor "error" still goes
    // on to the readers.
    if (!reply.contains(QLatin1String("ok")) && !reply.contains(QLatin1String("error")) && reply.isEmpty())
        return 0;
    AdminReply::isOk(reply);
    AdminReply::text(reply, QLatin1String("error"), QStringLiteral("fallback"));
    AdminReply::text(reply, QLatin1String("message"), QStringLiteral("fallback"));

    const StatsTexts stats = readStatsTexts(AdminReply::data(reply));
    if (!stats.clients.startsWith(QLatin1String("Clients: ")) ||
        !stats.uptime.startsWith(QLatin1String("Uptime: ")))
        std::abort();

    for (const QJsonValue &element : AdminReply::dataArray(reply, QLatin1String("clients"))) {
        const ClientRow row = readClientRecord(element);
        // A missing or mistyped time must still read "?", so null would mean the field was left
        // unfilled.
        if (row.connected.isNull())
            std::abort();
        addressIp(row.address);
    }

    const BanChoices bans = readBanChoices(AdminReply::dataArray(reply, QLatin1String("bans")));
    // The ban chooser looks up an ip by its text's index, so the lists must match in length.
    if (bans.ips.size() != bans.texts.size() || bans.ips.contains(QString()))
        std::abort();
    return 0;
}
