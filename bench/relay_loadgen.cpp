// Load generator for the relay server: simulated players on loopback, spread over several processes,
// each player sending transform updates at a fixed rate with the send time inside the payload.
// Reports updates sent, copies received, send-to-receipt latency, and what shows that the
// generator itself is not the limit: datagrams dropped at its own sockets and its own CPU time.
//     relay_loadgen --port 7777 --players 128 --rate 20 --seconds 15 --processes 4 [--batch] [--sources N]
//                   [--poll-us N]
// --sources N spreads the players over the loopback addresses 127.0.0.1 to 127.0.0.N, as players
// behind N addresses (the relay takes only so many players from one address).
// --poll-us N: during the window each process looks at its sockets every N µs (and at each send)
// instead of sleeping until one is readable. On loopback the receiver's wake-up runs in the
// sender's time, on the relay's core: a player on a network is woken on its own machine. Receipt
// times are then late by up to N µs.
// Prints "sending" when the measured window starts, "draining" when it ends, then one JSON line.
// Linux only (fork, epoll, /proc/net/udp); loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "loopbackudp.h"

namespace {

using LoopbackUdp::clientNonce;
using LoopbackUdp::cpuNs;
using LoopbackUdp::fail;
using LoopbackUdp::field;
using LoopbackUdp::nowNs;

const char *const kLoopback = "127.0.0.1";
const int kMaxPlayers = 1024;
const int kMaxProcesses = 64;
const int kMaxSources = 250;
const int64_t kMaxPollNs = 100 * 1000 * 1000;
const int kMaxSeconds = 600;
const double kMaxRate = 1000.0;
// Every player has joined before the window starts; joins are retried until then.
const double kJoinSeconds = 3.0;
const double kJoinRetrySeconds = 0.5;
// After the window, copies still on their way are received for this long.
const double kDrainSeconds = 1.0;
// Large enough that the generator's sockets never drop while a process waits for its core.
const int kSocketBufferBytes = 4 * 1024 * 1024;
const size_t kReceiveBytes = 65536;
// Latency histogram: 10 microsecond buckets up to 2 s; later copies land in the last bucket.
const int64_t kBucketNs = 10000;
const size_t kBuckets = 200000;
// A join with a nonce is answered only when it is at least as long as its challenge.
const int kMinJoinBytes = 96;

int64_t secondsToNs(double seconds)
{
    return int64_t(seconds * 1e9);
}

struct Options {
    int port = 7777;
    int players = 16;
    double rate = 20.0;
    double seconds = 10.0;
    int processes = 4;
    int sources = 1;
    bool batch = false;
    int64_t pollNs = 0; // 0: sleep until a socket is readable
};

struct Player {
    int fd = -1;
    int index = 0;
    std::string token;
    std::string cookie;
    std::string nonce = clientNonce();
    int64_t nextSendNs = 0;
    uint16_t localPort = 0;
};

// What one process measured; sent to the parent through a pipe as raw bytes.
struct Report {
    int64_t joined = 0;
    int64_t sent = 0;
    int64_t received = 0;
    int64_t socketDrops = 0;
    int64_t cpuNs = 0;
    int64_t wallNs = 0;
    std::array<uint32_t, kBuckets> histogram{};
};

int openPlayerSocket(int port, int source)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        fail("socket");
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | uint32_t(1 + source));
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
        fail("bind");
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, kLoopback, &relay.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&relay), sizeof relay) != 0)
        fail("connect");
    return fd;
}

uint16_t localPort(int fd)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
    return ntohs(local.sin_port);
}

void sendText(int fd, const std::string &text)
{
    send(fd, text.data(), text.size(), 0);
}

std::string joinText(const Player &player, bool batch)
{
    std::string text = "{\"t\":\"join\",\"label\":\"load-" + std::to_string(player.index) + "\"";
    if (batch)
        text += ",\"batch\":true";
    if (!player.cookie.empty())
        text += ",\"cookie\":\"" + player.cookie + "\"";
    text += ",\"nonce\":\"" + player.nonce + "\",\"pad\":\"";
    while (text.size() + 2 < size_t(kMinJoinBytes))
        text += 'x';
    return text + "\"}";
}

// Takes the challenge's cookie or the welcome's token from one answer of the relay: an answer
// that does not carry the join's nonce back is not the relay's.
void onJoinAnswer(Player &player, const std::string &text, bool batch)
{
    if (field(text, "nonce") != player.nonce)
        return;
    if (text.rfind("{\"t\":\"challenge\"", 0) == 0) {
        player.cookie = field(text, "cookie");
        sendText(player.fd, joinText(player, batch));
    } else if (text.rfind("{\"t\":\"welcome\"", 0) == 0) {
        player.token = field(text, "token");
    }
}

int64_t joinAll(std::vector<Player> &players, int epoll, bool batch, int64_t untilNs)
{
    std::vector<char> buffer(kReceiveBytes);
    int64_t nextRetryNs = 0;
    while (nowNs() < untilNs) {
        const int64_t now = nowNs();
        if (now >= nextRetryNs) {
            for (Player &player : players)
                if (player.token.empty())
                    sendText(player.fd, joinText(player, batch));
            nextRetryNs = now + secondsToNs(kJoinRetrySeconds);
        }
        epoll_event events[64];
        const int ready = epoll_wait(epoll, events, 64, 20);
        for (int i = 0; i < ready; ++i) {
            Player &player = players[events[i].data.u32];
            ssize_t length;
            while ((length = recv(player.fd, buffer.data(), buffer.size(), 0)) > 0)
                onJoinAnswer(player, std::string(buffer.data(), size_t(length)), batch);
        }
        if (std::all_of(players.begin(), players.end(), [](const Player &p) { return !p.token.empty(); }))
            break;
    }
    return std::count_if(players.begin(), players.end(), [](const Player &p) { return !p.token.empty(); });
}

// Every relayed copy carries its send time as "ns":N, alone or as an item of a batch.
void countCopies(const char *data, size_t length, int64_t receivedNs, Report &report)
{
    static const char marker[] = "\"ns\":";
    const char *end = data + length;
    const char *at = data;
    while ((at = static_cast<const char *>(memmem(at, size_t(end - at), marker, sizeof marker - 1)))) {
        at += sizeof marker - 1;
        const int64_t sentNs = std::strtoll(at, nullptr, 10);
        const int64_t bucket = std::clamp<int64_t>((receivedNs - sentNs) / kBucketNs, 0, kBuckets - 1);
        ++report.histogram[size_t(bucket)];
        ++report.received;
    }
}

void drain(Player &player, Report &report, std::vector<char> &buffer)
{
    ssize_t length;
    while ((length = recv(player.fd, buffer.data(), buffer.size(), 0)) > 0)
        countCopies(buffer.data(), size_t(length), nowNs(), report);
}

void sendUpdate(Player &player, int64_t sequence)
{
    char text[256];
    const int length =
        std::snprintf(text, sizeof text,
                      "{\"t\":\"transform\",\"token\":\"%s\",\"data\":{\"seq\":%" PRId64 ",\"ns\":%" PRId64
                      ",\"pos\":[12.345,0.0,-3.21],\"rot\":[0.0,0.7071,0.0,0.7071]}}",
                      player.token.c_str(), sequence, nowNs());
    send(player.fd, text, size_t(length), 0);
}

void play(std::vector<Player> &players, int epoll, const Options &options, int64_t startNs, Report &report)
{
    const int64_t intervalNs = secondsToNs(1.0 / options.rate);
    const int64_t stopNs = startNs + secondsToNs(options.seconds);
    const int64_t endNs = stopNs + secondsToNs(kDrainSeconds);
    // Players send in turn, spread evenly over the interval across all processes.
    for (Player &player : players)
        player.nextSendNs = startNs + intervalNs * player.index / options.players;
    std::vector<char> buffer(kReceiveBytes);
    int64_t sequence = 0;
    for (int64_t now = nowNs(); now < endNs; now = nowNs()) {
        int64_t nextNs = endNs;
        for (Player &player : players) {
            if (player.token.empty())
                continue;
            if (now < stopNs && now >= player.nextSendNs) {
                sendUpdate(player, ++sequence);
                ++report.sent;
                player.nextSendNs += intervalNs;
            }
            if (player.nextSendNs < stopNs)
                nextNs = std::min(nextNs, player.nextSendNs);
        }
        // Waits to the nanosecond: a wait rounded to milliseconds would spin, and the spinning would
        // show as the generator's own CPU time.
        const int64_t waitNs = std::max<int64_t>(0, nextNs - nowNs());
        const timespec timeout{time_t(waitNs / 1000000000), long(waitNs % 1000000000)};
        if (options.pollNs > 0) {
            const int64_t napNs = std::min(waitNs, options.pollNs);
            const timespec nap{time_t(napNs / 1000000000), long(napNs % 1000000000)};
            nanosleep(&nap, nullptr);
            for (Player &player : players)
                drain(player, report, buffer);
            continue;
        }
        epoll_event events[256];
        const int ready = epoll_pwait2(epoll, events, 256, &timeout, nullptr);
        for (int i = 0; i < ready; ++i)
            drain(players[events[i].data.u32], report, buffer);
    }
}

// Takes the sockets off the epoll set, so that nothing waits on them: the relay's sends then wake
// no one (see --poll-us).
void stopWatching(std::vector<Player> &players, int epoll)
{
    for (Player &player : players)
        epoll_ctl(epoll, EPOLL_CTL_DEL, player.fd, nullptr);
}

// Datagrams the kernel dropped at our sockets (receive buffer full), from /proc/net/udp.
int64_t socketDrops(const std::vector<Player> &players)
{
    std::map<uint16_t, int64_t> dropsByPort;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, column;
        fields >> slot >> local >> remote;
        std::vector<std::string> rest;
        while (fields >> column)
            rest.push_back(column);
        const size_t colon = local.find(':');
        if (rest.empty() || colon == std::string::npos)
            continue;
        dropsByPort[uint16_t(std::stoul(local.substr(colon + 1), nullptr, 16))] = std::stoll(rest.back());
    }
    int64_t drops = 0;
    for (const Player &player : players)
        drops += dropsByPort[player.localPort];
    return drops;
}

void runWorker(const Options &options, int first, int count, int64_t startNs, int reportFd)
{
    auto report = std::make_unique<Report>();
    const int epoll = epoll_create1(0);
    std::vector<Player> players(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Player &player = players[size_t(i)];
        player.index = first + i;
        player.fd = openPlayerSocket(options.port, player.index % options.sources);
        player.localPort = localPort(player.fd);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = uint32_t(i);
        epoll_ctl(epoll, EPOLL_CTL_ADD, player.fd, &event);
    }
    report->joined = joinAll(players, epoll, options.batch, startNs);
    const int64_t cpuBefore = cpuNs();
    const int64_t wallBefore = nowNs();
    if (options.pollNs > 0)
        stopWatching(players, epoll);
    play(players, epoll, options, startNs, *report);
    report->cpuNs = cpuNs() - cpuBefore;
    report->wallNs = nowNs() - wallBefore;
    report->socketDrops = socketDrops(players);
    for (const Player &player : players)
        if (!player.token.empty())
            sendText(player.fd, "{\"t\":\"leave\",\"token\":\"" + player.token + "\"}");
    const char *bytes = reinterpret_cast<const char *>(report.get());
    for (size_t written = 0; written < sizeof(Report);) {
        const ssize_t n = write(reportFd, bytes + written, sizeof(Report) - written);
        if (n <= 0)
            fail("write report");
        written += size_t(n);
    }
}

bool readReport(int fd, Report &report)
{
    char *bytes = reinterpret_cast<char *>(&report);
    for (size_t got = 0; got < sizeof(Report);) {
        const ssize_t n = read(fd, bytes + got, sizeof(Report) - got);
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

double maxMs(const std::array<uint64_t, kBuckets> &histogram)
{
    for (size_t i = kBuckets; i > 0; --i)
        if (histogram[i - 1] != 0)
            return double(i) * double(kBucketNs) / 1e6;
    return 0;
}

double percentileMs(const std::array<uint64_t, kBuckets> &histogram, uint64_t total, double fraction)
{
    const uint64_t wanted = uint64_t(double(total) * fraction);
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
        seen += histogram[i];
        if (seen > wanted)
            return double(i + 1) * double(kBucketNs) / 1e6;
    }
    return double(kBuckets) * double(kBucketNs) / 1e6;
}

void sleepUntil(int64_t ns)
{
    const int64_t left = ns - nowNs();
    if (left > 0) {
        timespec ts{time_t(left / 1000000000), long(left % 1000000000)};
        nanosleep(&ts, nullptr);
    }
}

bool parse(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool hasValue = i + 1 < argc;
        if (name == "--batch")
            options.batch = true;
        else if (name == "--port" && hasValue)
            options.port = std::atoi(argv[++i]);
        else if (name == "--players" && hasValue)
            options.players = std::atoi(argv[++i]);
        else if (name == "--rate" && hasValue)
            options.rate = std::atof(argv[++i]);
        else if (name == "--seconds" && hasValue)
            options.seconds = std::atof(argv[++i]);
        else if (name == "--processes" && hasValue)
            options.processes = std::atoi(argv[++i]);
        else if (name == "--sources" && hasValue)
            options.sources = std::atoi(argv[++i]);
        else if (name == "--poll-us" && hasValue)
            options.pollNs = int64_t(std::atoll(argv[++i])) * 1000;
        else
            return false;
    }
    // Bounded in count and time: this tool must not become a flood by a typing error.
    return options.port > 0 && options.port < 65536 && options.players >= 2 &&
           options.players <= kMaxPlayers && options.rate > 0 && options.rate <= kMaxRate &&
           options.seconds > 0 && options.seconds <= kMaxSeconds && options.processes >= 1 &&
           options.processes <= std::min(kMaxProcesses, options.players) && options.sources >= 1 &&
           options.sources <= kMaxSources && options.pollNs >= 0 && options.pollNs <= kMaxPollNs;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s --port P --players 2..%d --rate HZ --seconds S --processes N [--batch] "
                     "[--sources N] [--poll-us N]\n",
                     argv[0], kMaxPlayers);
        return 2;
    }
    const int64_t startNs = nowNs() + secondsToNs(kJoinSeconds);
    std::vector<int> pipes;
    std::vector<pid_t> children;
    for (int p = 0; p < options.processes; ++p) {
        const int first = options.players * p / options.processes;
        const int count = options.players * (p + 1) / options.processes - first;
        int ends[2];
        if (pipe(ends) != 0)
            fail("pipe");
        const pid_t child = fork();
        if (child < 0)
            fail("fork");
        if (child == 0) {
            close(ends[0]);
            runWorker(options, first, count, startNs, ends[1]);
            _exit(0);
        }
        close(ends[1]);
        pipes.push_back(ends[0]);
        children.push_back(child);
    }
    sleepUntil(startNs);
    std::printf("sending\n");
    std::fflush(stdout);
    sleepUntil(startNs + secondsToNs(options.seconds));
    std::printf("draining\n");
    std::fflush(stdout);

    auto total = std::make_unique<Report>();
    auto histogram = std::make_unique<std::array<uint64_t, kBuckets>>();
    double busiestCpu = 0;
    double cpuSum = 0;
    bool complete = true;
    for (int fd : pipes) {
        auto report = std::make_unique<Report>();
        complete = readReport(fd, *report) && complete;
        close(fd);
        total->joined += report->joined;
        total->sent += report->sent;
        total->received += report->received;
        total->socketDrops += report->socketDrops;
        const double cpu = report->wallNs > 0 ? 100.0 * double(report->cpuNs) / double(report->wallNs) : 0;
        busiestCpu = std::max(busiestCpu, cpu);
        cpuSum += cpu;
        for (size_t i = 0; i < kBuckets; ++i)
            (*histogram)[i] += report->histogram[i];
    }
    for (pid_t child : children)
        waitpid(child, nullptr, 0);
    const uint64_t received = uint64_t(total->received);
    std::printf("{\"players\":%d,\"joined\":%" PRId64 ",\"batch\":%s,\"sent\":%" PRId64
                ",\"received\":%" PRId64 ",\"expected\":%" PRId64
                ",\"p50_ms\":%.2f,\"p99_ms\":%.2f,\"max_ms\":%.2f,\"own_socket_drops\":%" PRId64
                ",\"own_cpu_busiest_process_percent\":%.1f,\"own_cpu_total_percent\":%.1f,\"processes\":%d,"
                "\"complete\":%s}\n",
                options.players, total->joined, options.batch ? "true" : "false", total->sent,
                total->received, total->sent * (total->joined - 1), percentileMs(*histogram, received, 0.50),
                percentileMs(*histogram, received, 0.99), maxMs(*histogram), total->socketDrops, busiestCpu,
                cpuSum, options.processes, complete ? "true" : "false");
    return complete ? 0 : 1;
}
