#pragma once

// Records one drawer terminal in the relay: opens its terminal session, turns every captured block
// into a numbered, time-stamped chunk, uploads the chunks in batches about 300 ms after the first
// capture of a burst (one upload at a time), puts a failed batch back in front, and on end() sends
// what is left and closes the session.
//
// Flow control: a terminal can print far faster than the relay stores. While the backlog (queued
// and in flight) is above the high-water mark and the relay is healthy (the session exists and
// nothing failed since), the pipeline holds the terminal back (`isHoldingBack`): the terminal
// stops reading its child until the backlog is below the low-water mark, so nothing captured is
// lost and memory stays bounded. Under such load a full batch waiting goes out without the
// 300 ms wait, and one upload follows the other. While the relay fails, the terminal is never held
// back: the oldest captures beyond `maxPendingBytes` are given up and counted instead.
//
// Retries: while captures wait and the relay fails, the upload is tried again by itself, after a
// pause that doubles up to `maxRetryPause`, so a terminal that has gone quiet still gets its
// backlog through once the relay is back.
//
// Spool: every capture goes to a spool file on disk (0600, in a folder of the user's own, 0700,
// never a symlink; layout in CaptureSpool.h), written on the upload thread as soon as it comes
// round to it (well within a second), and read back from there when its upload leaves; a file is
// removed once the relay has stored every chunk in it, or once the pipeline goes with nothing in
// it left to send. So whatever the relay has not stored is on disk a moment after it was shown,
// and a run killed at any point (by SIGKILL, a crash, the power) loses nothing shown before that:
// each chunk is written framed, and the session it belongs to is noted beside it, so that the
// next start sends what is there (CaptureSpoolRecovery). A chunk the relay stored just before the
// kill may be sent again then: the relay keeps one row per chunk number, so it is stored once. A
// spool also keeps a terminal printing faster than the relay stores from being held back: only a
// spool beyond `maxSpoolBytes` (the files' size on disk, what waits in memory too) holds the
// terminal back (a healthy relay) or drops the oldest captures (a failing one). Without a spool
// folder that can be used (`spoolError` says why), or none named, everything waits in memory with
// the bounds above.
//
// The session is opened with an Idempotency-Key kept across the attempts to open it, so that an
// opening sent again after its answer was lost makes no second session.
//
// Accounts: a capture belongs to the user and the session it was shown in. A relay session belongs
// to the user whose token opened it, so the pipeline keeps a copy of the client as it was then (the
// token included) for everything it sends to that session, even after the shared client's token
// has changed. When the user signs out, closeSession() sends what was captured until then, under
// that token, and closes the session; the sign-out waits for that (closeAllSessions()) before it
// revokes the token. The terminal goes on: what it captures from then on is numbered afresh, under
// a new key, and goes to the session that resumeCapture() opens for whoever signs in next.
// What the closing could not send stays that session's: it is tried again with its own token while
// the relay does not answer, and, once that token is no longer valid, with the token of the same
// user's next sign-in (noteAccount() says whose a token is); never with another user's token, and
// never renumbered into another session. The spool notes beside each key its session and its user,
// so a later start does the same.
//
// Off the GUI thread: the terminal's thread only hands captured bytes over (shared, not copied);
// the spool's files are made, written and read back, and each upload is put together, straight
// from the captured bytes into one buffer of its exact size, and sent, on a thread of its own, so
// that capture takes next to nothing from a busy terminal and a busy terminal does not slow the
// upload down. An upload goes as framed bytes where the relay said, when it opened the session,
// that it takes them (nothing to escape, nothing to grow), as JSON text otherwise.
// Memory: until the relay has stored a chunk the pipeline keeps only its captured bytes (a failed
// upload needs them again); the wire text of a batch exists only while its upload is under way.
//
// Held as std::shared_ptr: the session start and the end keep the pipeline alive until they are
// done (the drawer may drop its terminals at any time); a scheduled upload does not. What those
// wait for on the GUI thread (an upload's answer from the upload thread, another request, a retry
// pause) arrives through the event loop; once that has stopped for good, tearDownAll() ends the
// waits, so nothing is left suspended holding a pipeline.

#include "relay/RelayClientFwd.h"
#include "relay/TerminalRecords.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <coroutine>
#include <memory>
#include <optional>

class TerminalPipeline : public QObject, public std::enable_shared_from_this<TerminalPipeline> {
    Q_OBJECT
public:
    struct Options {
        std::chrono::milliseconds batchDelay{300};
        /// Captured bytes held while they cannot be sent; beyond it the oldest chunks are dropped.
        qint64 maxPendingBytes = 16 * 1024 * 1024;
        /// Upload attempts end() makes before it closes the session without the rest.
        int endUploadAttempts = 3;
        std::chrono::milliseconds endRetryPause{1000};
        /// Backlog above which a healthy relay holds the terminal back; below maxPendingBytes, so
        /// that nothing is dropped while the relay keeps up.
        qint64 highWaterBytes = 4 * 1024 * 1024;
        /// Backlog below which the terminal reads again.
        qint64 lowWaterBytes = 3 * 1024 * 1024;
        /// Captured bytes one upload carries at most (always at least one chunk): keeps each
        /// request well inside the relay's body limit, even for output that is all escapes.
        qint64 maxBatchBytes = 1 * 1024 * 1024;
        /// Where spool files go; empty: no spool, everything waits in memory.
        QString spoolFolder;
        /// With a spool, captures handed to the upload thread to be written that wait beyond this
        /// (the disk is slower than the terminal) are written by the terminal's thread itself.
        qint64 memoryBytes = 2 * 1024 * 1024;
        /// Backlog (memory and spool) above which the bounds of flow control apply, when spooling.
        qint64 maxSpoolBytes = 512 * 1024 * 1024;
        /// A spool file takes chunks up to this size; the next goes to a new file.
        qint64 spoolFileBytes = 32 * 1024 * 1024;
        /// The first pause before a failed upload is tried again by itself; it doubles after each
        /// failure, up to `maxRetryPause`.
        std::chrono::milliseconds retryPause{1000};
        std::chrono::milliseconds maxRetryPause{30000};
    };

    /// The drawer's options: the defaults, with the spool in "capture-spool" in the application's
    /// data folder (none when that cannot be determined).
    static Options drawerOptions();

    static std::shared_ptr<TerminalPipeline> create(RelayClientPtr client);
    static std::shared_ptr<TerminalPipeline> create(RelayClientPtr client, Options options);
    ~TerminalPipeline() override;

    /// Id of the open relay session; absent before it exists and again once end() has finished.
    const std::optional<QString> &sessionId() const { return m_sessionId; }
    /// Description of the last failed session start or upload; cleared by the next success.
    const std::optional<QString> &lastError() const { return m_lastError; }
    /// Captured bytes given up because too much was waiting to be sent (0 when nothing was).
    qint64 droppedBytes() const { return m_droppedBytes; }
    /// Captured bytes not yet stored by the relay: queued, and in the upload under way.
    qint64 backlogBytes() const { return m_pendingBytes + m_inFlightBytes; }
    /// Whether the terminal should stop reading its child for now (see flow control above).
    bool isHoldingBack() const { return m_holdingBack; }
    /// Whether the relay has stored everything captured (nothing queued or in flight).
    bool isSynced() const { return m_synced; }
    /// Why the spool folder cannot be used (captures then wait in memory only); absent while it can.
    const std::optional<QString> &spoolError() const { return m_spoolError; }

    /// Opens the relay session in the background unless one exists, is being opened, or the
    /// pipeline is ending.
    void start();
    /// Queues one chunk ("input" or "output") and schedules an upload. A character cut off at the
    /// end of the block is held back and goes with the next block of the same stream.
    void capture(const QString &stream, const QByteArray &block);
    /// Sends what is queued and closes the session, in the background; once per session.
    void end();
    /// For a change of account while the terminal goes on: what was captured until now goes to the
    /// open session, with the token that opened it, and the session is closed; later captures wait
    /// for the next start() (their carried partial characters stay for the next block).
    void closeSession();
    /// After a sign-in: opens a session with the client's token of now, once a session of another
    /// token has been closed (what it holds sent under its own token). Nothing for a pipeline whose
    /// terminal has ended.
    void resumeCapture();
    /// For a sign-out, before its token is revoked: closes the session of every pipeline whose
    /// terminal goes on, and waits until each has sent what it holds, at most `limit`.
    static QCoro::Task<void> closeAllSessions(std::chrono::milliseconds limit);
    /// After a sign-in: resumeCapture() of every pipeline.
    static void resumeAll();
    /// Whose a session token is (the relay user's id), for what waits for its user; known from the
    /// sign-in that handed the token out. Kept as a digest of the token.
    static void noteAccount(const QString &token, const QString &userId);
    static std::optional<QString> accountOf(const std::optional<QString> &token);
    /// Before `token` is revoked: sends what every pipeline holds for a session of that token (a
    /// closing that could not reach the relay), and waits until it is sent or refused, at most `limit`.
    static QCoro::Task<void> sendLeftBehindOf(QString token, std::chrono::milliseconds limit);
    /// Whether captures of a closed session wait to be sent to it (under its own user's token).
    bool holdsLeftBehind() const { return !m_left.isEmpty(); }
    /// A relay was seen answering again: what closings left behind is tried now, not at the end of
    /// its pause. Changes nothing a pipeline shows.
    static void relayAnswers();

    /// For quitting, while the terminals still run: runs the event loop until nothing has been
    /// captured for `quiet` (the output already on its way is taken in), at most `limit`.
    static void waitForQuietOutput(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
    /// For quitting: ends every pipeline and runs the event loop until each has sent what it
    /// holds and closed its session, at most `limit`. False when time ran out first.
    static bool endAllAndWait(std::chrono::milliseconds limit);
    /// For the application's end, after the event loop has stopped (it runs from the application's
    /// destruction): stops the upload thread and resumes whatever each pipeline still waits for
    /// with a failure, sending nothing more, so the waiting work ends and lets the pipelines go.
    /// A pipeline whose relay session is being opened or closed on the GUI thread still waits for
    /// that answer, which ends as a failure when the GUI thread's network manager goes in the
    /// application's destruction. The pipelines made later work as usual.
    static void tearDownAll();

    /// What waits to be sent, oldest first.
    QList<TerminalEventChunk> pending() const;
    bool isEnding() const { return m_isEnding; }

    /// The chunk text of captured bytes: UTF-8, each ill-formed sequence replaced by U+FFFD.
    static QString decodeRepairingUtf8(const QByteArray &bytes);
    /// The same text as UTF-8 bytes: `bytes` itself when it is well-formed.
    static QByteArray repairUtf8(const QByteArray &bytes);
    /// Now in UTC with whole seconds, e.g. 2026-01-31T09:15:02Z.
    static QString timestampNow();

    /// A captured chunk as it leaves the GUI thread to be sent.
    struct OutgoingChunk {
        qint64 seq = 0;
        QString stream;
        QByteArray bytes;
        QString ts;
    };
    /// The body {"chunks": [...]} of an upload, written straight from the captured bytes: the same
    /// text the record codec writes for the batch's chunks (compact JSON), in one buffer of exactly
    /// its size.
    static QByteArray eventsBody(const QList<OutgoingChunk> &chunks);
    /// The body type of framed uploads, which a relay names when it opens a session that takes them.
    static constexpr char kChunkFramesType[] = "application/vnd.orvanta.terminal-chunks";
    /// The framed body of an upload: each chunk a header line "<seq> <stream> <ts> <length>\n" and
    /// then its bytes exactly as captured (the relay replaces each ill-formed UTF-8 sequence by
    /// U+FFFD, as decodeRepairingUtf8 does); one buffer of exactly its size.
    static QByteArray framedBody(const QList<OutgoingChunk> &chunks);
    /// Gives the chunks of an upload with their bytes, read back from the spool where they are
    /// there; none when they cannot be read. Called on the upload thread.
    using Gather = std::function<std::optional<QList<OutgoingChunk>>()>;
    /// An upload under way, between the GUI thread and the upload thread (defined with the code).
    struct SendState;
    /// A session start or end under way on the GUI thread (defined with the code).
    struct RequestWait;

Q_SIGNALS:
    /// Emitted on every assignment, also one that leaves the value as it was.
    void sessionIdChanged();
    void lastErrorChanged();
    void droppedBytesChanged();
    void holdingBackChanged();
    /// isSynced() has changed.
    void syncedChanged();
    void spoolErrorChanged();
    /// A session start or an upload request has finished (for whoever waits on one).
    void requestFinished();

private:
    struct SpoolFile;
    struct SpoolDir;
    // The bytes of a chunk as the terminal handed them over: `lead`, the start of a character the
    // stream's previous block cut off, then the first `size - lead.size()` bytes of `block`, which
    // is the terminal's read buffer itself (shared). Joined into one buffer only where they are
    // sent or read back, on the upload thread.
    struct Held {
        QByteArray lead;
        QByteArray block;
        qint64 size = 0;
        QByteArray joined() const;
        /// `count` bytes from `from` on; the block itself (shared) where they are exactly it.
        QByteArray sliced(qint64 from, qint64 count) const;
    };
    // One captured block: its bytes (held, `bytes` stays empty), or where they are in a spool file.
    struct Captured : OutgoingChunk {
        qint64 size = 0; // captured byte count
        QString key;     // Idempotency-Key of the session it belongs to
        quint64 order = 0; // capture order, across sessions
        Held held;
        std::shared_ptr<SpoolFile> spool;
        qint64 spoolOffset = 0;
    };
    using CapturedPtr = std::shared_ptr<Captured>;

    TerminalPipeline(RelayClientPtr client, Options options);

    static QList<TerminalPipeline *> &livePipelines();

    // A suspended coroutine of this pipeline, resumed once: by what it waits for (from the event
    // loop) or by tearDownAll().
    struct Suspended {
        std::coroutine_handle<> handle;
        bool resumed = false;
    };
    using SuspendedPtr = std::shared_ptr<Suspended>;
    // `Park park{pipeline, arrange}; co_await park;` suspends, registered with the pipeline, and
    // hands the registration to `arrange`, which sees to the resumption.
    struct Park {
        TerminalPipeline *pipeline;
        std::function<void(const SuspendedPtr &)> arrange;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle);
        void await_resume() const noexcept {}
    };
    void resumeSuspended(const SuspendedPtr &suspended);
    /// A session start or an upload has ended: signals it, and resumes (from the event loop) the
    /// coroutines waiting for one.
    void requestEnded();
    static Park nextRequestEnd(TerminalPipeline *pipeline);
    void queueChunk(const QString &stream, Held bytes);
    void flushCarries();
    void setSessionId(std::optional<QString> id);
    void setLastError(std::optional<QString> error);
    void setSpoolError(const QString &error);
    void scheduleUpload();
    void dropOldestBeyondBound();
    /// Writes the bytes of `chunk` to the spool; false (the bytes stay in memory) when it cannot.
    bool spill(Captured &chunk);
    /// What the spool takes now: its files' size on disk and what waits in memory.
    qint64 spoolUsage() const;
    /// After a failed upload with captures waiting: the next attempt, after the current pause.
    void scheduleRetry();
    /// The bytes of a chunk, read back from its spool file when they are there.
    static std::optional<QByteArray> bytesOf(const Captured &chunk);
    bool spooling() const { return !m_options.spoolFolder.isEmpty(); }
    qint64 backlogBound() const { return spooling() ? m_options.maxSpoolBytes : m_options.maxPendingBytes; }
    /// What counts against backlogBound(): with a spool, what it holds on disk as well.
    qint64 boundedBytes() const { return spooling() ? std::max(m_pendingBytes, spoolUsage()) : m_pendingBytes; }
    void updateHoldingBack();
    bool relayHealthy() const { return m_sessionId && !m_lastError && !m_isEnding; }
    /// Whether, with no upload under way, the next one should go at once.
    bool underLoad() const { return m_pendingBytes >= m_options.maxBatchBytes || m_holdingBack; }

    // Where an upload goes: the chunks of one key, to its session, with its client.
    struct Target {
        QString key;
        QString sessionId;
        RelayClientPtr client;
        bool frames = false;
        bool shown = true;   // its failure is the pipeline's lastError (not for what was left behind)
    };
    // Captures of a closed session that could not be sent when it closed.
    struct Left {
        std::optional<QString> sessionId;   // absent: the relay never answered its opening
        RelayClientPtr client;              // absent: its token is no longer valid
        std::optional<QString> user;
        bool frames = false;
        bool refused = false;               // the relay refuses them for good: kept, not retried
    };
    bool hasChunksOf(const QString &key) const;
    /// Chunks that belong to the session open now, or to the one to be opened next.
    bool hasCurrentChunks() const { return hasChunksOf(m_sessionKey) || (!m_openKey.isEmpty() && hasChunksOf(m_openKey)); }
    void noteKeyUser(const QString &key, const std::optional<QString> &user);
    static QCoro::Task<void> sendLeft(std::shared_ptr<TerminalPipeline> self);
    void scheduleLeftRetry();
    static QCoro::Task<void> openSession(std::shared_ptr<TerminalPipeline> self, QString key, RelayClientPtr client);
    static QCoro::Task<void> runScheduledUpload(std::weak_ptr<TerminalPipeline> weak);
    static QCoro::Task<bool> upload(std::shared_ptr<TerminalPipeline> self, QString sessionId);
    /// nullopt when the relay stored the batch; otherwise the answer's HTTP status (0: none).
    static QCoro::Task<std::optional<int>> uploadTo(std::shared_ptr<TerminalPipeline> self, Target target);
    static QCoro::Task<void> finish(std::shared_ptr<TerminalPipeline> self);
    /// The ending of end() and closeSession(); `streamsEnd`: the terminal's streams end too.
    void beginEnd(bool streamsEnd);
    /// The client of the open session: as it was when the session was opened.
    RelayClientPtr sessionClient() const { return m_sessionClient ? m_sessionClient : m_client; }

    RelayClientPtr m_client;
    RelayClientPtr m_sessionClient;   // a copy of m_client, its token that of the open session's user
    Options m_options;
    std::optional<QString> m_sessionId;
    std::optional<QString> m_lastError;
    std::optional<QString> m_spoolError;
    qint64 m_seq = 0;
    QList<CapturedPtr> m_pending;
    qint64 m_pendingBytes = 0;      // captured byte count of what is pending
    qint64 m_inFlightBytes = 0;     // captured byte count of the batch being uploaded
    qint64 m_memoryBytes = 0;       // captured byte count of what is pending in memory, not spooled
    std::shared_ptr<SpoolFile> m_spoolFile; // the file new spooled chunks go to
    std::shared_ptr<SpoolDir> m_spoolDir;   // this pipeline's folder in the spool
    QList<std::weak_ptr<SpoolFile>> m_spoolFiles; // every spool file still on disk
    int m_spoolFileNumber = 0;
    QString m_sessionKey;           // Idempotency-Key of the session being opened; new after each end
    QTimer m_retryTimer;
    std::chrono::milliseconds m_retryPause{0}; // 0: nothing failed since the last success
    bool m_spoolFailed = false;     // the spool could not be written: memory only from then on
    bool m_chunkFrames = false;     // the relay named framed uploads when it opened the session
    qint64 m_droppedBytes = 0;
    bool m_holdingBack = false;
    bool m_synced = true;
    QByteArray m_outputCarry;       // the start of a character cut off at the end of a block
    QByteArray m_inputCarry;
    static inline quint64 s_captures = 0; // all pipelines' captures, for the quiet wait at quit
    QTimer m_batchTimer;
    bool m_uploadScheduled = false; // from the first capture of a burst until its upload has ended
    quint64 m_scheduleGeneration = 0; // end() drops the scheduled upload; a late one must not clear a newer
    bool m_uploadInFlight = false;
    bool m_starting = false;
    bool m_startFailed = false;
    bool m_isEnding = false;
    bool m_streamsEnded = false;      // end() was called: the terminal is gone, nothing starts again
    bool m_startAfterEnd = false;     // resumeCapture() while the session was closing
    QString m_openKey;                // the key of the open session (m_sessionId)
    QString m_closingKey;             // the key of the session being closed
    RelayClientPtr m_closingClient;   // the client the closing opens its session with, if it must
    quint64 m_order = 0;
    QHash<QString, QString> m_keyUsers; // key -> the user its captures belong to, where known
    QHash<QString, Left> m_left;      // by key
    QList<QString> m_leftOrder;       // the keys of m_left, oldest first
    QTimer m_leftTimer;
    std::chrono::milliseconds m_leftPause{0};
    bool m_leftSending = false;
    bool m_tornDown = false;          // tearDownAll() has run: nothing more is sent or waited for
    QList<SuspendedPtr> m_suspended;  // the coroutines of this pipeline waiting now
    QList<SuspendedPtr> m_requestWaiters;
};

using TerminalPipelinePtr = std::shared_ptr<TerminalPipeline>;
