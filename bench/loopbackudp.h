// What the relay's loopback load tools share: clocks, the process's own CPU time, a fatal error,
// and reading one text field out of the relay's compact JSON answers without a JSON parser.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

namespace LoopbackUdp {

inline int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t cpuNs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ns = [](const timeval &t) {
        return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_usec) * 1000;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

[[noreturn]] inline void fail(const char *what)
{
    std::perror(what);
    std::exit(2);
}

// A join's nonce: 16 random hex digits, which every answer to the join carries back. An answer
// without it may have come from anyone who knows the client's address.
inline std::string clientNonce()
{
    static std::mt19937_64 random{std::random_device{}()};
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random()));
    return text;
}

// The text of "key":"..." in an answer of the relay, or empty when there is none.
inline std::string field(const std::string &text, const char *key)
{
    const std::string marker = std::string("\"") + key + "\":\"";
    const size_t start = text.find(marker);
    if (start == std::string::npos)
        return {};
    const size_t from = start + marker.size();
    const size_t end = text.find('"', from);
    return end == std::string::npos ? std::string() : text.substr(from, end - from);
}

} // namespace LoopbackUdp
