// How the pipeline talks to the relay: opening its session, sending batches from the upload
// thread, retrying, and ending the session.

#include "terminal/TerminalPipeline.h"

#include "relay/Attempt.h"
#include "relay/RelayClient.h"
#include "terminal/CaptureUploadThread.h"
#include "terminal/TerminalPipelineSpool.h"

#include <QCoreApplication>
#include <QPointer>
#include <QUuid>

namespace {

const QString kSource = QStringLiteral("desktop");

const QString kNotSignedIn = QStringLiteral("not signed in");
const QString kApplicationQuit = QStringLiteral("the application quit");
const QString kSpoolUnreadable = QStringLiteral("the capture spool could not be read");

} // namespace

// An upload under way: its answer, delivered on the GUI thread, and the coroutine waiting for it.
struct TerminalPipeline::SendState {
    std::weak_ptr<TerminalPipeline> pipeline;
    /// The relay's count of accepted chunks, or the error text.
    std::optional<Attempt<qint64>> outcome;
    int status = 0;   // of a failed upload's answer; 0 when none came
    SuspendedPtr waiting;

    void deliver(Attempt<qint64> delivered, int answerStatus)
    {
        if (outcome)
            return;
        outcome = std::move(delivered);
        status = answerStatus;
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
    int status = 0;   // of a refused start's answer

    void ended()
    {
        done = true;
        if (TerminalPipelinePtr owner = pipeline.lock(); owner && waiting)
            owner->resumeSuspended(waiting);
    }
};

namespace {

using RequestWaitPtr = std::shared_ptr<TerminalPipeline::RequestWait>;

// Awaits `task` into an Attempt, keeping the HTTP status of a relay's refusal as well.
template <typename T>
QCoro::Task<std::pair<Attempt<T>, int>> attemptWithStatus(QCoro::Task<T> task)
{
    Attempt<T> result;
    int status = 0;
    try {
        T value = co_await task;
        result.value = std::move(value);
    } catch (...) {
        try {
            throw;
        } catch (const RelayError &error) {
            status = error.status();
        } catch (...) {
        }
        detail::keepFailure(result);
    }
    co_return std::pair{std::move(result), status};
}

QCoro::Task<void> startSession(RelayClientPtr client, QString source, QString key, RequestWaitPtr wait)
{
    auto call = client->createTerminalSession(source, key);
    auto attempting = attemptWithStatus(std::move(call));
    auto created = co_await attempting;
    wait->created = std::move(created.first);
    wait->status = created.second;
    wait->ended();
}

// A failure the relay answers the same way however often it is asked (the session is another's or
// gone, the chunks refused), as opposed to one that may pass (no answer, busy, the token revoked).
bool refusedForGood(int status)
{
    return status >= 400 && status < 500 && status != 401 && status != 408 && status != 429;
}

QCoro::Task<void> endSession(RelayClientPtr client, QString sessionId, RequestWaitPtr wait)
{
    auto call = client->endTerminalSession(sessionId);
    const Attempt<void> ended = co_await attempt(std::move(call));
    Q_UNUSED(ended);   // closing is best effort: the relay keeps what it stored either way
    wait->ended();
}

using SendStatePtr = std::shared_ptr<TerminalPipeline::SendState>;

// Puts the body together from the captured bytes (read back from the spool where they wait there)
// and sends it: framed where the relay takes frames, JSON text otherwise.
QCoro::Task<qint64> sendBatch(RelayClient client, QString sessionId, TerminalPipeline::Gather gather, bool framed)
{
    std::optional<QList<TerminalPipeline::OutgoingChunk>> batch = gather();
    gather = nullptr;
    if (!batch)
        throw RelayError(kSpoolUnreadable);
    QByteArray body = framed ? TerminalPipeline::framedBody(*batch) : TerminalPipeline::eventsBody(*batch);
    batch.reset();
    auto call = framed ? client.appendEncodedTerminalEvents(sessionId, std::move(body), TerminalPipeline::kChunkFramesType)
                       : client.appendEncodedTerminalEvents(sessionId, std::move(body));
    const qint64 accepted = co_await call;
    co_return accepted;
}

// Runs on the upload thread, whose event loop carries the upload's socket. The answer goes back
// through the GUI thread's event loop; `app` outlives the upload thread, which stops
// with the application.
QCoro::Task<void> sendOnUploadThread(RelayClient client, QString sessionId, TerminalPipeline::Gather gather,
                                     bool framed, SendStatePtr state, QPointer<QCoreApplication> app)
{
    auto sending = sendBatch(std::move(client), std::move(sessionId), std::move(gather), framed);
    auto attempting = attemptWithStatus(std::move(sending));
    auto accepted = co_await attempting;
    if (app) {
        QMetaObject::invokeMethod(
            app.data(),
            [state = std::move(state), accepted = std::move(accepted)]() mutable {
                state->deliver(std::move(accepted.first), accepted.second);
            },
            Qt::QueuedConnection);
    }
}

// `client` is a copy made on the GUI thread: the upload goes with the token as it is now.
void sendFromUploadThread(RelayClient client, QString sessionId, TerminalPipeline::Gather gather, bool framed,
                          SendStatePtr state)
{
    QPointer<QCoreApplication> app = QCoreApplication::instance();
    QMetaObject::invokeMethod(
        CaptureUploadThread::context(),
        [client = std::move(client), sessionId = std::move(sessionId), gather = std::move(gather), framed,
         state = std::move(state), app]() mutable {
            sendOnUploadThread(std::move(client), std::move(sessionId), std::move(gather), framed, std::move(state), app);
        },
        Qt::QueuedConnection);
}

} // namespace

QCoro::Task<void> TerminalPipeline::openSession(std::shared_ptr<TerminalPipeline> self, QString key, RelayClientPtr client)
{
    // The session is the user's whose token opens it: everything sent to it keeps that token.
    QString source = kSource;
    std::optional<QString> failure;
    if (!client) {
        failure = kNotSignedIn;
    } else {
        auto wait = std::make_shared<RequestWait>();
        wait->pipeline = self;
        startSession(client, source, key, wait);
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
            self->m_chunkFrames = created->chunk_frames == QLatin1String(kChunkFramesType);
            if (self->m_spoolDir)
                self->m_spoolDir->noteSession(key, created->id, self->m_chunkFrames);
            self->noteKeyUser(key, accountOf(client->token()));
            self->m_sessionClient = client;
            self->m_openKey = key;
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
    // What was captured while the session opened leaves now; a failed opening is tried again.
    if (!failure && self->hasChunksOf(key) && !self->m_isEnding)
        self->scheduleUpload();
    else if (failure)
        self->scheduleRetry();
}

void TerminalPipeline::scheduleRetry()
{
    if (m_tornDown || m_isEnding || !hasCurrentChunks() || m_retryTimer.isActive())
        return;
    m_retryPause = m_retryPause.count() == 0 ? m_options.retryPause : std::min(m_retryPause * 2, m_options.maxRetryPause);
    m_retryTimer.start(m_retryPause);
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
        && self->hasChunksOf(self->m_sessionKey)) {
        self->m_starting = true;
        RelayClientPtr client = self->m_client ? std::make_shared<RelayClient>(*self->m_client) : nullptr;
        auto opening = openSession(self, self->m_sessionKey, std::move(client));
        co_await opening;
    }
    TerminalPipeline *pipeline = self.get();
    bool uploaded = false;
    for (;;) {
        // Only after end() can another upload be under way (its last one): this one follows it.
        while (self->m_uploadInFlight && !self->m_tornDown) {
            Park park = nextRequestEnd(pipeline);
            co_await park;
        }
        if (!self->m_sessionId || !self->hasChunksOf(self->m_openKey) || self->m_tornDown)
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
        // is tried again after a pause that grows, so a relay that is down is not hammered and one
        // that is back gets the backlog without another capture.
        if (uploaded && self->hasChunksOf(self->m_openKey) && self->relayHealthy())
            self->scheduleUpload();
        else if (!uploaded)
            self->scheduleRetry();
    }
}

QCoro::Task<bool> TerminalPipeline::upload(std::shared_ptr<TerminalPipeline> self, QString sessionId)
{
    Target target{self->m_openKey, std::move(sessionId), self->sessionClient(), self->m_chunkFrames, true};
    auto uploading = uploadTo(self, std::move(target));
    const std::optional<int> failed = co_await uploading;
    co_return !failed;
}

QCoro::Task<std::optional<int>> TerminalPipeline::uploadTo(std::shared_ptr<TerminalPipeline> self, Target target)
{
    if (self->m_tornDown)
        co_return 0;
    // The oldest chunks of the target's key, up to the batch size; a block larger than that goes
    // alone. The chunks of one key follow each other in the queue.
    qsizetype first = 0;
    while (first < self->m_pending.size() && self->m_pending.at(first)->key != target.key)
        ++first;
    qsizetype count = 0;
    qint64 batchBytes = 0;
    while (first + count < self->m_pending.size()) {
        const CapturedPtr &chunk = self->m_pending.at(first + count);
        if (chunk->key != target.key)
            break;
        if (count > 0 && batchBytes + chunk->size > self->m_options.maxBatchBytes)
            break;
        batchBytes += chunk->size;
        ++count;
    }
    if (count == 0)
        co_return std::nullopt;   // nothing of that session waits
    QList<CapturedPtr> batch = self->m_pending.mid(first, count);
    self->m_pending.remove(first, count);
    self->m_pendingBytes -= batchBytes;
    qint64 batchMemoryBytes = 0;
    for (const CapturedPtr &chunk : std::as_const(batch))
        batchMemoryBytes += chunk->spool ? 0 : chunk->size;
    self->m_memoryBytes -= batchMemoryBytes;
    self->m_inFlightBytes = batchBytes;
    self->m_uploadInFlight = true;

    RelayClientPtr client = target.client;
    std::optional<QString> failure;
    int status = 0;
    if (!client) {
        failure = kNotSignedIn;
    } else {
        // Read back and encoded on the upload thread, straight from the captured bytes (shared, not
        // copied). The batch's chunks are not touched here until its answer has come.
        Gather gather = [batch] {
            std::optional<QList<OutgoingChunk>> outgoing(std::in_place);
            outgoing->reserve(batch.size());
            for (const CapturedPtr &chunk : batch) {
                OutgoingChunk out = static_cast<const OutgoingChunk &>(*chunk);
                std::optional<QByteArray> bytes = bytesOf(*chunk);
                if (!bytes)
                    return std::optional<QList<OutgoingChunk>>();
                out.bytes = std::move(*bytes);
                outgoing->append(std::move(out));
            }
            return outgoing;
        };
        auto state = std::make_shared<SendState>();
        state->pipeline = self;
        sendFromUploadThread(*client, target.sessionId, std::move(gather), target.frames, state);
        Park park{self.get(), [state](const SuspendedPtr &suspended) { state->waiting = suspended; }};
        co_await park;
        if (!state->outcome) {   // without an answer only when torn down
            failure = kApplicationQuit;
        } else if (!*state->outcome) {
            failure = state->outcome->error;
            status = state->status;
        }
    }
    self->m_inFlightBytes = 0;
    if (failure) {
        // Back where it was, in capture order, so the next upload keeps the order.
        const qsizetype at = std::lower_bound(self->m_pending.cbegin(), self->m_pending.cend(), batch.first()->order,
                                              [](const CapturedPtr &chunk, quint64 order) { return chunk->order < order; })
                             - self->m_pending.cbegin();
        self->m_pending = self->m_pending.mid(0, at) + batch + self->m_pending.mid(at);
        self->m_pendingBytes += batchBytes;
        self->m_memoryBytes += batchMemoryBytes;
        self->dropOldestBeyondBound();
        if (target.shown)
            self->setLastError(failure);
    } else {
        // Stored: a spool file goes with its last chunk; the current one too once nothing waits in it.
        batch.clear();
        const auto inCurrentFile = [&](const CapturedPtr &chunk) { return chunk->spool == self->m_spoolFile; };
        if (self->m_spoolFile && std::none_of(self->m_pending.cbegin(), self->m_pending.cend(), inCurrentFile))
            self->m_spoolFile.reset();
        if (target.shown) {
            self->m_retryPause = std::chrono::milliseconds(0);
            self->m_retryTimer.stop();
            self->setLastError(std::nullopt);
        }
    }
    self->m_uploadInFlight = false;
    self->updateHoldingBack();
    self->requestEnded();
    if (failure)
        co_return status;
    co_return std::nullopt;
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
    const bool streamsEnd = self->m_streamsEnded;
    if (!self->m_sessionId && self->m_startFailed && self->hasChunksOf(self->m_closingKey) && !self->m_tornDown) {
        self->m_starting = true;
        auto opening = openSession(self, self->m_closingKey, self->m_closingClient);
        co_await opening;
    }
    if (self->m_sessionId && !self->m_tornDown) {
        QString sessionId = *self->m_sessionId;
        const QString key = self->m_openKey;
        // Everything of the session queued when the end began, batch after batch; a relay that
        // keeps failing gets a bounded number of attempts.
        CapturedPtr last;
        for (const CapturedPtr &chunk : std::as_const(self->m_pending))
            if (chunk->key == key)
                last = chunk;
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
        RelayClientPtr client = self->sessionClient();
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
        // A scheduled upload to the closing session may still be under way: its chunks, put back
        // when it fails, stay with the rest of the session's.
        while (self->m_uploadInFlight && !self->m_tornDown) {
            Park park = nextRequestEnd(pipeline);
            co_await park;
        }
        // What the session could not take stays its own, numbered as it was: after a change of
        // account it is tried again under its own user's token; after the terminal's end it waits
        // on disk for the next start.
        if (!streamsEnd && self->hasChunksOf(key)) {
            self->m_left.insert(key, Left{sessionId, client, self->m_keyUsers.value(key, QString()).isEmpty()
                                                                 ? std::nullopt
                                                                 : std::optional<QString>(self->m_keyUsers.value(key)),
                                          self->m_chunkFrames, false});
            self->m_leftOrder.append(key);
        }
        self->setSessionId(std::nullopt);
        self->m_sessionClient.reset();
        self->m_openKey.clear();
        if (streamsEnd) {
            // The next session is a new one, numbered from 1.
            self->m_seq = 0;
            self->m_sessionKey = QUuid::createUuid().toString(QUuid::WithoutBraces);
        }
    } else if (!streamsEnd && !self->m_tornDown && self->hasChunksOf(self->m_closingKey)) {
        // The relay never opened the session: its captures wait for it under their user's token.
        const QString user = self->m_keyUsers.value(self->m_closingKey);
        self->m_left.insert(self->m_closingKey, Left{std::nullopt, self->m_closingClient,
                                                     user.isEmpty() ? std::nullopt : std::optional<QString>(user),
                                                     false, false});
        self->m_leftOrder.append(self->m_closingKey);
    }
    // Ended: what is captured from now on waits for a new start(), made by the owner or asked for
    // by resumeCapture() meanwhile.
    self->m_startFailed = false;
    self->m_closingKey.clear();
    self->m_closingClient.reset();
    self->m_isEnding = false;
    self->updateHoldingBack();
    if (!self->m_left.isEmpty())
        self->scheduleLeftRetry();
    if (std::exchange(self->m_startAfterEnd, false) && !self->m_streamsEnded)
        self->start();
}

void TerminalPipeline::scheduleLeftRetry()
{
    if (m_tornDown || m_leftTimer.isActive())
        return;
    m_leftPause = m_leftPause.count() == 0 ? m_options.retryPause : std::min(m_leftPause * 2, m_options.maxRetryPause);
    m_leftTimer.start(m_leftPause);
}

QCoro::Task<void> TerminalPipeline::sendLeft(std::shared_ptr<TerminalPipeline> self)
{
    if (self->m_leftSending || self->m_tornDown)
        co_return;
    self->m_leftSending = true;
    TerminalPipeline *pipeline = self.get();
    bool again = false;   // the relay did not answer: tried again after a pause
    const QList<QString> keys = self->m_leftOrder;
    for (const QString &key : keys) {
        if (self->m_tornDown || !self->m_left.contains(key))
            continue;
        Left left = self->m_left.value(key);
        if (left.refused)
            continue;
        if (!left.client || !left.client->token()) {
            // Its token is no longer valid: only the same user's sign-in of now may send it.
            const std::optional<QString> now = self->m_client ? accountOf(self->m_client->token()) : std::nullopt;
            if (!left.user || now != left.user)
                continue;
            left.client = std::make_shared<RelayClient>(*self->m_client);
        }
        std::optional<int> failed;
        if (!left.sessionId && self->hasChunksOf(key)) {
            auto wait = std::make_shared<RequestWait>();
            wait->pipeline = self;
            startSession(left.client, kSource, key, wait);
            if (!wait->done) {
                Park park{pipeline, [wait](const SuspendedPtr &suspended) { wait->waiting = suspended; }};
                co_await park;
            }
            if (!wait->created || !*wait->created) {
                failed = wait->status;
            } else {
                left.sessionId = (*wait->created)->id;
                left.frames = (*wait->created)->chunk_frames == QLatin1String(kChunkFramesType);
                if (self->m_spoolDir)
                    self->m_spoolDir->noteSession(key, *left.sessionId, left.frames);
            }
        }
        while (!failed && left.sessionId && self->hasChunksOf(key) && !self->m_tornDown) {
            while (self->m_uploadInFlight && !self->m_tornDown) {
                Park park = nextRequestEnd(pipeline);
                co_await park;
            }
            if (self->m_tornDown)
                break;
            Target target{key, *left.sessionId, left.client, left.frames, false};
            auto uploading = uploadTo(self, std::move(target));
            failed = co_await uploading;
        }
        if (self->m_tornDown)
            break;
        if (failed) {
            if (*failed == 401)
                left.client.reset();   // revoked: waits for that user's next sign-in
            else if (refusedForGood(*failed))
                left.refused = true;   // kept (on disk for the next start, which reports it)
            else
                again = true;
            self->m_left.insert(key, left);
            continue;
        }
        // All of it stored: the session is closed, best effort.
        if (left.sessionId) {
            auto wait = std::make_shared<RequestWait>();
            wait->pipeline = self;
            endSession(left.client, *left.sessionId, wait);
            if (!wait->done) {
                Park park{pipeline, [wait](const SuspendedPtr &suspended) { wait->waiting = suspended; }};
                co_await park;
            }
        }
        self->m_left.remove(key);
        self->m_leftOrder.removeOne(key);
    }
    self->m_leftSending = false;
    if (again)
        self->scheduleLeftRetry();
    else
        self->m_leftPause = std::chrono::milliseconds(0);
}
