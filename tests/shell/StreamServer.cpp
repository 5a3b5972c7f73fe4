/*
 * Runs a loopback HTTP listener on a free port that parses each request's head and body, records
 * the request, asks the handler for a StreamScript and writes that script back. onConnection
 * collects each socket's bytes in its own buffer until the head and the declared body are
 * complete, then detaches readyRead so each connection is served once. Requests whose target ends
 * in /v1/health skip the handler and are answered by the healthy flag. answer sends either a sized
 * or empty body in one write or, for a 200 with pieces, the head followed by timed pieces.
 * m_sockets holds guarded pointers to every accepted socket for openConnections and dropAll.
 */
#include "StreamServer.h"

#include <QTimer>

#include <memory>

StreamServer::StreamServer(Handler handler, QObject *parent)
    : QObject(parent)
    , m_handler(std::move(handler))
{
    connect(&m_server, &QTcpServer::newConnection, this, &StreamServer::onConnection);
    // Port 0 lets the system choose a free port, which baseUrl reads back through serverPort.
    m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl StreamServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_server.serverPort()));
}

int StreamServer::openConnections() const
{
    int n = 0;
    // A QPointer turns null once the socket's deleteLater has run, so deleted sockets count as
    // closed instead of being dereferenced.
    for (const auto &socket : m_sockets)
        n += socket && socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    return n;
}

void StreamServer::dropAll()
{
    for (const auto &socket : m_sockets) {
        if (socket)
            socket->abort();
    }
}

void StreamServer::onConnection()
{
    // Loops because one newConnection signal can stand for several waiting connections.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        m_sockets.append(socket);
        // Shared so the buffer lives exactly as long as this socket's readyRead lambda, which
        // holds the only copy.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            StreamRequest request;
            const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.target = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                QByteArray line = lines.at(i);
                if (line.endsWith('\r'))
                    line.chop(1);
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0)
                    continue;
                QByteArray value = line.mid(colon + 1);
                if (value.startsWith(' '))
                    value.remove(0, 1);
                request.headers.insert(line.left(colon).trimmed().toLower(), value);
            }
            const qsizetype length = request.headers.value("content-length", "0").trimmed().toLongLong();
            // Waits for the whole body: with the blank line at 40 and a content-length of 10, the
            // buffer needs 54 bytes.
            if (buffer->size() < headEnd + 4 + length)
                return;
            request.body = buffer->mid(headEnd + 4, length);
            // Any bytes that arrive on this socket later are ignored.
            disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
            if (request.target.endsWith("/v1/health")) {
                ++m_healthRequests;
                // When unhealthy nothing is written and the socket stays open, so the client sees
                // a hang rather than a refusal.
                if (healthy) {
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
                    socket->disconnectFromHost();
                }
                return;
            }
            // Zero-based position among recorded requests; health requests never advance it.
            const int index = int(m_requests.size());
            m_requests.append(request);
            StreamScript script = m_handler(index, request);
            Q_EMIT requestReceived();
            answer(socket, std::move(script));
        });
    }
}

void StreamServer::answer(QPointer<QTcpSocket> socket, StreamScript script)
{
    if (script.noAnswer || !socket)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(script.status) + " Status\r\n"
                      "Content-Type: text/event-stream\r\nConnection: close\r\n";
    // Non-200 statuses and empty 200s go out in one write; piece delays are ignored and their
    // bytes joined.
    if (script.status != 200 || script.pieces.isEmpty()) {
        QByteArray body;
        for (const StreamPiece &piece : script.pieces)
            body += piece.bytes;
        if (script.status == 204 || script.status == 304)
            body.clear();
        // A 200 with no pieces and closeAtEnd false gets neither a length nor a close: an open,
        // silent stream.
        if (script.closeAtEnd || script.status != 200)
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        socket->write(head + "\r\n" + body);
        if (script.closeAtEnd)
            socket->disconnectFromHost();
        return;
    }
    // No length: the body runs until the connection closes.
    socket->write(head + "\r\n");
    int at = 0;
    for (const StreamPiece &piece : script.pieces) {
        at += piece.delayMs;
        // Delays add up: pieces {0,a}, {40,b}, {40,c} are written at 0, 40 and 80 ms. With the
        // socket as context, the timers do not fire once it is destroyed.
        QTimer::singleShot(at, socket, [socket, bytes = piece.bytes] {
            if (socket)
                socket->write(bytes);
        });
    }
    if (script.closeAtEnd) {
        // One millisecond after the last piece, so the close comes after the final write.
        QTimer::singleShot(at + 1, socket, [socket] {
            if (socket)
                socket->disconnectFromHost();
        });
    }
}
