#include "shell/TeskCloudClient.h"

#include "platform/WorkerThreads.h"
#include "relay/RelayError.h"
#include "shell/ClientError.h"
#include "shell/QueueWire.h"
#include "shell/StreamLineFramer.h"

#include "relay/NetworkManager.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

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

/// Snapshots are read off the GUI thread: a stream hands its data lines to this queue, a pool
/// thread reads them in order and posts each result back to the stream, which delivers it.
struct SnapshotDecoder {
    std::mutex mutex;
    std::deque<QByteArray> lines;
    bool draining = false;
    /// Used by the one drain under way (the mutex hands it from one to the next); it decodes only
    /// the interrupts that changed since the line before.
    QueueWire::LineReader reader;
    /// The stream the results go to; cleared (under the mutex) before the stream goes away, so
    /// a result is only ever posted to a live stream.
    QObject *receiver = nullptr;
    std::function<void(std::optional<QueueUpdate>)> deliver;
};

namespace {

QThreadPool *g_decodePool = nullptr;

/// Made on first use (from the GUI thread, as streams live there); it goes with the application,
/// after the reads still under way have finished.
QThreadPool &decodePool()
{
    if (!g_decodePool) {
        g_decodePool = new QThreadPool();
        g_decodePool->setMaxThreadCount(2);
        g_decodePool->setExpiryTimeout(idleWorkerExpiryMs);
        QObject::connect(QCoreApplication::instance(), &QObject::destroyed, [] {
            QThreadPool *pool = std::exchange(g_decodePool, nullptr);
            pool->waitForDone();
            delete pool;
        });
    }
    return *g_decodePool;
}

void drain(const std::shared_ptr<SnapshotDecoder> &decoder)
{
    for (;;) {
        QByteArray line;
        {
            const std::lock_guard lock(decoder->mutex);
            if (decoder->lines.empty() || !decoder->receiver) {
                decoder->lines.clear();
                decoder->draining = false;
                return;
            }
            line = std::move(decoder->lines.front());
            decoder->lines.pop_front();
        }
        std::optional<QueueUpdate> snapshot = decoder->reader.read(line);
        line = QByteArray();
        const std::lock_guard lock(decoder->mutex);
        if (!decoder->receiver)
            continue;
        QMetaObject::invokeMethod(
            decoder->receiver,
            [deliver = decoder->deliver, snapshot = std::move(snapshot)]() mutable { deliver(std::move(snapshot)); },
            Qt::QueuedConnection);
    }
}

} // namespace

class TeskCloudClient::Stream : public QObject, public std::enable_shared_from_this<Stream> {
public:
    Stream(QUrl url, QString token, Timing timing, UpdateHandler onSnapshot, ConnectionHandler onConnectionChange)
        : m_url(std::move(url))
        , m_token(std::move(token))
        , m_timing(timing)
        , m_onSnapshot(std::move(onSnapshot))
        , m_onConnectionChange(std::move(onConnectionChange))
        , m_framer(timing.maxLineBytes)
        , m_decoder(std::make_shared<SnapshotDecoder>())
    {
        m_decoder->receiver = this;
        m_decoder->deliver = [this](std::optional<QueueUpdate> snapshot) { onDecoded(std::move(snapshot)); };
        m_waitTimer.setSingleShot(true);
        QObject::connect(&m_waitTimer, &QTimer::timeout, this, [this] {
            if (m_phase == Phase::waiting)
                attempt();
        });
        m_healthTimer.setInterval(m_timing.healthInterval);
        QObject::connect(&m_healthTimer, &QTimer::timeout, this, [this] { askHealth(); });
    }

    ~Stream() override
    {
        stopDecoding();
        dropReply();
    }

    void start() { attempt(); }
    bool isWaiting() const { return m_phase == Phase::waiting; }

    void cancel()
    {
        const Phase was = m_phase;
        m_phase = Phase::ended;
        m_waitTimer.stop();
        stopDecoding();
        if (was == Phase::connecting || was == Phase::reading || m_offlineOwed) {
            m_offlineOwed = false;
            dropReply();
            report(false);
        }
    }

private:
    enum class Phase { connecting, reading, waiting, ended };

    /// Lines handed to the decoder and not yet back: reading stops here until one comes back,
    /// so a peer that sends faster than snapshots can be read only fills the bounded buffers.
    static constexpr int kMaxLinesInFlight = 2;

    void attempt()
    {
        m_phase = Phase::connecting;
        m_framer.reset();
        QNetworkRequest request(m_url);
        request.setTransferTimeout(int(m_timing.idleTimeout.count()));
        request.setRawHeader("Authorization", bearer(m_token));
        QNetworkReply *reply = networkManager().get(request);
        reply->setReadBufferSize(kReadBufferBytes);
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
            m_healthTimer.start();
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
        readAvailable();
    }

    /// Frames one buffer's worth of what the reply holds, while the decoder has room. A peer that
    /// keeps the buffer full would otherwise hold the GUI thread here: what is left is taken up
    /// again after the events already waiting.
    void readAvailable()
    {
        if (m_phase != Phase::reading || !m_reply || m_inFlight >= kMaxLinesInFlight
            || m_reply->bytesAvailable() <= 0)
            return;
        take(m_framer.feed(m_reply->read(kReadBufferBytes)));
        if (m_framer.overflowed()) {
            fail(); // a line past the cap: this connection cannot be read any further
            return;
        }
        if (m_reply && m_reply->bytesAvailable() > 0 && !m_readQueued) {
            m_readQueued = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_readQueued = false;
                    const auto self = weak_from_this().lock();
                    if (!self)
                        return; // let go since: only waiting for its deletion
                    readAvailable();
                },
                Qt::QueuedConnection);
        }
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
        // What is left is bounded by the read buffer: it all goes in, paused or not.
        take(m_framer.feed(m_reply->readAll()));
        if (m_framer.overflowed()) {
            fail();
            return;
        }
        take(m_framer.finish());
        // The relay closed the stream: no report, the owner keeps its online state.
        dropReply();
        waitAndRetry();
    }

    /// Hands the data lines on for reading; every other line is dropped here.
    void take(const QList<QByteArray> &lines)
    {
        for (const QByteArray &line : lines) {
            if (!line.startsWith("data:"))
                continue;
            ++m_inFlight;
            const std::lock_guard lock(m_decoder->mutex);
            m_decoder->lines.push_back(line);
            if (!m_decoder->draining) {
                m_decoder->draining = true;
                decodePool().start([decoder = m_decoder] { drain(decoder); });
            }
        }
    }

    void onDecoded(std::optional<QueueUpdate> snapshot)
    {
        // A line read before the stream was let go can still arrive while it waits for its
        // deletion: nothing owns it any more and the line is dropped.
        const auto self = weak_from_this().lock();
        if (!self)
            return;
        --m_inFlight;
        if (m_phase == Phase::ended)
            return; // cancelled between lines
        if (snapshot)
            m_onSnapshot(std::move(*snapshot));
        if (m_phase == Phase::ended)
            return;
        if (m_inFlight == 0 && m_offlineOwed) {
            // The attempt failed after these lines were read: they go first, then the report.
            m_offlineOwed = false;
            report(false);
            if (m_phase == Phase::waiting)
                waitAndRetry();
            return;
        }
        readAvailable();
    }

    void fail()
    {
        dropReply();
        m_phase = Phase::waiting;
        if (m_inFlight > 0) {
            m_offlineOwed = true;
            return;
        }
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

    void stopDecoding()
    {
        const std::lock_guard lock(m_decoder->mutex);
        m_decoder->receiver = nullptr;
        m_decoder->lines.clear();
    }

    /// One health question at a time, while the stream is read; anything but 200 in time fails it.
    void askHealth()
    {
        if (m_phase != Phase::reading) {
            m_healthTimer.stop();
            return;
        }
        if (m_health)
            return;
        QNetworkRequest request(m_url.resolved(QUrl(QStringLiteral("health"))));
        request.setTransferTimeout(int(m_timing.healthTimeout.count()));
        QNetworkReply *reply = networkManager().get(request);
        m_health = reply;
        QObject::connect(reply, &QNetworkReply::finished, this, [this, reply] {
            reply->deleteLater();
            if (m_health != reply)
                return;
            m_health = nullptr;
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (m_phase == Phase::reading && (reply->error() != QNetworkReply::NoError || status != 200)) {
                const auto self = shared_from_this();
                fail();
            }
        });
    }

    void dropHealth()
    {
        m_healthTimer.stop();
        if (QNetworkReply *reply = std::exchange(m_health, nullptr)) {
            QObject::disconnect(reply, nullptr, this, nullptr);
            reply->abort();
            reply->deleteLater();
        }
    }

    void dropReply()
    {
        dropHealth();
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
    UpdateHandler m_onSnapshot;
    ConnectionHandler m_onConnectionChange;
    Phase m_phase = Phase::ended;
    QPointer<QNetworkReply> m_reply;
    StreamLineFramer m_framer;
    std::shared_ptr<SnapshotDecoder> m_decoder;
    int m_inFlight = 0;
    bool m_offlineOwed = false;
    bool m_readQueued = false;
    QTimer m_waitTimer;
    QTimer m_healthTimer;
    QPointer<QNetworkReply> m_health;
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
    // The updates are applied here, in their order (they all come on this thread).
    auto current = std::make_shared<Snapshot>();
    connectUpdates(
        [current, onSnapshot = std::move(onSnapshot)](QueueUpdate update) {
            std::move(update).applyTo(*current);
            onSnapshot(*current);
        },
        std::move(onConnectionChange));
}

void TeskCloudClient::connectUpdates(UpdateHandler onSnapshot, ConnectionHandler onConnectionChange)
{
    disconnect();
    // Deleted later: a stream may be cancelled from inside one of its own callbacks.
    m_stream = std::shared_ptr<Stream>(new Stream(streamURL(m_baseURL), m_token, m_timing, std::move(onSnapshot),
                                                  std::move(onConnectionChange)),
                                       [](Stream *stream) { stream->deleteLater(); });
    const std::shared_ptr<Stream> stream = m_stream;
    stream->start();
}

bool TeskCloudClient::isWaitingToReconnect() const
{
    return m_stream && m_stream->isWaiting();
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
    QPointer<QNetworkReply> reply = sendRequest(request, "POST", body);
    ReplyEnd end{reply};
    co_await end;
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
