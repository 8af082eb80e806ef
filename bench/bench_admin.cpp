// One admin exchange through ServerProcess::sendAdminCommand against a loopback server, compared in
// the same run with a bare POSIX-socket exchange of the same bytes.
#include <QCoreApplication>
#include <QJsonObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "benchsupport.h"
#include "serverctl/serverprocess.h"

namespace {

const int kRuns = 2000;
const char kReply[] = "{\"ok\":true,\"data\":{\"connected_clients\":3,\"uptime_seconds\":12.5}}\n";
const char kRequest[] = "{\"cmd\":\"stats\"}\n";

// Reads until a line feed has arrived, the peer closes or the buffer is full.
void readLine(int fd, char *buffer, size_t capacity)
{
    size_t total = 0;
    while (total < capacity) {
        const ssize_t got = read(fd, buffer + total, capacity - total);
        if (got <= 0 || std::memchr(buffer + total, '\n', size_t(got)))
            break;
        total += size_t(got);
    }
}

// Answers every connection with one reply line once the request line has arrived.
class LoopbackServer {
public:
    LoopbackServer()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener, 64);
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        worker = std::thread([this] { serve(); });
    }

    ~LoopbackServer()
    {
        stopping = true;
        shutdown(listener, SHUT_RDWR);
        close(listener);
        worker.join();
    }

    quint16 port = 0;

private:
    void serve()
    {
        while (!stopping) {
            const int connection = accept(listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            char buffer[256];
            readLine(connection, buffer, sizeof buffer);
            (void)!write(connection, kReply, sizeof kReply - 1);
            close(connection);
        }
    }

    int listener = -1;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

void bareExchange(quint16 port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    (void)!write(fd, kRequest, sizeof kRequest - 1);
    char buffer[512];
    readLine(fd, buffer, sizeof buffer);
    close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    LoopbackServer server;
    ServerProcess process;
    process.setAdminPort(server.port);
    const QJsonObject request{{QStringLiteral("cmd"), QStringLiteral("stats")}};

    // Interleaved, so that both see the same machine state.
    QList<double> host;
    QList<double> bare;
    for (int round = 0; round < kRuns / 100; ++round) {
        host += Bench::timeRuns(100, [&] { process.sendAdminCommand(request); });
        bare += Bench::timeRuns(100, [&] { bareExchange(server.port); });
    }
    const double hostMedian = Bench::median(host);
    const double bareMedian = Bench::median(bare);
    std::printf("sendAdminCommand: median %.1f us over %lld runs\n", hostMedian * 1000,
                static_cast<long long>(host.size()));
    std::printf("bare POSIX socket: median %.1f us\n", bareMedian * 1000);
    std::printf("ratio: %.2fx\n", hostMedian / bareMedian);
    return 0;
}
