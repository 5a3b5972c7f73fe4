#pragma once

// A tiny HTTP/1.1 server on 127.0.0.1 for tests: it records every request and answers what the
// test scripts, so statuses, bodies, stalls and closed connections can be forced.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QTcpServer>
#include <QUrl>

#include <functional>

struct RecordedRequest {
    QByteArray method;
    QByteArray target;                   // path and query as sent
    QMap<QByteArray, QByteArray> headers; // names lowercased
    QByteArray body;
    bool hasBody = false;                 // a Content-Length or chunked body was sent
};

struct ScriptedResponse {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    int delayMs = 0;          // wait before answering
    bool stall = false;       // never answer
    bool closeWithoutAnswer = false;
    QList<QPair<QByteArray, QByteArray>> headers{};  // further header lines, as given
};

class ScriptedHttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest &)>;

    explicit ScriptedHttpServer(QObject *parent = nullptr);

    /// "http://127.0.0.1:PORT/" plus an optional base path.
    QUrl baseUrl(const QString &path = QStringLiteral("/")) const;
    quint16 port() const;

    /// Answers every request with this response.
    void respond(ScriptedResponse response);
    void respond(int status, QByteArray body);
    /// Answers by a function of the request.
    void setHandler(Handler handler);

    const QList<RecordedRequest> &requests() const { return m_requests; }
    void clear() { m_requests.clear(); }

Q_SIGNALS:
    void requestReceived();

private:
    void onConnection();

    QTcpServer m_server;
    Handler m_handler;
    QList<RecordedRequest> m_requests;
};
