#pragma once

// A loopback HTTP server for event-stream tests: each connection gets a scripted answer whose
// body goes out in timed pieces, so line framing across reads, silent streams, clean closes and
// refused statuses can all be forced.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <functional>

struct StreamRequest {
    QByteArray method;
    QByteArray target;
    QMap<QByteArray, QByteArray> headers; // names lowercased, values as sent (only CR LF removed)
    QByteArray body;
};

struct StreamPiece {
    int delayMs = 0; // after the previous piece (or the head)
    QByteArray bytes;
};

struct StreamScript {
    int status = 200;
    QList<StreamPiece> pieces;
    bool closeAtEnd = true;  // false: keep the connection open, silent, after the last piece
    bool noAnswer = false;   // never send a head
};

class StreamServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<StreamScript(int index, const StreamRequest &request)>;

    explicit StreamServer(Handler handler, QObject *parent = nullptr);

    QUrl baseUrl() const;
    const QList<StreamRequest> &requests() const { return m_requests; }
    int openConnections() const;
    /// Closes every open connection at once (the server goes away mid-stream).
    void dropAll();

    /// GET .../v1/health is answered here, not recorded and not handed to the handler (the client
    /// asks it every few seconds while its stream is open): 200 while `healthy`, else no answer.
    bool healthy = true;
    int healthRequests() const { return m_healthRequests; }

Q_SIGNALS:
    void requestReceived();

private:
    void onConnection();
    void answer(QPointer<QTcpSocket> socket, StreamScript script);

    QTcpServer m_server;
    Handler m_handler;
    QList<StreamRequest> m_requests;
    int m_healthRequests = 0;
    QList<QPointer<QTcpSocket>> m_sockets;
};
