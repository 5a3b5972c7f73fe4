#include "terminal/TerminalPipeline.h"

#include "platform/ConfigFolder.h"
#include "relay/RelayClient.h"
#include "terminal/CaptureSpool.h"
#include "terminal/CaptureUploadThread.h"
#include "terminal/TerminalPipelineSpool.h"
#include "terminal/Utf8Tail.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QUuid>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <functional>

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
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] {
        if (!m_uploadScheduled && !m_tornDown && !m_isEnding) {
            m_uploadScheduled = true;
            m_batchTimer.start(0);
        }
    });
    m_leftTimer.setSingleShot(true);
    connect(&m_leftTimer, &QTimer::timeout, this, [this] { sendLeft(shared_from_this()); });
    m_sessionKey = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (spooling())
        m_spoolDir = std::make_shared<SpoolDir>(
            QDir(m_options.spoolFolder).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces)));
}

// No tear-down: a pipeline dropped without end() leaves its session open, as the relay allows.
TerminalPipeline::~TerminalPipeline()
{
    livePipelines().removeOne(this);
    // What the relay has not stored of the spool stays on disk, for the next start to send.
    for (const CapturedPtr &chunk : std::as_const(m_pending)) {
        if (chunk->spool && !chunk->spool->failed) {
            chunk->spool->keep = true;
            m_spoolDir->keep = true;
        }
    }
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
    CaptureUploadThread::stop();
    QList<std::weak_ptr<TerminalPipeline>> all;
    for (TerminalPipeline *each : livePipelines()) {
        each->m_tornDown = true;
        each->m_batchTimer.stop();
        each->m_retryTimer.stop();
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

void TerminalPipeline::setSpoolError(const QString &error)
{
    m_spoolFailed = true;
    if (m_spoolError == error)
        return;
    m_spoolError = error;
    Q_EMIT spoolErrorChanged();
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
    const qint64 backlog = spooling() ? std::max(backlogBytes(), spoolUsage()) : backlogBytes();
    // With a spool the backlog may grow on disk up to three quarters of its bound.
    const qint64 high = spooling() ? m_options.maxSpoolBytes / 4 * 3 : m_options.highWaterBytes;
    const qint64 low = spooling() ? m_options.maxSpoolBytes / 2 : m_options.lowWaterBytes;
    const bool hold = relayHealthy() && (m_holdingBack ? backlog >= low : backlog > high);
    if (hold == m_holdingBack)
        return;
    m_holdingBack = hold;
    Q_EMIT holdingBackChanged();
}

QList<TerminalEventChunk> TerminalPipeline::pending() const
{
    QList<TerminalEventChunk> chunks;
    chunks.reserve(m_pending.size());
    for (const CapturedPtr &chunk : m_pending) {
        const QString text = decodeRepairingUtf8(bytesOf(*chunk).value_or(QByteArray()));
        chunks.append(TerminalEventChunk{chunk->seq, chunk->stream, text, chunk->ts});
    }
    return chunks;
}

void TerminalPipeline::start()
{
    if (m_sessionId || m_isEnding || m_starting || m_tornDown)
        return;
    m_starting = true;
    openSession(shared_from_this(), m_sessionKey, m_client ? std::make_shared<RelayClient>(*m_client) : nullptr);
}

void TerminalPipeline::capture(const QString &stream, const QByteArray &block)
{
    // A character whose bytes straddle two reads goes whole with the later block of its stream;
    // only bytes that are really ill-formed are repaired. The block is kept as the terminal read
    // it (shared, not copied): the chunk is the carried start of a character, then the block but
    // for its own cut-off end, joined only where it is sent or spooled, off this thread.
    QByteArray &carry = stream == QLatin1String("input") ? m_inputCarry : m_outputCarry;
    if (block.size() < 3) {
        // Too short to tell its end on its own (a cut character may begin in the carry): a few
        // bytes, joined here.
        QByteArray bytes = carry + block;
        const qsizetype tail = incompleteUtf8Tail(bytes);
        carry = bytes.right(tail);
        bytes.chop(tail);
        if (!bytes.isEmpty())
            queueChunk(stream, Held{{}, bytes, bytes.size()});
        return;
    }
    // Only the last three bytes decide the tail, and they are all in the block.
    const qsizetype tail = incompleteUtf8Tail(block);
    Held held{std::exchange(carry, block.right(tail)), block, 0};
    held.size = held.lead.size() + block.size() - tail;
    if (held.size > 0)
        queueChunk(stream, std::move(held));
}

void TerminalPipeline::flushCarries()
{
    // The end of a stream: a character left incomplete is ill-formed for good.
    for (const QString &stream : {QStringLiteral("output"), QStringLiteral("input")}) {
        QByteArray &carry = stream == QLatin1String("input") ? m_inputCarry : m_outputCarry;
        if (!carry.isEmpty()) {
            const qint64 size = carry.size();
            queueChunk(stream, Held{{}, std::exchange(carry, QByteArray()), size});
        }
    }
}

void TerminalPipeline::queueChunk(const QString &stream, Held bytes)
{
    ++s_captures;
    ++m_seq;
    const qint64 size = bytes.size;
    auto chunk = std::make_shared<Captured>();
    // The first capture of a key is the signed-in user's, when it is known whose the token is.
    if (m_pending.isEmpty() || m_pending.last()->key != m_sessionKey) {
        if (!m_keyUsers.contains(m_sessionKey) && m_client)
            noteKeyUser(m_sessionKey, accountOf(m_client->token()));
    }
    chunk->key = m_sessionKey;
    chunk->order = ++m_order;
    chunk->seq = m_seq;
    chunk->stream = stream;
    chunk->ts = timestampNow();
    chunk->size = size;
    chunk->held = std::move(bytes);
    if (!(spooling() && spill(*chunk)))
        m_memoryBytes += chunk->size;
    m_pending.append(std::move(chunk));
    m_pendingBytes += size;
    dropOldestBeyondBound();
    updateHoldingBack();
    scheduleUpload();
}

TerminalPipeline::Options TerminalPipeline::drawerOptions()
{
    Options options;
    try {
        options.spoolFolder = QDir(ConfigFolder::path()).filePath(QStringLiteral("capture-spool"));
    } catch (const std::exception &) {
    }
    return options;
}

bool TerminalPipeline::spill(Captured &chunk)
{
    // A file that could not be made or written: memory only from then on.
    if (m_spoolFile && m_spoolFile->failed)
        m_spoolFailed = true;
    if (m_spoolFailed)
        return false;
    // Each chunk framed (header line, bytes), so that a later start can send the file on its own.
    QByteArray header = CaptureSpool::frameHeader(chunk.seq, chunk.stream, chunk.ts, chunk.size);
    if (m_spoolDir->owner.expired())
        m_spoolDir->owner = weak_from_this();   // before the upload thread first uses the folder
    if (!m_spoolFile || m_spoolFile->key != m_sessionKey
        || (m_spoolFile->end > 0 && m_spoolFile->end + header.size() + chunk.size > m_options.spoolFileBytes)) {
        auto next = std::make_shared<SpoolFile>(
            m_spoolDir, QDir(m_spoolDir->path).filePath(CaptureSpool::spoolFileName(++m_spoolFileNumber, m_sessionKey)));
        next->key = m_sessionKey;
        next->earlier = std::exchange(m_spoolFile, next);
        m_spoolFiles.removeIf([](const std::weak_ptr<SpoolFile> &file) { return file.expired(); });
        m_spoolFiles.append(m_spoolFile);
    }
    SpoolFile &spool = *m_spoolFile;
    const qint64 headerAt = spool.end;
    chunk.spool = m_spoolFile;
    chunk.spoolOffset = headerAt + header.size();
    spool.end = chunk.spoolOffset + chunk.size;
    // The header leads the chunk's bytes in one piece: one hand-over per chunk, and the block
    // itself is still not copied.
    Held framed = std::exchange(chunk.held, Held{});
    framed.size += header.size();
    framed.lead = framed.lead.isEmpty() ? std::move(header) : header + framed.lead;
    spool.add(headerAt, std::move(framed), m_options.memoryBytes, m_spoolFile);
    return true;
}

QByteArray TerminalPipeline::Held::joined() const
{
    return sliced(0, size);
}

QByteArray TerminalPipeline::Held::sliced(qint64 from, qint64 count) const
{
    if (from == lead.size() && count == block.size())
        return block;
    QByteArray bytes;
    bytes.reserve(count);
    const qint64 fromLead = std::clamp<qint64>(lead.size() - from, 0, count);
    if (fromLead > 0)
        bytes.append(lead.constData() + from, fromLead);
    bytes.append(block.constData() + (from + fromLead - lead.size()), count - fromLead);
    return bytes;
}

std::optional<QByteArray> TerminalPipeline::bytesOf(const Captured &chunk)
{
    if (!chunk.spool)
        return chunk.held.joined();
    return chunk.spool->read(chunk.spoolOffset, chunk.size);
}

qint64 TerminalPipeline::spoolUsage() const
{
    // A file stays on disk until its last chunk is let go: it counts whole.
    qint64 usage = m_memoryBytes;
    for (const std::weak_ptr<SpoolFile> &each : m_spoolFiles)
        if (const std::shared_ptr<SpoolFile> file = each.lock())
            usage += file->end;
    return usage;
}

void TerminalPipeline::dropOldestBeyondBound()
{
    if (boundedBytes() <= backlogBound())
        return;
    qint64 dropped = 0;
    while (boundedBytes() > backlogBound() && !m_pending.isEmpty()) {
        const CapturedPtr chunk = m_pending.takeFirst();
        m_pendingBytes -= chunk->size;
        if (!chunk->spool)
            m_memoryBytes -= chunk->size;
        dropped += chunk->size;
        if (m_pending.isEmpty())
            m_spoolFile.reset();
    }
    m_droppedBytes += dropped;
    Q_EMIT droppedBytesChanged();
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
    m_streamsEnded = true;
    m_startAfterEnd = false;
    beginEnd(true);
}

void TerminalPipeline::closeSession()
{
    beginEnd(false);
}

bool TerminalPipeline::hasChunksOf(const QString &key) const
{
    // The keys follow each other in the queue; the current one is last.
    if (m_pending.isEmpty())
        return false;
    if (m_pending.last()->key == key)
        return true;
    return std::any_of(m_pending.cbegin(), m_pending.cend(), [&key](const CapturedPtr &chunk) { return chunk->key == key; });
}

void TerminalPipeline::noteKeyUser(const QString &key, const std::optional<QString> &user)
{
    if (!user || m_keyUsers.value(key) == *user)
        return;
    m_keyUsers.insert(key, *user);
    if (m_spoolDir)
        m_spoolDir->noteUser(key, *user);
}

namespace {

QByteArray tokenDigest(const QString &token)
{
    return QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256);
}

QHash<QByteArray, QString> &accounts()
{
    static QHash<QByteArray, QString> known;
    return known;
}

} // namespace

void TerminalPipeline::noteAccount(const QString &token, const QString &userId)
{
    if (token.isEmpty() || userId.isEmpty())
        return;
    accounts().insert(tokenDigest(token), userId);
    // Keys captured or opened under this token before it was known whose it is.
    for (TerminalPipeline *each : livePipelines()) {
        if (each->m_client && each->m_client->token() == token && !each->m_keyUsers.contains(each->m_sessionKey)
            && each->hasChunksOf(each->m_sessionKey))
            each->noteKeyUser(each->m_sessionKey, userId);
        if (each->m_sessionClient && each->m_sessionClient->token() == token && !each->m_openKey.isEmpty())
            each->noteKeyUser(each->m_openKey, userId);
    }
}

std::optional<QString> TerminalPipeline::accountOf(const std::optional<QString> &token)
{
    if (!token || token->isEmpty())
        return std::nullopt;
    const auto found = accounts().constFind(tokenDigest(*token));
    if (found == accounts().constEnd())
        return std::nullopt;
    return *found;
}

void TerminalPipeline::resumeCapture()
{
    if (m_tornDown)
        return;
    // What a closing left behind may be this user's, signed in again.
    if (!m_left.isEmpty())
        sendLeft(shared_from_this());
    if (m_streamsEnded)
        return;
    // A session of another user's token (a sign-in without a sign-out before it) is closed first.
    if (m_sessionId && !m_isEnding && m_sessionClient && m_client && m_sessionClient->token() != m_client->token())
        closeSession();
    if (m_isEnding) {
        m_startAfterEnd = true;
        return;
    }
    start();
}

void TerminalPipeline::relayAnswers()
{
    for (TerminalPipeline *each : livePipelines())
        if (!each->m_left.isEmpty() && !each->m_leftSending && !each->m_tornDown)
            sendLeft(each->shared_from_this());
}

QCoro::Task<void> TerminalPipeline::sendLeftBehindOf(QString token, std::chrono::milliseconds limit)
{
    QList<std::weak_ptr<TerminalPipeline>> holding;
    const auto holds = [&token](const TerminalPipeline &pipeline) {
        for (const Left &left : pipeline.m_left)
            if (!left.refused && left.client && left.client->token() == token)
                return true;
        return false;
    };
    for (TerminalPipeline *each : livePipelines()) {
        if (holds(*each)) {
            sendLeft(each->shared_from_this());
            holding.append(each->weak_from_this());
        }
    }
    QElapsedTimer clock;
    clock.start();
    const auto done = [&] {
        for (const std::weak_ptr<TerminalPipeline> &weak : std::as_const(holding))
            if (const TerminalPipelinePtr pipeline = weak.lock(); pipeline && !pipeline->m_tornDown && holds(*pipeline)
                                                                  && pipeline->m_leftSending)
                return false;
        return true;
    };
    while (!done() && clock.elapsed() < limit.count())
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
}

void TerminalPipeline::resumeAll()
{
    for (TerminalPipeline *each : livePipelines())
        each->resumeCapture();
    CaptureSpoolRecovery::shared().resumeAfterSignIn();
}

QCoro::Task<void> TerminalPipeline::closeAllSessions(std::chrono::milliseconds limit)
{
    QList<std::weak_ptr<TerminalPipeline>> closing;
    for (TerminalPipeline *each : livePipelines()) {
        if (each->m_streamsEnded)
            continue;
        each->m_startAfterEnd = false;
        each->closeSession();
        closing.append(each->weak_from_this());
    }
    const auto done = [&closing] {
        for (const std::weak_ptr<TerminalPipeline> &weak : std::as_const(closing))
            if (const TerminalPipelinePtr pipeline = weak.lock(); pipeline && pipeline->m_isEnding && !pipeline->m_tornDown)
                return false;
        return true;
    };
    QElapsedTimer clock;
    clock.start();
    // The closings report nothing when they end; looked at often, the wait adds next to nothing.
    while (!done() && clock.elapsed() < limit.count())
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
}

void TerminalPipeline::beginEnd(bool streamsEnd)
{
    if (m_isEnding)
        return;
    // Nothing was opened and nothing can be: there is no session to send to or close.
    const bool retryableStart = m_startFailed && hasChunksOf(m_sessionKey);
    if (m_tornDown || (!m_sessionId && !m_starting && !retryableStart)) {
        // A change of account with nothing of the user's waiting: later captures start afresh all
        // the same, so that none is noted as the user's who signed out.
        if (!streamsEnd && !m_tornDown && !hasChunksOf(m_sessionKey)) {
            m_sessionKey = QUuid::createUuid().toString(QUuid::WithoutBraces);
            m_seq = 0;
        }
        return;
    }
    if (streamsEnd)
        flushCarries();
    m_closingKey = m_sessionId ? m_openKey : m_sessionKey;
    m_closingClient = m_sessionId ? sessionClient() : (m_client ? std::make_shared<RelayClient>(*m_client) : nullptr);
    if (!streamsEnd) {
        // What is captured from now on is the next session's: its own key, numbered from 1.
        m_sessionKey = QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_seq = 0;
    }
    m_isEnding = true;
    m_batchTimer.stop();
    m_retryTimer.stop();
    m_uploadScheduled = false;
    ++m_scheduleGeneration;
    // The terminal is being taken down: nothing holds it back any more.
    updateHoldingBack();
    finish(shared_from_this());
}
