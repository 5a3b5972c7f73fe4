#include "terminal/TerminalPipeline.h"

#include "relay/Attempt.h"
#include "relay/RelayClient.h"
#include "terminal/Utf8Tail.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFuture>
#include <QFutureWatcher>
#include <QPointer>
#include <QPromise>
#include <QThread>
#include <QThreadPool>


#include <functional>
#include <stop_token>

namespace {

const QString kSource = QStringLiteral("desktop");

// Captured bytes the background encoder takes per round.
constexpr qint64 kEncodeRoundBytes = 512 * 1024;
// A round starts once this much waits: handing each small block to another thread would cost
// the GUI thread more than encoding it. An upload encodes what is left itself.
constexpr qint64 kEncodeRoundMinimumBytes = 256 * 1024;

const QString kNotSignedIn = QStringLiteral("not signed in");
const QString kApplicationQuit = QStringLiteral("the application quit");

// Uploads are sent from a thread of their own. Qt hands a request body to its network thread
// 16 KiB at a time, each piece through the event loop of the thread that sent the request; on
// the GUI thread, which a flood of terminal output keeps busy, a batch of a few megabytes would
// take seconds to leave.
QThread *uploadThread = nullptr;
QObject *uploadContext = nullptr;

void stopUploadThread()
{
    if (!uploadThread)
        return;
    uploadThread->quit();
    uploadThread->wait();
    delete uploadThread;
    uploadThread = nullptr;
    uploadContext = nullptr;
}

QObject *uploadThreadContext()
{
    if (!uploadContext) {
        uploadThread = new QThread;
        uploadThread->setObjectName(QStringLiteral("capture uploads"));
        uploadContext = new QObject;
        uploadContext->moveToThread(uploadThread);
        QObject::connect(uploadThread, &QThread::finished, uploadContext, &QObject::deleteLater);
        uploadThread->start();
        // Stopped with the application, before the objects it uses go.
        qAddPostRoutine(stopUploadThread);
    }
    return uploadContext;
}

} // namespace

// An upload under way: its answer, delivered on the GUI thread, and the coroutine waiting for it.
struct TerminalPipeline::SendState {
    std::weak_ptr<TerminalPipeline> pipeline;
    /// The relay's count of accepted chunks, or the error text.
    std::optional<Attempt<qint64>> outcome;
    SuspendedPtr waiting;

    void deliver(Attempt<qint64> delivered)
    {
        if (outcome)
            return;
        outcome = std::move(delivered);
        if (TerminalPipelinePtr owner = pipeline.lock(); owner && waiting)
            owner->resumeSuspended(waiting);
    }
};

// A session start or end, made on its own so that it holds no pipeline: what waits for it is resumed
// by its end, or by tearDownAll() when the answer can no longer come (the request is then left to
// the network manager).
struct TerminalPipeline::RequestWait {
    std::weak_ptr<TerminalPipeline> pipeline;
    SuspendedPtr waiting;
    bool done = false;
    /// A session start's answer, or its error text.
    std::optional<Attempt<TerminalSessionCreated>> created;

    void ended()
    {
        done = true;
        if (TerminalPipelinePtr owner = pipeline.lock(); owner && waiting)
            owner->resumeSuspended(waiting);
    }
};

namespace {

using RequestWaitPtr = std::shared_ptr<TerminalPipeline::RequestWait>;

QCoro::Task<void> startSession(RelayClientPtr client, QString source, RequestWaitPtr wait)
{
    auto call = client->createTerminalSession(source);
    Attempt<TerminalSessionCreated> created = co_await attempt(std::move(call));
    wait->created = std::move(created);
    wait->ended();
}

QCoro::Task<void> endSession(RelayClientPtr client, QString sessionId, RequestWaitPtr wait)
{
    auto call = client->endTerminalSession(sessionId);
    const Attempt<void> ended = co_await attempt(std::move(call));
    Q_UNUSED(ended);   // closing is best effort: the relay keeps what it stored either way
    wait->ended();
}

using SendStatePtr = std::shared_ptr<TerminalPipeline::SendState>;

// Encodes what the encoder had not reached, puts the body together and sends it.
QCoro::Task<qint64> sendBatch(RelayClient client, QString sessionId, QList<TerminalPipeline::OutgoingChunk> batch)
{
    QList<QByteArray> texts;
    texts.reserve(batch.size());
    for (const TerminalPipeline::OutgoingChunk &chunk : std::as_const(batch))
        texts.append(chunk.wireText());
    batch.clear();
    QByteArray body = TerminalPipeline::eventsBody(texts);
    texts.clear();
    auto call = client.appendEncodedTerminalEvents(sessionId, std::move(body));
    const qint64 accepted = co_await call;
    co_return accepted;
}

// Runs on the upload thread (the relay client keeps one network manager per thread). The answer
// goes back through the GUI thread's event loop; `app` outlives the upload thread, which stops
// with the application.
QCoro::Task<void> sendOnUploadThread(RelayClient client, QString sessionId,
                                     QList<TerminalPipeline::OutgoingChunk> batch, SendStatePtr state,
                                     QPointer<QCoreApplication> app)
{
    auto sending = sendBatch(std::move(client), std::move(sessionId), std::move(batch));
    Attempt<qint64> accepted = co_await attempt(std::move(sending));
    if (app) {
        QMetaObject::invokeMethod(
            app.data(), [state = std::move(state), accepted = std::move(accepted)]() mutable { state->deliver(std::move(accepted)); },
            Qt::QueuedConnection);
    }
}

// `client` is a copy made on the GUI thread: the upload goes with the token as it is now.
void sendFromUploadThread(RelayClient client, QString sessionId, QList<TerminalPipeline::OutgoingChunk> batch,
                          SendStatePtr state)
{
    QPointer<QCoreApplication> app = QCoreApplication::instance();
    QMetaObject::invokeMethod(
        uploadThreadContext(),
        [client = std::move(client), sessionId = std::move(sessionId), batch = std::move(batch),
         state = std::move(state), app]() mutable {
            sendOnUploadThread(std::move(client), std::move(sessionId), std::move(batch), std::move(state), app);
        },
        Qt::QueuedConnection);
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
    livePipelines().append(this);
    // Runs in the application's destruction, after the upload thread's own stop (registered later).
    static const bool tearDownRegistered = [] {
        qAddPostRoutine(tearDownAll);
        return true;
    }();
    Q_UNUSED(tearDownRegistered);
    m_batchTimer.setSingleShot(true);
    connect(&m_batchTimer, &QTimer::timeout, this, [this] { runScheduledUpload(weak_from_this()); });
}

// No tear-down: a pipeline dropped without end() leaves its session open, as the relay allows.
TerminalPipeline::~TerminalPipeline()
{
    livePipelines().removeOne(this);
}

QList<TerminalPipeline *> &TerminalPipeline::livePipelines()
{
    static QList<TerminalPipeline *> live;
    return live;
}

void TerminalPipeline::Park::await_suspend(std::coroutine_handle<> handle)
{
    auto suspended = std::make_shared<Suspended>(Suspended{handle});
    pipeline->m_suspended.append(suspended);
    arrange(suspended);
}

void TerminalPipeline::resumeSuspended(const SuspendedPtr &suspended)
{
    if (suspended->resumed)
        return;
    suspended->resumed = true;
    m_suspended.removeOne(suspended);
    suspended->handle.resume();
}

void TerminalPipeline::requestEnded()
{
    Q_EMIT requestFinished();
    if (m_requestWaiters.isEmpty())
        return;
    // From the event loop, as a queued signal would: the one that ended finishes first.
    QTimer::singleShot(0, this, [weak = weak_from_this(), due = std::exchange(m_requestWaiters, {})] {
        TerminalPipelinePtr self = weak.lock();
        if (!self)
            return;
        for (const SuspendedPtr &each : due)
            self->resumeSuspended(each);
    });
}

TerminalPipeline::Park TerminalPipeline::nextRequestEnd(TerminalPipeline *pipeline)
{
    return Park{pipeline, [pipeline](const SuspendedPtr &suspended) { pipeline->m_requestWaiters.append(suspended); }};
}

void TerminalPipeline::tearDownAll()
{
    // First no answer can come from the upload thread any more.
    stopUploadThread();
    QList<std::weak_ptr<TerminalPipeline>> all;
    for (TerminalPipeline *each : livePipelines()) {
        each->m_tornDown = true;
        each->m_batchTimer.stop();
        all.append(each->weak_from_this());
    }
    // Every coroutine resumed sees the pipeline torn down and ends without waiting again, or waits
    // for one that is resumed next (an end waiting for the upload under way).
    for (const std::weak_ptr<TerminalPipeline> &weak : std::as_const(all)) {
        TerminalPipelinePtr pipeline = weak.lock();
        while (pipeline && !pipeline->m_suspended.isEmpty())
            pipeline->resumeSuspended(pipeline->m_suspended.first());
    }
}

namespace {

// Runs the event loop until `done` holds or `limit` has passed; whether it holds.
bool runEventsUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        const qint64 left = limit.count() - clock.elapsed();
        if (left <= 0)
            return false;
        QEventLoop loop;
        QTimer::singleShot(std::min<qint64>(left, 20), &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

} // namespace

void TerminalPipeline::waitForQuietOutput(std::chrono::milliseconds quiet, std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    quint64 seen = s_captures;
    QElapsedTimer sinceLast;
    sinceLast.start();
    runEventsUntil(
        [&] {
            if (s_captures != seen) {
                seen = s_captures;
                sinceLast.restart();
            }
            return sinceLast.elapsed() >= quiet.count();
        },
        limit);
}

bool TerminalPipeline::endAllAndWait(std::chrono::milliseconds limit)
{
    QList<TerminalPipelinePtr> ending;
    for (TerminalPipeline *each : livePipelines()) {
        if (TerminalPipelinePtr pipeline = each->weak_from_this().lock()) {
            pipeline->end();
            ending.append(std::move(pipeline));
        }
    }
    // The pipelines an owner already ended are still finishing: they are waited for too.
    return runEventsUntil(
        [] {
            for (TerminalPipeline *each : livePipelines())
                if (each->m_isEnding)
                    return false;
            return true;
        },
        limit);
}

void TerminalPipeline::setSessionId(std::optional<QString> id)
{
    m_sessionId = std::move(id);
    Q_EMIT sessionIdChanged();
    updateHoldingBack();
}

void TerminalPipeline::setLastError(std::optional<QString> error)
{
    m_lastError = std::move(error);
    Q_EMIT lastErrorChanged();
    updateHoldingBack();
}

void TerminalPipeline::updateHoldingBack()
{
    const bool synced = backlogBytes() == 0;
    if (synced != m_synced) {
        m_synced = synced;
        Q_EMIT syncedChanged();
    }
    // Held back only while the relay is known to keep up; a failing relay must not stop the
    // terminal, so there the bound on what is queued applies instead.
    const qint64 backlog = backlogBytes();
    const bool hold = relayHealthy()
        && (m_holdingBack ? backlog >= m_options.lowWaterBytes : backlog > m_options.highWaterBytes);
    if (hold == m_holdingBack)
        return;
    m_holdingBack = hold;
    Q_EMIT holdingBackChanged();
}

QString TerminalPipeline::decodeRepairingUtf8(const QByteArray &bytes)
{
    // Nearly all output is well-formed: Qt's decoder is many times faster than the loop below.
    // It drops a leading byte order mark, which is text the child wrote and is kept.
    if (bytes.isValidUtf8() && !bytes.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(bytes);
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
        const Utf8Lead lead = utf8LeadOf(byte);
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
    // Written once per second: under load the captures come by the thousand.
    thread_local qint64 second = -1;
    thread_local QString text;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const qint64 current = now.toSecsSinceEpoch();
    if (current != second) {
        second = current;
        text = now.toString(Qt::ISODate);
    }
    return text;
}

QByteArray TerminalPipeline::encodeChunk(const TerminalEventChunk &chunk)
{
    return wire::encode(chunk);
}

QByteArray TerminalPipeline::OutgoingChunk::wireText() const
{
    if (!json.isEmpty())
        return json;
    return encodeChunk(TerminalEventChunk{seq, stream, decodeRepairingUtf8(bytes), ts});
}

QByteArray TerminalPipeline::eventsBody(const QList<QByteArray> &encodedChunks)
{
    // The codec writes an object as {"key":value} and an array as [a,b] with nothing between;
    // the chunks, the bulk of the body, are its own text.
    static const QByteArray head = QByteArrayLiteral("{\"chunks\":[");
    static const QByteArray tail = QByteArrayLiteral("]}");
    qsizetype size = head.size() + tail.size();
    for (const QByteArray &chunk : encodedChunks)
        size += chunk.size() + 1;
    QByteArray body;
    body.reserve(size);
    body.append(head);
    for (qsizetype i = 0; i < encodedChunks.size(); ++i) {
        if (i > 0)
            body.append(',');
        body.append(encodedChunks.at(i));
    }
    body.append(tail);
    return body;
}

QList<TerminalEventChunk> TerminalPipeline::pending() const
{
    QList<TerminalEventChunk> chunks;
    chunks.reserve(m_pending.size());
    for (const CapturedPtr &chunk : m_pending) // once encoded, a chunk keeps only its wire text
        chunks.append(wire::decode<TerminalEventChunk>(chunk->wireText()));
    return chunks;
}

void TerminalPipeline::start()
{
    if (m_sessionId || m_isEnding || m_starting || m_tornDown)
        return;
    m_starting = true;
    openSession(shared_from_this());
}

void TerminalPipeline::capture(const QString &stream, const QByteArray &block)
{
    // A character whose bytes straddle two reads goes whole with the later block of its stream;
    // only bytes that are really ill-formed are repaired.
    QByteArray &carry = stream == QLatin1String("input") ? m_inputCarry : m_outputCarry;
    QByteArray bytes = carry.isEmpty() ? block : carry + block;
    const qsizetype tail = incompleteUtf8Tail(bytes);
    carry = bytes.right(tail);
    bytes.chop(tail);
    if (!bytes.isEmpty())
        queueChunk(stream, bytes);
}

void TerminalPipeline::flushCarries()
{
    // The end of a stream: a character left incomplete is ill-formed for good.
    for (const QString &stream : {QStringLiteral("output"), QStringLiteral("input")}) {
        QByteArray &carry = stream == QLatin1String("input") ? m_inputCarry : m_outputCarry;
        if (!carry.isEmpty())
            queueChunk(stream, std::exchange(carry, QByteArray()));
    }
}

void TerminalPipeline::queueChunk(const QString &stream, const QByteArray &bytes)
{
    ++s_captures;
    ++m_seq;
    auto chunk = std::make_shared<Captured>(Captured{{m_seq, stream, bytes, timestampNow(), {}}, bytes.size()});
    m_pending.append(chunk);
    m_pendingBytes += bytes.size();
    m_toEncode.append(std::move(chunk));
    m_toEncodeBytes += bytes.size();
    dropOldestBeyondBound();
    encodeQueued();
    updateHoldingBack();
    scheduleUpload();
}

void TerminalPipeline::dropOldestBeyondBound()
{
    if (m_pendingBytes <= m_options.maxPendingBytes)
        return;
    qint64 dropped = 0;
    while (m_pendingBytes > m_options.maxPendingBytes && !m_pending.isEmpty()) {
        const CapturedPtr chunk = m_pending.takeFirst();
        if (m_toEncode.removeOne(chunk))
            m_toEncodeBytes -= chunk->size;
        m_pendingBytes -= chunk->size;
        dropped += chunk->size;
    }
    m_droppedBytes += dropped;
    Q_EMIT droppedBytesChanged();
}

void TerminalPipeline::encodeQueued()
{
    // One round at a time, on the thread pool, once enough waits; the text of a chunk depends on
    // nothing but the chunk, so nothing is shared with the GUI thread but the captured bytes.
    if (m_encoding || m_toEncode.isEmpty() || m_toEncodeBytes < kEncodeRoundMinimumBytes)
        return;
    m_encoding = true;
    // Small rounds: an upload that finds chunks not encoded yet encodes them itself, so what a
    // round has in hand is at most what may be encoded twice.
    qsizetype count = 0;
    qint64 roundBytes = 0;
    while (count < m_toEncode.size() && (count == 0 || roundBytes < kEncodeRoundBytes))
        roundBytes += m_toEncode.at(count++)->size;
    QList<CapturedPtr> round = m_toEncode.mid(0, count);
    m_toEncode.remove(0, count);
    m_toEncodeBytes -= roundBytes;
    QList<OutgoingChunk> toEncode;
    toEncode.reserve(round.size());
    for (const CapturedPtr &chunk : round)
        toEncode.append(static_cast<const OutgoingChunk &>(*chunk));

    auto promise = std::make_shared<QPromise<QList<QByteArray>>>();
    QFuture<QList<QByteArray>> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, toEncode] {
        QList<QByteArray> encoded;
        encoded.reserve(toEncode.size());
        for (const OutgoingChunk &chunk : toEncode)
            encoded.append(chunk.wireText());
        promise->addResult(std::move(encoded));
        promise->finish();
    });
    // The watcher reports on the GUI thread, and goes with the pipeline: a round that ends after
    // it reports to no one.
    auto *watcher = new QFutureWatcher<QList<QByteArray>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, round] {
        const QList<QByteArray> encoded = watcher->result();
        watcher->deleteLater();
        for (qsizetype i = 0; i < round.size() && i < encoded.size(); ++i) {
            const CapturedPtr &chunk = round.at(i);
            if (chunk->json.isEmpty()) {
                chunk->json = encoded.at(i);
                chunk->bytes = QByteArray(); // given back now rather than with the whole batch
            }
        }
        m_encoding = false;
        encodeQueued();
    });
    watcher->setFuture(future);
}

void TerminalPipeline::scheduleUpload()
{
    // Later captures join the scheduled upload; they never postpone it or add a second one. Under
    // load a full batch is sent without waiting out the rest of the 300 ms.
    if (m_tornDown)
        return;
    const bool now = relayHealthy() && underLoad();
    if (m_uploadScheduled) {
        if (now && m_batchTimer.isActive())
            m_batchTimer.start(0);
        return;
    }
    m_uploadScheduled = true;
    m_batchTimer.start(now ? std::chrono::milliseconds(0) : m_options.batchDelay);
}

void TerminalPipeline::end()
{
    if (m_isEnding)
        return;
    // Nothing was opened and nothing can be: there is no session to send to or close.
    const bool retryableStart = m_startFailed && !m_pending.isEmpty();
    if (m_tornDown || (!m_sessionId && !m_starting && !retryableStart))
        return;
    flushCarries();
    m_isEnding = true;
    m_batchTimer.stop();
    m_uploadScheduled = false;
    ++m_scheduleGeneration;
    // The terminal is being taken down: nothing holds it back any more.
    updateHoldingBack();
    finish(shared_from_this());
}

QCoro::Task<void> TerminalPipeline::openSession(std::shared_ptr<TerminalPipeline> self)
{
    RelayClientPtr client = self->m_client;
    QString source = kSource;
    std::optional<QString> failure;
    if (!client) {
        failure = kNotSignedIn;
    } else {
        auto wait = std::make_shared<RequestWait>();
        wait->pipeline = self;
        startSession(client, source, wait);
        if (!wait->done) {
            Park park{self.get(), [wait](const SuspendedPtr &suspended) { wait->waiting = suspended; }};
            co_await park;
        }
        if (!wait->created) {
            failure = kApplicationQuit;
        } else if (const Attempt<TerminalSessionCreated> &created = *wait->created; !created) {
            failure = created.error;
        } else {
            self->m_startFailed = false;
            self->setSessionId(created->id);
            self->setLastError(std::nullopt);
        }
    }
    if (failure) {
        self->m_startFailed = true;
        self->setLastError(failure);
    }
    self->m_starting = false;
    self->requestEnded();
}

QCoro::Task<void> TerminalPipeline::runScheduledUpload(std::weak_ptr<TerminalPipeline> weak)
{
    std::shared_ptr<TerminalPipeline> self = weak.lock();
    if (!self)
        co_return;
    const quint64 generation = self->m_scheduleGeneration;
    // A relay that refused the session, or was away, when the terminal opened gets another chance
    // with each upload, so what the terminal captured still reaches it.
    if (!self->m_sessionId && self->m_startFailed && !self->m_starting && !self->m_isEnding && !self->m_tornDown
        && !self->m_pending.isEmpty()) {
        self->m_starting = true;
        co_await openSession(self);
    }
    TerminalPipeline *pipeline = self.get();
    bool uploaded = false;
    for (;;) {
        // Only after end() can another upload be under way (its last one): this one follows it.
        while (self->m_uploadInFlight && !self->m_tornDown) {
            Park park = nextRequestEnd(pipeline);
            co_await park;
        }
        if (!self->m_sessionId || self->m_pending.isEmpty() || self->m_tornDown)
            break;
        QString sessionId = *self->m_sessionId;
        uploaded = co_await upload(self, sessionId);
        // Under load the next batch follows at once: a full batch is waiting, or the terminal is
        // held back and captures nothing that would schedule it. Otherwise what was captured
        // meanwhile goes with the next scheduled upload (below).
        if (!uploaded || self->m_scheduleGeneration != generation || !self->relayHealthy() || !self->underLoad())
            break;
    }
    if (self->m_scheduleGeneration == generation) {
        self->m_uploadScheduled = false;
        // What was captured while the upload was under way leaves after the batching delay, even
        // when the terminal has gone quiet since and no capture would schedule it. A failed upload
        // waits for the next capture (or the end), so a relay that is down is not hammered.
        if (uploaded && !self->m_pending.isEmpty() && self->relayHealthy())
            self->scheduleUpload();
    }
}

QCoro::Task<bool> TerminalPipeline::upload(std::shared_ptr<TerminalPipeline> self, QString sessionId)
{
    if (self->m_tornDown)
        co_return false;
    if (self->m_pending.isEmpty())
        co_return true;
    // The oldest chunks, up to the batch size; a block larger than that goes alone.
    qsizetype count = 0;
    qint64 batchBytes = 0;
    while (count < self->m_pending.size()) {
        const qint64 size = self->m_pending.at(count)->size;
        if (count > 0 && batchBytes + size > self->m_options.maxBatchBytes)
            break;
        batchBytes += size;
        ++count;
    }
    QList<CapturedPtr> batch = self->m_pending.mid(0, count);
    self->m_pending.remove(0, count);
    self->m_pendingBytes -= batchBytes;
    self->m_inFlightBytes = batchBytes;
    self->m_uploadInFlight = true;

    // What the encoder has not reached yet (captured a moment ago) is encoded on the upload thread;
    // the batch leaves the encoder's queue, which holds captures in order, as the batch does.
    QList<OutgoingChunk> outgoing;
    outgoing.reserve(batch.size());
    for (const CapturedPtr &chunk : batch)
        outgoing.append(static_cast<const OutgoingChunk &>(*chunk));
    // (Everything the encoder's queue holds is pending, so the batch's part of it comes first.)
    qsizetype handedOver = 0;
    for (const CapturedPtr &chunk : batch) {
        if (handedOver < self->m_toEncode.size() && self->m_toEncode.at(handedOver) == chunk) {
            self->m_toEncodeBytes -= chunk->size;
            ++handedOver;
        }
    }
    self->m_toEncode.remove(0, handedOver);

    RelayClientPtr client = self->m_client;
    std::optional<QString> failure;
    if (!client) {
        failure = kNotSignedIn;
    } else {
        auto state = std::make_shared<SendState>();
        state->pipeline = self;
        sendFromUploadThread(*client, sessionId, std::move(outgoing), state);
        Park park{self.get(), [state](const SuspendedPtr &suspended) { state->waiting = suspended; }};
        co_await park;
        if (!state->outcome)   // without an answer only when torn down
            failure = kApplicationQuit;
        else if (!*state->outcome)
            failure = state->outcome->error;
    }
    self->m_inFlightBytes = 0;
    if (failure) {
        // Back in front of what was captured meanwhile, so the next upload keeps the order.
        self->m_pending = batch + self->m_pending;
        self->m_pendingBytes += batchBytes;
        self->dropOldestBeyondBound();
        self->setLastError(failure);
    } else {
        self->setLastError(std::nullopt);
    }
    self->m_uploadInFlight = false;
    self->updateHoldingBack();
    self->requestEnded();
    co_return !failure;
}

QCoro::Task<void> TerminalPipeline::finish(std::shared_ptr<TerminalPipeline> self)
{
    // Let a request under way finish first: a session still being opened is closed too, and a
    // batch that fails is put back before the last upload takes the queue.
    TerminalPipeline *pipeline = self.get();
    while ((self->m_starting || self->m_uploadInFlight) && !self->m_tornDown) {
        Park park = nextRequestEnd(pipeline);
        co_await park;
    }
    if (!self->m_sessionId && self->m_startFailed && !self->m_pending.isEmpty() && !self->m_tornDown) {
        self->m_starting = true;
        co_await openSession(self);
    }
    if (self->m_sessionId && !self->m_tornDown) {
        QString sessionId = *self->m_sessionId;
        // Everything queued when the end began, batch after batch; a relay that keeps failing
        // gets a bounded number of attempts.
        const CapturedPtr last = self->m_pending.isEmpty() ? nullptr : self->m_pending.back();
        int failures = 0;
        while (last && self->m_pending.contains(last)) {
            while (self->m_uploadInFlight && !self->m_tornDown) {
                Park park = nextRequestEnd(pipeline);
                co_await park;
            }
            if (!self->m_pending.contains(last) || self->m_tornDown)
                break;
            const bool uploaded = co_await upload(self, sessionId);
            if (uploaded)
                continue;
            if (++failures >= self->m_options.endUploadAttempts || self->m_tornDown)
                break;
            const std::chrono::milliseconds pause = self->m_options.endRetryPause;
            Park park{pipeline, [pipeline, pause](const SuspendedPtr &suspended) {
                          QTimer::singleShot(pause, pipeline, [weak = pipeline->weak_from_this(), suspended] {
                              if (TerminalPipelinePtr owner = weak.lock())
                                  owner->resumeSuspended(suspended);
                          });
                      }};
            co_await park;
        }
        RelayClientPtr client = self->m_client;
        // Torn down, the request would wait for an event loop that no longer runs.
        if (!self->m_tornDown && client) {
            auto wait = std::make_shared<RequestWait>();
            wait->pipeline = self;
            endSession(client, sessionId, wait);
            if (!wait->done) {
                Park park{pipeline, [wait](const SuspendedPtr &suspended) { wait->waiting = suspended; }};
                co_await park;
            }
        }
        self->setSessionId(std::nullopt);
        self->m_seq = 0;
    }
    // Ended: what is captured from now on waits for a new start(), which only the owner makes.
    self->m_startFailed = false;
    self->m_isEnding = false;
}
