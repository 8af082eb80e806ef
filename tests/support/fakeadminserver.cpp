/*
 * Runs a small TCP server on its own thread that answers each request line with a scripted reply
 * and keeps a record of what it received. The constructor starts the thread and waits until the
 * port is known; the destructor raises a stop flag and joins it. Connections are served one after
 * another, so a reply that holds its connection open keeps the next client waiting. The handler
 * and the record are shared with the test's thread under one mutex.
 */
#include "support/fakeadminserver.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>

namespace {

// Blocking waits are cut into slices of this length so that the loops notice the stop flag soon.
const int kPollMs = 20;
const int kRequestReadLimitMs = 5000;

// Sets SO_LINGER to zero so that closing sends a reset instead of an orderly shutdown.
void closeWithReset(QTcpSocket *socket)
{
    // Must be set before abort(), which closes the descriptor. Lingering on with a time of zero
    // makes the close discard unsent data and send a reset.
    const struct linger hard = {1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    socket->abort();
}

} // namespace

FakeReply FakeReply::bytes(const QByteArray &data, End end)
{
    FakeReply reply;
    reply.chunks = {data};
    reply.end = end;
    return reply;
}

FakeReply FakeReply::json(const QJsonObject &object)
{
    return bytes(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}

FakeReply FakeReply::silent()
{
    FakeReply reply;
    reply.end = End::HoldOpen;
    return reply;
}

QString FakeAdminServer::commandOf(const QByteArray &requestLine)
{
    return QJsonDocument::fromJson(requestLine).object().value(QStringLiteral("cmd")).toString();
}

FakeAdminServer::FakeAdminServer(Handler replyHandler) : handler(std::move(replyHandler))
{
    thread.reset(QThread::create([this] { serve(); }));
    thread->start();
    listening.acquire();
}

FakeAdminServer::~FakeAdminServer()
{
    stopping = true;
    thread->wait();
}

void FakeAdminServer::setHandler(Handler replyHandler)
{
    QMutexLocker lock(&mutex);
    handler = std::move(replyHandler);
}

QList<FakeAdminServer::Request> FakeAdminServer::requests() const
{
    QMutexLocker lock(&mutex);
    return received;
}

QList<QJsonObject> FakeAdminServer::requestObjects() const
{
    QList<QJsonObject> objects;
    for (const Request &request : requests())
        objects.append(QJsonDocument::fromJson(request.line).object());
    return objects;
}

QStringList FakeAdminServer::commands() const
{
    QStringList names;
    for (const Request &request : requests())
        names.append(commandOf(request.line));
    return names;
}

int FakeAdminServer::requestCount() const
{
    QMutexLocker lock(&mutex);
    return int(received.size());
}

FakeReply FakeAdminServer::replyFor(const QByteArray &line)
{
    Handler current;
    {
        QMutexLocker lock(&mutex);
        // Copied under the lock but called outside it, so a handler may itself call requests() or
        // setHandler() without a deadlock. It runs on the server's thread.
        current = handler;
    }
    return current ? current(line) : FakeReply::json({{QStringLiteral("ok"), true}});
}

void FakeAdminServer::serve()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    listenPort = server.serverPort();
    clock.start();
    // Released only after the port and the clock are set, as the constructor returns on this
    // signal.
    listening.release();

    while (!stopping) {
        if (!server.waitForNewConnection(kPollMs))
            continue;
        std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
        QByteArray request;
        QElapsedTimer reading;
        reading.start();
        while (!request.contains('\n') && !stopping && reading.elapsed() < kRequestReadLimitMs &&
               socket->state() == QAbstractSocket::ConnectedState) {
            socket->waitForReadyRead(kPollMs);
            request += socket->readAll();
        }
        // Anything after the first newline is dropped. Without a newline the index is -1 and the
        // line is empty, so a request cut short is still recorded and answered.
        const QByteArray line = request.left(request.indexOf('\n'));
        {
            // Recorded before the reply goes out, so a client that has its answer can already find
            // its request in the list.
            QMutexLocker lock(&mutex);
            received.append({line, clock.elapsed()});
        }
        handleConnection(socket.get(), line);
    }
}

void FakeAdminServer::handleConnection(QTcpSocket *socket, const QByteArray &line)
{
    const FakeReply reply = replyFor(line);
    for (qsizetype i = 0; i < reply.chunks.size() && !stopping; ++i) {
        if (i > 0 && reply.delayBetweenChunksMs > 0)
            QThread::msleep(ulong(reply.delayBetweenChunksMs));
        if (socket->state() != QAbstractSocket::ConnectedState)
            return;
        socket->write(reply.chunks.at(i));
        // Each chunk is handed to the system before the next delay starts; otherwise the chunks
        // could leave together.
        while (socket->bytesToWrite() > 0 && socket->state() == QAbstractSocket::ConnectedState && !stopping)
            socket->waitForBytesWritten(kPollMs);
    }
    switch (reply.end) {
    case FakeReply::End::Close:
        socket->disconnectFromHost();
        // The disconnect may already be complete, and waiting on an unconnected socket would only
        // give a warning.
        if (socket->state() != QAbstractSocket::UnconnectedState)
            socket->waitForDisconnected(1000);
        break;
    case FakeReply::End::Reset:
        closeWithReset(socket);
        break;
    case FakeReply::End::HoldOpen:
        // Waiting for data is also how the client's own close is noticed, which ends the loop.
        while (!stopping && socket->state() == QAbstractSocket::ConnectedState)
            socket->waitForReadyRead(kPollMs);
        break;
    }
}
