// Any bytes as the settings file. Whatever the reader accepts must survive a save and a second read
// unchanged.
#include <QByteArray>

#include <cstdint>
#include <cstdlib>

#include "settings/serverconfig.h"

namespace {

bool sameConfig(const ServerConfig &a, const ServerConfig &b)
{
    return a.host == b.host && a.port == b.port && a.admin_port == b.admin_port &&
           a.server_name == b.server_name && a.server_description == b.server_description &&
           a.max_players == b.max_players && a.log_verbosity == b.log_verbosity;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    ServerConfig config;
    QString error;
    if (!parseServerConfig(bytes, &config, &error)) {
        if (error.isEmpty())
            std::abort(); // a refusal always says why
        return 0;
    }
    ServerConfig reread;
    if (!parseServerConfig(serializeServerConfig(config), &reread, &error) || !sameConfig(config, reread))
        std::abort();
    return 0;
}
