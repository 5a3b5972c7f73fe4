/*
 * Serves scripted HTTP answers on loopback. Each accepted socket collects bytes until the headers
 * and any Content-Length body are in. The request is then parsed, appended to m_requests and
 * handed to the current handler, and requestReceived is emitted. Finally the chosen response is
 * written, delayed, withheld or replaced by an abort. respond and setHandler both overwrite
 * m_handler, so only the latest script applies.
 */
#include "support/ScriptedHttpServer.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace {

// Unlisted codes get the generic phrase "Status".
QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

ScriptedHttpServer::ScriptedHttpServer(QObject *parent)
    : QObject(parent)
{
    // Until a test scripts otherwise, every request gets a 200 with an empty JSON-typed body.
    m_handler = [](const RecordedRequest &) { return ScriptedResponse{}; };
    connect(&m_server, &QTcpServer::newConnection, this, &ScriptedHttpServer::onConnection);
    // Port 0 lets the system pick a free port, which port() and baseUrl() read back.
    m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl ScriptedHttpServer::baseUrl(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
}

quint16 ScriptedHttpServer::port() const
{
    return m_server.serverPort();
}

void ScriptedHttpServer::respond(ScriptedResponse response)
{
    // The response is captured by value, so every later request gets the same copy.
    m_handler = [response](const RecordedRequest &) { return response; };
}

void ScriptedHttpServer::respond(int status, QByteArray body)
{
    ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    respond(response);
}

void ScriptedHttpServer::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

void ScriptedHttpServer::onConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // The lambda's capture keeps this per-socket buffer alive across readyRead calls.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
            if (headerEnd < 0)
                return;
            RecordedRequest request;
            const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.target = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines.at(i).trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon > 0)
                    request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
            }
            // A missing Content-Length counts as 0. With headerEnd 40 and length 10, at least 54
            // bytes must have arrived.
            const qsizetype length = request.headers.value("content-length", "0").toLongLong();
            if (buffer->size() < headerEnd + 4 + length)
                return;
            request.hasBody = request.headers.contains("content-length");
            request.body = buffer->mid(headerEnd + 4, length);
            buffer->clear();
            // Each connection carries one request; later bytes on it are ignored.
            disconnect(socket, &QTcpSocket::readyRead, this, nullptr);

            m_requests.append(request);
            const ScriptedResponse response = m_handler(request);
            // The request is recorded before the signal, so listeners already find it in
            // requests().
            Q_EMIT requestReceived();
            if (response.stall)
                return;
            // The socket deletes itself on disconnect, so a delayed answer must check it still
            // exists.
            QPointer<QTcpSocket> guard(socket);
            auto answer = [guard, response] {
                if (!guard)
                    return;
                if (response.closeWithoutAnswer) {
                    guard->abort();
                    return;
                }
                QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status)
                                 + "\r\nConnection: close\r\n";
                if (!response.contentType.isEmpty())
                    out += "Content-Type: " + response.contentType + "\r\n";
                for (const auto &[name, value] : response.headers)
                    out += name + ": " + value + "\r\n";
                out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n" + response.body;
                guard->write(out);
                guard->disconnectFromHost();
            };
            if (response.delayMs > 0)
                QTimer::singleShot(response.delayMs, this, answer);
            else
                answer();
        });
    }
}
