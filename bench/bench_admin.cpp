// One admin exchange through ServerProcess::sendAdminCommand against a loopback server, compared in
// the same run with a bare POSIX-socket exchange of the same bytes; and the Bans… road for a list of
// the most bans the relay keeps: the exchange, the chooser's entries and the chooser itself, in
// time and in peak memory.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QJsonObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <thread>

#include "benchsupport.h"
#include "contract/relaycontract.h"
#include "moderation/banchoices.h"
#include "serverctl/serverprocess.h"

namespace {

const int kRuns = 2000;
const int kChooserWidthCharacters = 48; // as the window's chooser
const char kStatsReply[] = "{\"ok\":true,\"data\":{\"connected_clients\":3,\"uptime_seconds\":12.5}}\n";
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
    explicit LoopbackServer(const QByteArray &replyLine) : reply(replyLine)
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
            writeAll(connection);
            close(connection);
        }
    }

    void writeAll(int connection)
    {
        qsizetype written = 0;
        while (written < reply.size()) {
            const ssize_t sent =
                write(connection, reply.constData() + written, size_t(reply.size() - written));
            if (sent <= 0)
                return;
            written += sent;
        }
    }

    const QByteArray reply;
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

// A "bans" reply line of `count` bans, each with `reason` (JSON text, quotes included), as the
// relay writes it: compact, the addresses IPv6 ones.
QByteArray banListReply(int count, const QByteArray &reason)
{
    QByteArray line = R"({"ok":true,"data":{"bans":[)";
    line.reserve(qsizetype(count) * (reason.size() + 64));
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            line += ',';
        line += R"({"ip":"2001:db8:4b2f:91c0:)" + QByteArray::number(i / 65536, 16) + ':' +
                QByteArray::number(i % 65536, 16) + R"(:1:2","reason":)" + reason + '}';
    }
    return line + "]}}\n";
}

// The reason that brings a list of `count` bans to just under the reply bound: control characters,
// which the relay writes as six-byte escapes.
QByteArray reasonFillingTheBound(int count)
{
    const qsizetype envelope = banListReply(0, "\"\"").size();
    const qsizetype perEmptyBan = banListReply(2, "\"\"").size() - banListReply(1, "\"\"").size();
    const qsizetype perBan = (RelayContract::kAdminReplyMaxBytes - envelope) / count - perEmptyBan;
    QByteArray reason = "\"";
    while (reason.size() + 6 + 1 <= perBan)
        reason += "\\u0007";
    return reason + '"';
}

void measureBanList(const char *label, const QByteArray &reply)
{
    LoopbackServer server(reply);
    ServerProcess process;
    process.setAdminPort(server.port);
    malloc_trim(0);
    const qint64 before = Bench::residentBytes();
    Bench::resetPeakResident();

    QElapsedTimer clock;
    clock.start();
    std::optional<QJsonArray> records = process.listBans();
    const double exchangeMs = clock.nsecsElapsed() / 1e6;
    const qint64 exchangePeak = Bench::peakResidentBytes() - before;
    if (!records) {
        std::printf("%s: the list could not be had\n", label);
        return;
    }
    clock.start();
    const BanChoices choices = readBanChoices(*records);
    records.reset();
    const double choicesMs = clock.nsecsElapsed() / 1e6;

    // The chooser as the window builds it, until it is on the screen, and its list opened.
    double chooserMs = 0;
    double popupMs = 0;
    clock.start();
    {
        QInputDialog chooser;
        chooser.setWindowTitle(QStringLiteral("Banned IPs"));
        chooser.setLabelText(QStringLiteral("Select an IP to unban:"));
        chooser.setComboBoxItems(choices.texts);
        chooser.setTextValue(choices.texts.value(0));
        chooser.setComboBoxEditable(false);
        auto *combo = chooser.findChild<QComboBox *>();
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        combo->setMinimumContentsLength(kChooserWidthCharacters);
        chooser.show();
        QCoreApplication::processEvents();
        chooserMs = clock.nsecsElapsed() / 1e6;
        clock.start();
        combo->showPopup();
        QCoreApplication::processEvents();
        popupMs = clock.nsecsElapsed() / 1e6;
        combo->hidePopup();
    }
    std::printf("%s: %lld bans, reply %.1f MiB: exchange and parse %.0f ms (peak +%.0f MiB), "
                "entries %.0f ms, chooser shown %.0f ms, its list opened %.0f ms; peak over the whole road "
                "+%.0f MiB\n",
                label, static_cast<long long>(choices.ips.size()), reply.size() / 1048576.0, exchangeMs,
                exchangePeak / 1048576.0, choicesMs, chooserMs, popupMs,
                (Bench::peakResidentBytes() - before) / 1048576.0);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    LoopbackServer server(kStatsReply);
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

    const int count = RelayContract::kBansMaxCount;
    measureBanList("typical reasons", banListReply(count, R"("flooding the lobby")"));
    measureBanList("at the reply bound", banListReply(count, reasonFillingTheBound(count)));
    return 0;
}
