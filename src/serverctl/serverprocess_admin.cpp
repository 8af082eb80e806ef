#include "serverctl/serverprocess.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QTcpSocket>

#include "serverctl/adminreply.h"

namespace {

const int kAdminWaitMs = 3000;
// A server that keeps sending without ever ending its line must not hold the window or grow the
// buffer without limit: one exchange's reading is bounded as a whole.
const int kAdminReadTotalMs = 10000;
const qsizetype kAdminReplyMaxBytes = 1024 * 1024;

const char *const kAdminHost = "127.0.0.1";

// Reads until the first line feed, within the waits and bounds above. Returns false on time-out.
bool readReplyLine(QTcpSocket &socket, QByteArray *buffer)
{
    const QDeadlineTimer overall(kAdminReadTotalMs);
    qsizetype scanned = 0;
    while (buffer->indexOf('\n', scanned) < 0) {
        scanned = buffer->size();
        if (scanned > kAdminReplyMaxBytes || overall.hasExpired())
            return false;
        const int wait = int(qMin<qint64>(kAdminWaitMs, overall.remainingTime()));
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(wait))
            return false;
        buffer->append(socket.read(kAdminReplyMaxBytes + 1 - scanned));
    }
    return true;
}

} // namespace

QJsonObject ServerProcess::sendAdminCommand(const QJsonObject &request)
{
    QTcpSocket socket;
    // Keeps the socket's own buffer within the reply bound as well.
    socket.setReadBufferSize(kAdminReplyMaxBytes + 1);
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
    if (!readReplyLine(socket, &buffer))
        return AdminReply::failure(QStringLiteral("Timed out waiting for admin response"));
    return AdminReply::fromLine(buffer);
}
