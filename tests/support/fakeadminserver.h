#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QSemaphore>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

// What the fake admin server does with one connection after it has read the request line.
struct FakeReply {
    enum class End { Close, Reset, HoldOpen };

    QList<QByteArray> chunks; // written in order
    int delayBetweenChunksMs = 0;
    End end = End::Close;

    static FakeReply bytes(const QByteArray &data, End end = End::Close);
    static FakeReply json(const QJsonObject &object); // one compact line and a line feed
    static FakeReply silent();                        // reads the request, never answers
};

// A loopback admin server on its own thread. The host's admin exchange blocks its thread without
// running the event loop, so the peer has to live elsewhere. Records every request line.
class FakeAdminServer {
public:
    using Handler = std::function<FakeReply(const QByteArray &requestLine)>;
    struct Request {
        QByteArray line;
        qint64 receivedMs; // since the server started
    };

    // The "cmd" of a request line (empty when it has none): for handlers that answer by command.
    static QString commandOf(const QByteArray &requestLine);

    explicit FakeAdminServer(Handler handler = nullptr);
    ~FakeAdminServer();

    quint16 port() const { return listenPort; }
    qint64 now() const { return clock.elapsed(); } // on the clock of Request::receivedMs
    void setHandler(Handler handler);
    QList<Request> requests() const;
    QList<QJsonObject> requestObjects() const;
    QStringList commands() const; // the "cmd" of every request so far, in order
    int requestCount() const;

private:
    void serve();
    void handleConnection(class QTcpSocket *socket, const QByteArray &line);
    FakeReply replyFor(const QByteArray &line);

    mutable QMutex mutex;
    Handler handler;
    QList<Request> received;
    std::atomic<bool> stopping{false};
    quint16 listenPort = 0;
    QElapsedTimer clock;
    QSemaphore listening;
    std::unique_ptr<QThread> thread;
};
