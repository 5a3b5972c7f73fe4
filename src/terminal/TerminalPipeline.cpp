#include "terminal/TerminalPipeline.h"

#include "platform/ConfigFolder.h"
#include "relay/Attempt.h"
#include "relay/RelayClient.h"
#include "terminal/CaptureSpool.h"
#include "terminal/Utf8Tail.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QPointer>
#include <QSaveFile>
#include <QSet>
#include <QStringDecoder>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <stop_token>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const QString kSource = QStringLiteral("desktop");

const QString kNotSignedIn = QStringLiteral("not signed in");
const QString kApplicationQuit = QStringLiteral("the application quit");
const QString kSpoolUnreadable = QStringLiteral("the capture spool could not be read");

// Uploads are sent from a thread of their own, each on a socket of its own that this thread's event
// loop carries (relay/SocketPost.h): on the GUI thread, which a flood of terminal output keeps busy,
// a batch of a few megabytes would leave only as fast as that loop came round to its socket, and
// the upload's work would come out of the terminal's time.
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

// This pipeline's folder in the spool, made with its first file. It holds the lock that tells the
// recovery at a later start that the folder is in use, and notes beside the files which relay
// session each key opened, so that what a killed run left reaches its session. Removed when the
// pipeline and its files are gone. Used on the upload thread; the GUI thread only notes sessions.
struct TerminalPipeline::SpoolDir : std::enable_shared_from_this<SpoolDir> {
    QString path;
    std::mutex mutex;
    bool made = false;                    // guarded by `mutex`
    bool failed = false;
    std::atomic<bool> keep{false};        // a file in it is kept for the next start
    int lock = -1;
    QMap<QString, QByteArray> sessions;   // key -> its session file's text, guarded by `mutex`
    QSet<QString> written;                // the session files on disk

    explicit SpoolDir(QString path)
        : path(std::move(path))
    {
    }
    ~SpoolDir()
    {
        if (!made)
            return;
        if (keep) {
            ::close(lock);   // the next start may take it now
            return;
        }
        const QDir dir(path);
        for (const QString &key : std::as_const(written))
            QFile::remove(dir.filePath(CaptureSpool::sessionFileName(key)));
        QFile::remove(dir.filePath(QLatin1String(CaptureSpool::kLockFileName)));
        ::close(lock);
        QDir().rmdir(path);
    }

    /// Upload thread: makes the folder (private, locked) unless it is there; false when it cannot.
    bool ensure()
    {
        const std::lock_guard guard(mutex);
        if (made || failed)
            return made;
        const QString parent = QFileInfo(path).absolutePath();
        if (CaptureSpool::makePrivateFolder(parent) && CaptureSpool::makePrivateFolder(path)) {
            const QByteArray name = QFile::encodeName(QDir(path).filePath(QLatin1String(CaptureSpool::kLockFileName)));
            lock = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            made = lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0;
        }
        if (!made) {
            if (lock >= 0)
                ::close(lock);
            failed = true;
            return false;
        }
        writeSessions();
        return true;
    }

    /// GUI thread: notes the session the key opened; written now when the folder is there.
    void noteSession(const QString &key, const QString &id, bool frames)
    {
        QJsonObject object{{QStringLiteral("id"), id}, {QStringLiteral("chunk_frames"), frames}};
        {
            const std::lock_guard guard(mutex);
            sessions.insert(key, QJsonDocument(object).toJson(QJsonDocument::Compact));
            if (!made)
                return;
        }
        QMetaObject::invokeMethod(uploadThreadContext(), [self = shared_from_this()] {
            const std::lock_guard guard(self->mutex);
            self->writeSessions();
        }, Qt::QueuedConnection);
    }

private:
    // Under `mutex`, once made.
    void writeSessions()
    {
        for (auto it = sessions.cbegin(); it != sessions.cend(); ++it) {
            if (written.contains(it.key()))
                continue;
            QSaveFile file(QDir(path).filePath(CaptureSpool::sessionFileName(it.key())));
            if (file.open(QIODevice::WriteOnly) && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
                && file.write(it.value()) == it.value().size() && file.commit())
                written.insert(it.key());
        }
    }
};

// A spool file, private to the user, removed when the last chunk in it is let go (stored, dropped,
// or the pipeline gone). The GUI thread only places chunks in it (their offsets) and hands their
// bytes over; the upload thread makes the file and writes them, so the terminal's thread does no
// file work. Until a chunk is written, and for good when writing fails, its bytes stay here in
// memory, where a read finds them. So that memory stays bounded when the disk is slower than the
// terminal, the GUI thread writes what waits itself once more than a bound waits.
struct TerminalPipeline::SpoolFile {
    std::shared_ptr<SpoolDir> dir;
    QString path;
    QString key;                          // Idempotency-Key of the session its chunks belong to
    qint64 end = 0;                       // GUI thread: where the next chunk goes
    std::atomic<bool> failed{false};      // the file could not be made or written
    std::atomic<bool> flushScheduled{false};
    std::atomic<bool> keep{false};        // holds captures the relay has not stored: not removed
    std::atomic<int> fd{-1};              // made on the upload thread
    std::mutex mutex;
    QMap<qint64, Held> unwritten;         // by offset, guarded by `mutex`
    qint64 unwrittenBytes = 0;            // guarded by `mutex`
    std::mutex writing;                   // one writer at a time

    SpoolFile(std::shared_ptr<SpoolDir> dir, QString path)
        : dir(std::move(dir))
        , path(std::move(path))
    {
    }
    ~SpoolFile();

    /// GUI thread: hands the bytes of a chunk placed at `offset` over for writing; writes what
    /// waits itself when that is more than `bound`.
    void add(qint64 offset, Held bytes, qint64 bound, const std::shared_ptr<SpoolFile> &self);
    /// Writes what was handed over, oldest first (the upload thread, unless too much waits).
    void flush();
    /// The `size` bytes at `offset`, from memory or the file; none when they cannot be read.
    std::optional<QByteArray> read(qint64 offset, qint64 size);
};

TerminalPipeline::SpoolFile::~SpoolFile()
{
    if (keep) {
        // Captures the relay has not stored, left for the next start: written whole and kept.
        flush();
        if (fd >= 0)
            ::close(fd);
        return;
    }
    const int own = fd.load();
    if (own < 0)
        return;
    // Closing and removing a file of many megabytes is file-system work: the upload thread does it
    // unless this runs there already or it has stopped.
    // The folder goes after its last file.
    const auto remove = [own, name = QFile::encodeName(path), folder = dir] {
        ::unlink(name.constData());
        ::close(own);
    };
    if (uploadThread && uploadThread->isRunning() && QThread::currentThread() != uploadThread)
        QMetaObject::invokeMethod(uploadContext, remove, Qt::QueuedConnection);
    else
        remove();
}

void TerminalPipeline::SpoolFile::add(qint64 offset, Held bytes, qint64 bound, const std::shared_ptr<SpoolFile> &self)
{
    qint64 waiting = 0;
    {
        const std::lock_guard lock(mutex);
        unwrittenBytes += bytes.size;
        waiting = unwrittenBytes;
        unwritten.insert(offset, std::move(bytes));
    }
    if (waiting > bound)
        flush();
    else if (!flushScheduled.exchange(true))
        QMetaObject::invokeMethod(uploadThreadContext(), [self] { self->flush(); }, Qt::QueuedConnection);
}

void TerminalPipeline::SpoolFile::flush()
{
    const std::lock_guard one(writing);
    flushScheduled = false;
    if (failed)
        return;
    if (fd < 0) {
        // The folder is the user's alone (and no symlink); the file is new and made 0600.
        const int made = dir->ensure()
            ? ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
            : -1;
        if (made < 0) {
            failed = true;
            return;
        }
        fd = made;
    }
    for (;;) {
        qint64 offset = 0;
        Held bytes;
        {
            const std::lock_guard lock(mutex);
            if (unwritten.isEmpty())
                return;
            // Written ones leave the map, so the first is the oldest not written yet.
            offset = unwritten.firstKey();
            bytes = unwritten.first();
        }
        // The pieces as they are, one after the other: nothing is joined for the file.
        const auto write = [this](const char *data, qint64 size, qint64 at) {
            qint64 done = 0;
            while (done < size) {
                const ssize_t n = ::pwrite(fd, data + done, size_t(size - done), off_t(at + done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return false;
                done += n;
            }
            return true;
        };
        if (!write(bytes.lead.constData(), bytes.lead.size(), offset)
            || !write(bytes.block.constData(), bytes.size - bytes.lead.size(), offset + bytes.lead.size())) {
            failed = true; // what is not written stays in memory
            return;
        }
        const std::lock_guard lock(mutex);
        unwritten.remove(offset);
        unwrittenBytes -= bytes.size;
    }
}

std::optional<QByteArray> TerminalPipeline::SpoolFile::read(qint64 offset, qint64 size)
{
    {
        const std::lock_guard lock(mutex);
        if (const auto found = unwritten.constFind(offset); found != unwritten.cend())
            return found.value().joined();
    }
    const int own = fd.load();
    if (own < 0)
        return std::nullopt;
    QByteArray bytes(size, Qt::Uninitialized);
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pread(own, bytes.data() + done, size_t(size - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        done += n;
    }
    return bytes;
}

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

QCoro::Task<void> startSession(RelayClientPtr client, QString source, QString key, RequestWaitPtr wait)
{
    auto call = client->createTerminalSession(source, key);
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
    Attempt<qint64> accepted = co_await attempt(std::move(sending));
    if (app) {
        QMetaObject::invokeMethod(
            app.data(), [state = std::move(state), accepted = std::move(accepted)]() mutable { state->deliver(std::move(accepted)); },
            Qt::QueuedConnection);
    }
}

// `client` is a copy made on the GUI thread: the upload goes with the token as it is now.
void sendFromUploadThread(RelayClient client, QString sessionId, TerminalPipeline::Gather gather, bool framed,
                          SendStatePtr state)
{
    QPointer<QCoreApplication> app = QCoreApplication::instance();
    QMetaObject::invokeMethod(
        uploadThreadContext(),
        [client = std::move(client), sessionId = std::move(sessionId), gather = std::move(gather), framed,
         state = std::move(state), app]() mutable {
            sendOnUploadThread(std::move(client), std::move(sessionId), std::move(gather), framed, std::move(state), app);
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
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] {
        if (!m_uploadScheduled && !m_tornDown && !m_isEnding) {
            m_uploadScheduled = true;
            m_batchTimer.start(0);
        }
    });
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
    stopUploadThread();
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

QByteArray TerminalPipeline::repairUtf8(const QByteArray &bytes)
{
    if (bytes.isValidUtf8())
        return bytes;
    // One U+FFFD per maximal ill-formed subpart, as the Unicode standard recommends (Qt's own
    // decoder writes one per byte).
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    QByteArray text;
    text.reserve(bytes.size() + 16);
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        const unsigned char byte = data[i];
        if (byte < 0x80) {
            text.append(char(byte));
            ++i;
            continue;
        }
        const Utf8Lead lead = utf8LeadOf(byte);
        if (lead.length == 0) {
            text.append(replacement);
            ++i;
            continue;
        }
        qsizetype j = i + 1;
        bool complete = true;
        for (int k = 1; k < lead.length; ++k, ++j) {
            const unsigned char low = k == 1 ? lead.low : 0x80;
            const unsigned char high = k == 1 ? lead.high : 0xBF;
            if (j >= size || data[j] < low || data[j] > high) {
                complete = false;
                break;
            }
        }
        // The lead and the continuation bytes that fit it make one ill-formed sequence.
        if (complete)
            text.append(bytes.constData() + i, j - i);
        else
            text.append(replacement);
        i = j;
    }
    return text;
}

QString TerminalPipeline::decodeRepairingUtf8(const QByteArray &bytes)
{
    // A byte order mark the child wrote at the start is text too: QString::fromUtf8 would drop it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(repairUtf8(bytes));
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

namespace {

// How the codec writes each byte of a string's UTF-8 inside the quotes: 0 as it is, otherwise the
// letter after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> kEscapes = [] {
    std::array<char, 256> escapes{};
    for (int c = 0; c < 0x20; ++c)
        escapes[c] = 'u';
    escapes['\b'] = 'b';
    escapes['\t'] = 't';
    escapes['\n'] = 'n';
    escapes['\f'] = 'f';
    escapes['\r'] = 'r';
    escapes['"'] = '"';
    escapes['\\'] = '\\';
    return escapes;
}();

// Writes JSON text, or only counts it while `out` is null: the body is measured first and then
// written into a buffer of exactly its size, with no copy and no growth along the way.
struct JsonSink {
    char *out = nullptr;
    qsizetype size = 0;

    void put(QByteArrayView text)
    {
        if (out)
            std::memcpy(out + size, text.data(), size_t(text.size()));
        size += text.size();
    }

    // `text` is well-formed UTF-8.
    void putString(QByteArrayView text)
    {
        static constexpr char hex[] = "0123456789abcdef";
        put("\"");
        const char *p = text.data();
        const char *const end = p + text.size();
        while (p < end) {
            const char *run = p;
            while (p < end && !kEscapes[static_cast<unsigned char>(*p)])
                ++p;
            put(QByteArrayView(run, p - run));
            if (p == end)
                break;
            const auto byte = static_cast<unsigned char>(*p++);
            const char escape = kEscapes[byte];
            if (escape == 'u') {
                const char sequence[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
                put(QByteArrayView(sequence, 6));
            } else {
                const char sequence[] = {'\\', escape};
                put(QByteArrayView(sequence, 2));
            }
        }
        put("\"");
    }
};

} // namespace

QByteArray TerminalPipeline::eventsBody(const QList<OutgoingChunk> &chunks)
{
    // The codec writes an object as {"key":value} with its keys in order and an array as [a,b],
    // with nothing between.
    struct Texts {
        QByteArray data;
        QByteArray seq;
        QByteArray stream;
        QByteArray ts;
    };
    QList<Texts> texts;
    texts.reserve(chunks.size());
    for (const OutgoingChunk &chunk : chunks)
        texts.append({repairUtf8(chunk.bytes), QByteArray::number(chunk.seq), chunk.stream.toUtf8(), chunk.ts.toUtf8()});
    const auto write = [&texts](JsonSink &sink) {
        sink.put("{\"chunks\":[");
        for (qsizetype i = 0; i < texts.size(); ++i) {
            const Texts &chunk = texts.at(i);
            sink.put(i == 0 ? "{\"data\":" : ",{\"data\":");
            sink.putString(chunk.data);
            sink.put(",\"seq\":");
            sink.put(chunk.seq);
            sink.put(",\"stream\":");
            sink.putString(chunk.stream);
            sink.put(",\"ts\":");
            sink.putString(chunk.ts);
            sink.put("}");
        }
        sink.put("]}");
    };
    JsonSink measure;
    write(measure);
    QByteArray body(measure.size, Qt::Uninitialized);
    JsonSink sink{body.data()};
    write(sink);
    Q_ASSERT(sink.size == body.size());
    return body;
}

QByteArray TerminalPipeline::framedBody(const QList<OutgoingChunk> &chunks)
{
    QList<QByteArray> headers;
    headers.reserve(chunks.size());
    qsizetype size = 0;
    for (const OutgoingChunk &chunk : chunks) {
        headers.append(CaptureSpool::frameHeader(chunk.seq, chunk.stream, chunk.ts, chunk.bytes.size()));
        size += headers.back().size() + chunk.bytes.size();
    }
    QByteArray body(size, Qt::Uninitialized);
    char *out = body.data();
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        std::memcpy(out, headers.at(i).constData(), size_t(headers.at(i).size()));
        out += headers.at(i).size();
        std::memcpy(out, chunks.at(i).bytes.constData(), size_t(chunks.at(i).bytes.size()));
        out += chunks.at(i).bytes.size();
    }
    return body;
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
    openSession(shared_from_this());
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
    auto chunk = std::make_shared<Captured>(Captured{{m_seq, stream, {}, timestampNow()}, size, std::move(bytes)});
    if (!(spooling() && m_memoryBytes + chunk->size > m_options.memoryBytes && spill(*chunk)))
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
    if (!m_spoolFile || m_spoolFile->key != m_sessionKey
        || (m_spoolFile->end > 0 && m_spoolFile->end + header.size() + chunk.size > m_options.spoolFileBytes)) {
        m_spoolFile = std::make_shared<SpoolFile>(
            m_spoolDir, QDir(m_spoolDir->path).filePath(CaptureSpool::spoolFileName(++m_spoolFileNumber, m_sessionKey)));
        m_spoolFile->key = m_sessionKey;
        m_spoolFiles.removeIf([](const std::weak_ptr<SpoolFile> &file) { return file.expired(); });
        m_spoolFiles.append(m_spoolFile);
    }
    SpoolFile &spool = *m_spoolFile;
    const qint64 headerAt = spool.end;
    spool.end += header.size();
    const qint64 headerSize = header.size();
    spool.add(headerAt, Held{{}, std::move(header), headerSize}, m_options.memoryBytes, m_spoolFile);
    chunk.spool = m_spoolFile;
    chunk.spoolOffset = spool.end;
    spool.end += chunk.size;
    spool.add(chunk.spoolOffset, std::exchange(chunk.held, Held{}), m_options.memoryBytes, m_spoolFile);
    return true;
}

QByteArray TerminalPipeline::Held::joined() const
{
    if (lead.isEmpty() && size == block.size())
        return block;
    QByteArray bytes;
    bytes.reserve(size);
    bytes.append(lead);
    bytes.append(block.constData(), size - lead.size());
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
    if (m_isEnding)
        return;
    // Nothing was opened and nothing can be: there is no session to send to or close.
    const bool retryableStart = m_startFailed && !m_pending.isEmpty();
    if (m_tornDown || (!m_sessionId && !m_starting && !retryableStart))
        return;
    flushCarries();
    m_isEnding = true;
    m_batchTimer.stop();
    m_retryTimer.stop();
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
        startSession(client, source, self->m_sessionKey, wait);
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
                self->m_spoolDir->noteSession(self->m_sessionKey, created->id, self->m_chunkFrames);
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
    if (!failure && !self->m_pending.isEmpty() && !self->m_isEnding)
        self->scheduleUpload();
    else if (failure)
        self->scheduleRetry();
}

void TerminalPipeline::scheduleRetry()
{
    if (m_tornDown || m_isEnding || m_pending.isEmpty() || m_retryTimer.isActive())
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
        // is tried again after a pause that grows, so a relay that is down is not hammered and one
        // that is back gets the backlog without another capture.
        if (uploaded && !self->m_pending.isEmpty() && self->relayHealthy())
            self->scheduleUpload();
        else if (!uploaded)
            self->scheduleRetry();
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
    qint64 batchMemoryBytes = 0;
    for (const CapturedPtr &chunk : std::as_const(batch))
        batchMemoryBytes += chunk->spool ? 0 : chunk->size;
    self->m_memoryBytes -= batchMemoryBytes;
    self->m_inFlightBytes = batchBytes;
    self->m_uploadInFlight = true;

    RelayClientPtr client = self->m_client;
    std::optional<QString> failure;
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
        sendFromUploadThread(*client, sessionId, std::move(gather), self->m_chunkFrames, state);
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
        self->m_memoryBytes += batchMemoryBytes;
        self->dropOldestBeyondBound();
        self->setLastError(failure);
    } else {
        // Stored: a spool file goes with its last chunk; the current one too once nothing waits in it.
        batch.clear();
        const auto inCurrentFile = [&](const CapturedPtr &chunk) { return chunk->spool == self->m_spoolFile; };
        if (self->m_spoolFile && std::none_of(self->m_pending.cbegin(), self->m_pending.cend(), inCurrentFile))
            self->m_spoolFile.reset();
        self->m_retryPause = std::chrono::milliseconds(0);
        self->m_retryTimer.stop();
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
        // The next session is a new one.
        self->m_sessionKey = QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    // Ended: what is captured from now on waits for a new start(), which only the owner makes.
    self->m_startFailed = false;
    self->m_isEnding = false;
}
