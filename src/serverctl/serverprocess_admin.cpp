#include "serverctl/serverprocess.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QTcpSocket>

#include "contract/relaycontract.h"
#include "serverctl/adminreply.h"

namespace {

const int kAdminWaitMs = 3000;
// A server that keeps sending without ever ending its line must not hold the window or grow the
// buffer without limit: one exchange's reading is bounded as a whole, in time and in size. The
// size is the relay's own bound on what it sends (its longest ban list fits), so a reply over it
// is one this host cannot read, never one it merely waited too long for.
const int kAdminReadTotalMs = 10000;
const qsizetype kAdminReplyMaxBytes = RelayContract::kAdminReplyMaxBytes;
// The socket's own buffer: what arrived is moved on into the reply at every turn, so it never
// needs to hold more than a piece.
const qint64 kSocketBufferBytes = 1024 * 1024;

const char *const kAdminHost = "127.0.0.1";

enum class ReadOutcome { Line, TimedOut, TooLarge };

// Moves what the socket holds to the end of `buffer`, never past the reply bound (the bound's
// bytes and a line feed).
void takeAvailable(QTcpSocket &socket, QByteArray *buffer)
{
    const qsizetype held = buffer->size();
    const qsizetype wanted = qsizetype(qMin<qint64>(socket.bytesAvailable(), kAdminReplyMaxBytes + 1 - held));
    buffer->resize(held + wanted);
    const qint64 got = socket.read(buffer->data() + held, wanted);
    buffer->resize(held + qsizetype(qMax<qint64>(got, 0)));
}

// Reads until the first line feed, within the waits and bounds above.
ReadOutcome readReplyLine(QTcpSocket &socket, QByteArray *buffer)
{
    const QDeadlineTimer overall(kAdminReadTotalMs);
    qsizetype scanned = 0;
    while (buffer->indexOf('\n', scanned) < 0) {
        scanned = buffer->size();
        if (scanned > kAdminReplyMaxBytes)
            return ReadOutcome::TooLarge;
        if (overall.hasExpired())
            return ReadOutcome::TimedOut;
        const int wait = int(qMin<qint64>(kAdminWaitMs, overall.remainingTime()));
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(wait))
            return ReadOutcome::TimedOut;
        takeAvailable(socket, buffer);
    }
    return ReadOutcome::Line;
}

} // namespace

QJsonObject ServerProcess::sendAdminCommand(const QJsonObject &request)
{
    QTcpSocket socket;
    socket.setReadBufferSize(kSocketBufferBytes);
    socket.connectToHost(QLatin1String(kAdminHost), quint16(adminPort), QIODevice::ReadWrite);
    if (!socket.waitForConnected(kAdminWaitMs)) {
        return AdminReply::failure(QStringLiteral("Could not connect to admin port 127.0.0.1:%1 (%2)")
                                       .arg(adminPort)
                                       .arg(socket.errorString()));
    }

    const QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
    if (socket.write(line) < 0 || !socket.waitForBytesWritten(kAdminWaitMs))
        return AdminReply::failure(QStringLiteral("Failed to send admin command"));

    QByteArray buffer;
    switch (readReplyLine(socket, &buffer)) {
    case ReadOutcome::TimedOut:
        return AdminReply::failure(QStringLiteral("Timed out waiting for admin response"));
    case ReadOutcome::TooLarge:
        return AdminReply::failure(
            QStringLiteral("Admin response larger than %1 bytes").arg(kAdminReplyMaxBytes));
    case ReadOutcome::Line:
        break;
    }
    socket.abort(); // the reply is read; the connection's buffers go before the parse needs memory
    return AdminReply::fromLine(std::move(buffer));
}
