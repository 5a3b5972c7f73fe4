#include "shell/TeskCloudClient.h"

#include "relay/RelayError.h"
#include "shell/ClientError.h"
#include "shell/QueueWire.h"
#include "shell/StreamLineFramer.h"

#include "relay/NetworkManager.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

namespace {

constexpr int kVerdictTimeoutMs = 60'000;

QUrl appendingPath(const QUrl &baseURL, const QString &components)
{
    QUrl url = baseURL;
    QString path = url.path(QUrl::FullyDecoded);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + components, QUrl::DecodedMode);
    return url;
}

QByteArray bearer(const QString &token)
{
    // Sent even when the token is empty: the relay answers 401 and the stream keeps retrying.
    return QByteArrayLiteral("Bearer ") + token.toUtf8();
}

} // namespace

class TeskCloudClient::Stream : public QObject, public std::enable_shared_from_this<Stream> {
public:
    Stream(QUrl url, QString token, Timing timing, SnapshotHandler onSnapshot, ConnectionHandler onConnectionChange)
        : m_url(std::move(url))
        , m_token(std::move(token))
        , m_timing(timing)
        , m_onSnapshot(std::move(onSnapshot))
        , m_onConnectionChange(std::move(onConnectionChange))
    {
        m_waitTimer.setSingleShot(true);
        QObject::connect(&m_waitTimer, &QTimer::timeout, this, [this] {
            if (m_phase == Phase::waiting)
                attempt();
        });
    }

    ~Stream() override { dropReply(); }

    void start() { attempt(); }

    void cancel()
    {
        const Phase was = m_phase;
        m_phase = Phase::ended;
        m_waitTimer.stop();
        if (was == Phase::connecting || was == Phase::reading) {
            dropReply();
            report(false);
        }
    }

private:
    enum class Phase { connecting, reading, waiting, ended };

    void attempt()
    {
        m_phase = Phase::connecting;
        m_framer = StreamLineFramer();
        QNetworkRequest request(m_url);
        request.setTransferTimeout(int(m_timing.idleTimeout.count()));
        request.setRawHeader("Authorization", bearer(m_token));
        QNetworkReply *reply = networkManager().get(request);
        m_reply = reply;
        QObject::connect(reply, &QNetworkReply::metaDataChanged, this, [this] { onHead(); });
        QObject::connect(reply, &QNetworkReply::readyRead, this, [this] { onData(); });
        QObject::connect(reply, &QNetworkReply::finished, this, [this] { onFinished(); });
    }

    void onHead()
    {
        if (m_phase != Phase::connecting || !m_reply)
            return;
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return;
        if (m_reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid() && !m_reply->isFinished())
            return; // the manager follows it; the next head decides
        const auto self = shared_from_this();
        if (status.toInt() == 200) {
            m_phase = Phase::reading;
            report(true);
        } else if (m_reply->error() == QNetworkReply::NoError || m_reply->isFinished()) {
            fail(); // "unexpected status": the body is not read
        }
        // An error status is left to finish on its own first: the network layer reports it and
        // breaking in before that leaves it reporting twice.
    }

    void onData()
    {
        const auto self = shared_from_this();
        onHead();
        if (m_phase != Phase::reading || !m_reply)
            return;
        deliver(m_framer.feed(m_reply->readAll()));
    }

    void onFinished()
    {
        const auto self = shared_from_this();
        onHead();
        if (m_phase == Phase::connecting) {
            fail(); // no HTTP answer at all
            return;
        }
        if (m_phase != Phase::reading || !m_reply)
            return;
        if (m_reply->error() != QNetworkReply::NoError) {
            fail(); // refused, reset, or the idle limit passed
            return;
        }
        deliver(m_framer.feed(m_reply->readAll()));
        if (m_phase == Phase::reading)
            deliver(m_framer.finish());
        if (m_phase != Phase::reading)
            return;
        // The relay closed the stream: no report, the owner keeps its online state.
        dropReply();
        waitAndRetry();
    }

    void deliver(const QList<QByteArray> &lines)
    {
        for (const QByteArray &line : lines) {
            if (m_phase != Phase::reading)
                return; // cancelled between lines
            if (std::optional<Snapshot> snapshot = QueueWire::snapshotFromLine(QString::fromUtf8(line)))
                m_onSnapshot(std::move(*snapshot));
        }
    }

    void fail()
    {
        dropReply();
        m_phase = Phase::waiting;
        report(false);
        if (m_phase == Phase::waiting)
            waitAndRetry();
    }

    void waitAndRetry()
    {
        m_phase = Phase::waiting;
        m_waitTimer.start(m_timing.reconnectDelay);
    }

    void report(bool online)
    {
        if (m_onConnectionChange)
            m_onConnectionChange(online);
    }

    void dropReply()
    {
        if (!m_reply)
            return;
        QNetworkReply *reply = m_reply;
        m_reply = nullptr;
        QObject::disconnect(reply, nullptr, this, nullptr);
        // A reply that already failed finishes on its own; deleting it ends the transfer.
        if (!reply->isFinished() && reply->error() == QNetworkReply::NoError)
            reply->abort();
        reply->deleteLater();
    }

    QUrl m_url;
    QString m_token;
    Timing m_timing;
    SnapshotHandler m_onSnapshot;
    ConnectionHandler m_onConnectionChange;
    Phase m_phase = Phase::ended;
    QPointer<QNetworkReply> m_reply;
    StreamLineFramer m_framer;
    QTimer m_waitTimer;
};

TeskCloudClient::TeskCloudClient(QUrl baseURL, QString token, QObject *parent)
    : TeskCloudClient(std::move(baseURL), std::move(token), Timing{}, parent)
{}

TeskCloudClient::TeskCloudClient(QUrl baseURL, QString token, Timing timing, QObject *parent)
    : TeskClient(parent)
    , m_baseURL(std::move(baseURL))
    , m_token(std::move(token))
    , m_timing(timing)
{}

TeskCloudClient::~TeskCloudClient()
{
    disconnect();
}

void TeskCloudClient::connect(SnapshotHandler onSnapshot, ConnectionHandler onConnectionChange)
{
    disconnect();
    // Deleted later: a stream may be cancelled from inside one of its own callbacks.
    m_stream = std::shared_ptr<Stream>(new Stream(streamURL(m_baseURL), m_token, m_timing, std::move(onSnapshot),
                                                  std::move(onConnectionChange)),
                                       [](Stream *stream) { stream->deleteLater(); });
    const std::shared_ptr<Stream> stream = m_stream;
    stream->start();
}

void TeskCloudClient::disconnect()
{
    if (!m_stream)
        return;
    const std::shared_ptr<Stream> stream = std::move(m_stream);
    m_stream.reset();
    stream->cancel();
}

QCoro::Task<void> TeskCloudClient::submitVerdict(QString interruptId, Verdict verdict)
{
    QNetworkRequest request(verdictURL(m_baseURL, interruptId));
    request.setTransferTimeout(kVerdictTimeoutMs);
    request.setRawHeader("Authorization", bearer(m_token));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QByteArray body = QueueWire::writeVerdict(verdict);
    QPointer<QNetworkReply> reply = networkManager().post(request, body);
    QNetworkReply *pending = reply.data();
    if (!pending->isFinished())
        co_await pending;
    if (!reply)
        throw TransportError(QNetworkReply::OperationCanceledError, QStringLiteral("The request was cancelled."));
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owned(reply.data(),
                                                                    [](QNetworkReply *r) { r->deleteLater(); });
    const QVariant status = owned->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        if (owned->error() != QNetworkReply::NoError)
            throw TransportError(owned->error(), owned->errorString());
        throw ClientError::server(QStringLiteral("no response"));
    }
    const int code = status.toInt();
    if (code == 409)
        throw ClientError::alreadyResolved();
    if (code < 200 || code > 299)
        throw ClientError::server(QStringLiteral("status %1").arg(code));
}

QUrl TeskCloudClient::streamURL(const QUrl &baseURL)
{
    return appendingPath(baseURL, QStringLiteral("v1/stream"));
}

QUrl TeskCloudClient::verdictURL(const QUrl &baseURL, const QString &interruptId)
{
    return appendingPath(baseURL, QStringLiteral("v1/interrupts/") + interruptId + QStringLiteral("/verdict"));
}
