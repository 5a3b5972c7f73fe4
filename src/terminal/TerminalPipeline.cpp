#include "terminal/TerminalPipeline.h"

#include "relay/RelayError.h"

#include <QDateTime>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace {

const QString kSource = QStringLiteral("desktop");

// Length of the well-formed sequence a lead byte starts, and the allowed range of its second byte
// (the Unicode table of well-formed UTF-8 byte sequences); 0 for a byte that starts none.
struct Lead {
    int length;
    unsigned char low;
    unsigned char high;
};

Lead leadOf(unsigned char byte)
{
    if (byte >= 0xC2 && byte <= 0xDF)
        return {2, 0x80, 0xBF};
    if (byte == 0xE0)
        return {3, 0xA0, 0xBF};
    if ((byte >= 0xE1 && byte <= 0xEC) || byte == 0xEE || byte == 0xEF)
        return {3, 0x80, 0xBF};
    if (byte == 0xED)
        return {3, 0x80, 0x9F};
    if (byte == 0xF0)
        return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3)
        return {4, 0x80, 0xBF};
    if (byte == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

} // namespace

std::shared_ptr<TerminalPipeline> TerminalPipeline::create(RelayClientPtr client)
{
    return create(std::move(client), Options{});
}

std::shared_ptr<TerminalPipeline> TerminalPipeline::create(RelayClientPtr client, Options options)
{
    return std::shared_ptr<TerminalPipeline>(new TerminalPipeline(std::move(client), options));
}

TerminalPipeline::TerminalPipeline(RelayClientPtr client, Options options)
    : m_client(std::move(client))
    , m_options(options)
{
    m_batchTimer.setSingleShot(true);
    connect(&m_batchTimer, &QTimer::timeout, this, [this] { runScheduledUpload(weak_from_this()); });
}

// No tear-down: a pipeline dropped without end() leaves its session open, as the relay allows.
TerminalPipeline::~TerminalPipeline() = default;

void TerminalPipeline::setSessionId(std::optional<QString> id)
{
    m_sessionId = std::move(id);
    Q_EMIT sessionIdChanged();
}

void TerminalPipeline::setLastError(std::optional<QString> error)
{
    m_lastError = std::move(error);
    Q_EMIT lastErrorChanged();
}

QString TerminalPipeline::decodeRepairingUtf8(const QByteArray &bytes)
{
    // One U+FFFD per maximal ill-formed subpart, as the Unicode standard recommends (QString's own
    // decoder writes one per byte).
    QString text;
    text.reserve(bytes.size());
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        const unsigned char byte = data[i];
        if (byte < 0x80) {
            text.append(QChar(byte));
            ++i;
            continue;
        }
        const Lead lead = leadOf(byte);
        if (lead.length == 0) {
            text.append(QChar::ReplacementCharacter);
            ++i;
            continue;
        }
        char32_t code = byte & (0xFF >> (lead.length + 1));
        qsizetype j = i + 1;
        bool complete = true;
        for (int k = 1; k < lead.length; ++k, ++j) {
            const unsigned char low = k == 1 ? lead.low : 0x80;
            const unsigned char high = k == 1 ? lead.high : 0xBF;
            if (j >= size || data[j] < low || data[j] > high) {
                complete = false;
                break;
            }
            code = (code << 6) | (data[j] & 0x3F);
        }
        if (!complete) {
            // The lead and the continuation bytes that fit it make one ill-formed sequence.
            text.append(QChar::ReplacementCharacter);
            i = j;
            continue;
        }
        if (QChar::requiresSurrogates(code)) {
            text.append(QChar(QChar::highSurrogate(code)));
            text.append(QChar(QChar::lowSurrogate(code)));
        } else {
            text.append(QChar(char16_t(code)));
        }
        i = j;
    }
    return text;
}

QString TerminalPipeline::timestampNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

void TerminalPipeline::start()
{
    if (m_sessionId || m_isEnding || m_starting)
        return;
    m_starting = true;
    openSession(shared_from_this());
}

void TerminalPipeline::capture(const QString &stream, const QByteArray &bytes)
{
    ++m_seq;
    m_pending.append(TerminalEventChunk{m_seq, stream, decodeRepairingUtf8(bytes), timestampNow()});
    m_pendingSizes.append(bytes.size());
    m_pendingBytes += bytes.size();
    dropOldestBeyondBound();
    scheduleUpload();
}

void TerminalPipeline::dropOldestBeyondBound()
{
    if (m_pendingBytes <= m_options.maxPendingBytes)
        return;
    qint64 dropped = 0;
    while (m_pendingBytes > m_options.maxPendingBytes && !m_pending.isEmpty()) {
        const qint64 size = m_pendingSizes.takeFirst();
        m_pending.removeFirst();
        m_pendingBytes -= size;
        dropped += size;
    }
    m_droppedBytes += dropped;
    Q_EMIT droppedBytesChanged();
}

void TerminalPipeline::scheduleUpload()
{
    // Later captures join the scheduled upload; they never postpone it or add a second one.
    if (m_uploadScheduled)
        return;
    m_uploadScheduled = true;
    m_batchTimer.start(m_options.batchDelay);
}

void TerminalPipeline::end()
{
    if (m_isEnding)
        return;
    // Nothing was opened and nothing can be: there is no session to send to or close.
    const bool retryableStart = m_startFailed && !m_pending.isEmpty();
    if (!m_sessionId && !m_starting && !retryableStart)
        return;
    m_isEnding = true;
    m_batchTimer.stop();
    m_uploadScheduled = false;
    ++m_scheduleGeneration;
    finish(shared_from_this());
}

QCoro::Task<void> TerminalPipeline::openSession(std::shared_ptr<TerminalPipeline> self)
{
    RelayClientPtr client = self->m_client;
    QString source = kSource;
    std::optional<QString> failure;
    try {
        if (!client)
            throw RelayError(QStringLiteral("not signed in"));
        const TerminalSessionCreated created = co_await client->createTerminalSession(source);
        self->m_startFailed = false;
        self->setSessionId(created.id);
        self->setLastError(std::nullopt);
    } catch (const std::exception &error) {
        failure = errorDescription(error);
    }
    if (failure) {
        self->m_startFailed = true;
        self->setLastError(failure);
    }
    self->m_starting = false;
    Q_EMIT self->requestFinished();
}

QCoro::Task<void> TerminalPipeline::runScheduledUpload(std::weak_ptr<TerminalPipeline> weak)
{
    std::shared_ptr<TerminalPipeline> self = weak.lock();
    if (!self)
        co_return;
    const quint64 generation = self->m_scheduleGeneration;
    // A relay that refused the session, or was away, when the terminal opened gets another chance
    // with each upload, so what the terminal captured still reaches it.
    if (!self->m_sessionId && self->m_startFailed && !self->m_starting && !self->m_isEnding
        && !self->m_pending.isEmpty()) {
        self->m_starting = true;
        co_await openSession(self);
    }
    // Only after end() can another upload be under way (its last one): this one follows it.
    TerminalPipeline *pipeline = self.get();
    while (self->m_uploadInFlight)
        co_await qCoro(pipeline, &TerminalPipeline::requestFinished);
    if (self->m_sessionId && !self->m_pending.isEmpty()) {
        QString sessionId = *self->m_sessionId;
        const bool uploaded = co_await upload(self, sessionId);
        Q_UNUSED(uploaded);
    }
    if (self->m_scheduleGeneration == generation)
        self->m_uploadScheduled = false;
}

QCoro::Task<bool> TerminalPipeline::upload(std::shared_ptr<TerminalPipeline> self, QString sessionId)
{
    if (self->m_pending.isEmpty())
        co_return true;
    QList<TerminalEventChunk> batch = std::exchange(self->m_pending, {});
    QList<qint64> sizes = std::exchange(self->m_pendingSizes, {});
    const qint64 batchBytes = std::exchange(self->m_pendingBytes, 0);
    self->m_uploadInFlight = true;
    RelayClientPtr client = self->m_client;
    std::optional<QString> failure;
    try {
        co_await client->appendTerminalEvents(sessionId, batch);
    } catch (const std::exception &error) {
        failure = errorDescription(error);
    }
    if (failure) {
        // Back in front of what was captured meanwhile, so the next upload keeps the order.
        self->m_pending = batch + self->m_pending;
        self->m_pendingSizes = sizes + self->m_pendingSizes;
        self->m_pendingBytes += batchBytes;
        self->dropOldestBeyondBound();
        self->setLastError(failure);
    } else {
        self->setLastError(std::nullopt);
    }
    self->m_uploadInFlight = false;
    Q_EMIT self->requestFinished();
    co_return !failure;
}

QCoro::Task<void> TerminalPipeline::finish(std::shared_ptr<TerminalPipeline> self)
{
    // Let a request under way finish first: a session still being opened is closed too, and a
    // batch that fails is put back before the last upload takes the queue.
    TerminalPipeline *pipeline = self.get();
    while (self->m_starting || self->m_uploadInFlight)
        co_await qCoro(pipeline, &TerminalPipeline::requestFinished);
    if (!self->m_sessionId && self->m_startFailed && !self->m_pending.isEmpty()) {
        self->m_starting = true;
        co_await openSession(self);
    }
    if (self->m_sessionId) {
        QString sessionId = *self->m_sessionId;
        for (int attempt = 1; attempt <= self->m_options.endUploadAttempts; ++attempt) {
            const bool uploaded = co_await upload(self, sessionId);
            if (uploaded || attempt == self->m_options.endUploadAttempts)
                break;
            const std::chrono::milliseconds pause = self->m_options.endRetryPause;
            co_await QCoro::sleepFor(pause);
        }
        RelayClientPtr client = self->m_client;
        try {
            co_await client->endTerminalSession(sessionId);
        } catch (const std::exception &) {
            // Closing is best effort: the relay keeps what it stored either way.
        }
        self->setSessionId(std::nullopt);
        self->m_seq = 0;
    }
    // Ended: what is captured from now on waits for a new start(), which only the owner makes.
    self->m_startFailed = false;
    self->m_isEnding = false;
}
