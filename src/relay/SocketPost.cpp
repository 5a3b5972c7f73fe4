#include "relay/SocketPost.h"

#include "relay/HttpAnswerReader.h"

#include <QObject>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#if QT_CONFIG(ssl)
#include <QSslSocket>
#endif

#include <coroutine>
#include <memory>
#include <utility>

namespace {

QNetworkReply::NetworkError networkErrorOf(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
        return QNetworkReply::SslHandshakeFailedError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

bool isHeaderSafe(const QByteArray &text)
{
    return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

// One post under way, on the thread that made it. What waits for it is resumed from the event
// loop once the answer is in or the post failed, or at once when the thread finishes (its loop
// is gone), so nothing is left suspended.
class PostRun : public QObject {
public:
    PostRun(QUrl url, QList<QPair<QByteArray, QByteArray>> headers, QByteArray body, qint64 maxAnswerBytes,
            int idleTimeoutMs)
        : m_url(std::move(url))
        , m_headers(std::move(headers))
        , m_body(std::move(body))
        , m_reader(maxAnswerBytes)
    {
        m_idle.setSingleShot(true);
        m_idle.setInterval(idleTimeoutMs);
        connect(&m_idle, &QTimer::timeout, this, [this] {
            finish(QNetworkReply::TimeoutError, QStringLiteral("no progress in time"));
        });
    }

    SocketPostAnswer answer;
    bool finished = false;
    std::coroutine_handle<> waiting;

    void start()
    {
        const QString scheme = m_url.scheme().toLower();
        const bool secure = scheme == QLatin1String("https");
        if ((!secure && scheme != QLatin1String("http")) || m_url.host().isEmpty())
            return finish(QNetworkReply::ProtocolUnknownError, QStringLiteral("not an http or https address"));
        QByteArray head = requestHead();
        if (head.isEmpty())
            return finish(QNetworkReply::ProtocolInvalidOperationError, QStringLiteral("a header holds a line break"));
        if (secure) {
#if QT_CONFIG(ssl)
            if (!QSslSocket::supportsSsl())
                return finish(QNetworkReply::SslHandshakeFailedError, QStringLiteral("TLS is not available"));
            auto *socket = new QSslSocket(this);
            m_socket = socket;
            connect(socket, &QSslSocket::encrypted, this, [this, head] { sendRequest(head); });
#else
            return finish(QNetworkReply::SslHandshakeFailedError, QStringLiteral("TLS is not available"));
#endif
        } else {
            m_socket = new QTcpSocket(this);
            connect(m_socket, &QTcpSocket::connected, this, [this, head] { sendRequest(head); });
        }
        connect(m_socket, &QTcpSocket::bytesWritten, this, [this] { m_idle.start(); });
        connect(m_socket, &QTcpSocket::readyRead, this, &PostRun::readArrived);
        connect(m_socket, &QTcpSocket::errorOccurred, this, &PostRun::socketFailed);
        connect(m_socket, &QTcpSocket::disconnected, this, &PostRun::peerClosed);
        // The thread's end stops the post: its loop will not carry it any further.
        connect(QThread::currentThread(), &QThread::finished, this, [this] {
            if (!finished)
                finish(QNetworkReply::OperationCanceledError, QStringLiteral("the thread ended"));
            resumeWaiting();
        }, Qt::DirectConnection);
        m_idle.start();
        const quint16 port = quint16(m_url.port(secure ? 443 : 80));
#if QT_CONFIG(ssl)
        if (secure)
            return static_cast<QSslSocket *>(m_socket)->connectToHostEncrypted(m_url.host(), port);
#endif
        m_socket->connectToHost(m_url.host(), port);
    }

private:
    // The request line and headers; empty when a header would break a line.
    QByteArray requestHead() const
    {
        QByteArray target = m_url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        if (target.isEmpty())
            target = "/";
        QByteArray host = m_url.host(QUrl::FullyEncoded).toLatin1();
        if (host.contains(':'))
            host = '[' + host + ']';
        if (m_url.port() != -1)
            host += ':' + QByteArray::number(m_url.port());
        QByteArray head = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
        for (const auto &[name, value] : m_headers) {
            if (!isHeaderSafe(name) || !isHeaderSafe(value) || name.contains(':'))
                return {};
            head += name + ": " + value + "\r\n";
        }
        // A connection of its own: a kept-alive one may be closed by the server just as the next post
        // goes out, and a post is never sent a second time.
        head += "Content-Length: " + QByteArray::number(m_body.size()) + "\r\nConnection: close\r\n\r\n";
        return head;
    }

    void sendRequest(const QByteArray &head)
    {
        // Without the delay Nagle's algorithm puts on a last small piece.
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_socket->write(head);
        // The socket keeps the body (shared, not copied) until it has gone out.
        m_socket->write(std::exchange(m_body, {}));
        m_idle.start();
    }

    void readArrived()
    {
        if (finished)
            return;
        m_idle.start();
        switch (m_reader.take(m_socket->readAll())) {
        case HttpAnswerReader::State::Reading:
            return;
        case HttpAnswerReader::State::Done:
            return finishWithAnswer();
        case HttpAnswerReader::State::TooLarge:
            answer.tooLarge = true;
            return finish(std::nullopt, {});
        case HttpAnswerReader::State::Malformed:
            return finish(QNetworkReply::ProtocolFailure, QStringLiteral("the answer is not HTTP"));
        }
    }

    void socketFailed(QAbstractSocket::SocketError error)
    {
        // A relay may answer and close before it has read the whole body: the answer counts.
        readArrived();
        if (finished)
            return;
        if (error == QAbstractSocket::RemoteHostClosedError)
            return peerClosed();
        finish(networkErrorOf(error), m_socket->errorString());
    }

    void peerClosed()
    {
        readArrived();
        if (finished)
            return;
        if (m_reader.closed() == HttpAnswerReader::State::Done)
            return finishWithAnswer();
        finish(QNetworkReply::RemoteHostClosedError, QStringLiteral("the connection closed before the answer ended"));
    }

    void finishWithAnswer()
    {
        answer.status = m_reader.status();
        answer.body = m_reader.takeBody();
        finish(std::nullopt, {});
    }

    void finish(std::optional<QNetworkReply::NetworkError> error, const QString &text)
    {
        if (finished)
            return;
        finished = true;
        answer.error = error;
        answer.errorString = text;
        m_idle.stop();
        if (m_socket) {
            m_socket->disconnect(this);
            m_socket->abort();
        }
        // From the event loop: the caller goes on, and may let this go, outside the socket's signal.
        QMetaObject::invokeMethod(this, [this] { resumeWaiting(); }, Qt::QueuedConnection);
    }

    void resumeWaiting()
    {
        if (std::coroutine_handle<> handle = std::exchange(waiting, {}))
            handle.resume();
    }

    QUrl m_url;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    QByteArray m_body;
    HttpAnswerReader m_reader;
    QTimer m_idle;
    QTcpSocket *m_socket = nullptr;
};

struct PostEnd {
    PostRun *run;
    bool await_ready() const noexcept { return run->finished; }
    void await_suspend(std::coroutine_handle<> handle) { run->waiting = handle; }
    void await_resume() const noexcept {}
};

struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

} // namespace

QCoro::Task<SocketPostAnswer> socketPost(QUrl url, QList<QPair<QByteArray, QByteArray>> headers, QByteArray body,
                                         qint64 maxAnswerBytes, int idleTimeoutMs)
{
    std::unique_ptr<PostRun, DeleteLater> run(
        new PostRun(std::move(url), std::move(headers), std::move(body), maxAnswerBytes, idleTimeoutMs));
    run->start();
    PostEnd end{run.get()};
    co_await end;
    SocketPostAnswer answer = std::move(run->answer);
    co_return answer;
}
