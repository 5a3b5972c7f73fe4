#include "terminal/CaptureSpool.h"

#include "relay/RelayClient.h"
#include "terminal/TerminalPipeline.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHash>
#include <QLocale>
#include <QPromise>
#include <QThreadPool>

#include <qcoro/qcorofuture.h>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

bool CaptureSpool::makePrivateFolder(const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    const QByteArray native = QFile::encodeName(clean);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        if (errno != ENOENT || !QDir().mkpath(QFileInfo(clean).absolutePath()) || ::mkdir(native.constData(), 0700) != 0)
            return false;
    }
    // Opened without following a symlink, and then checked and changed through that one handle, so
    // that nothing swapped in meanwhile is chmodded or written into.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    const bool own = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
                     && ((info.st_mode & 07777) == 0700 || ::fchmod(fd, 0700) == 0);
    ::close(fd);
    return own;
}

QString CaptureSpool::refusal(const QString &path)
{
    return QStringLiteral("The capture spool %1 is not a folder of yours alone: captures wait in memory only.").arg(path);
}

QString CaptureSpool::writeFailure(int error)
{
    return QStringLiteral("The capture spool cannot be written (%1): captures wait in memory only.")
        .arg(QString::fromLocal8Bit(std::strerror(error)));
}

QByteArray CaptureSpool::frameHeader(qint64 seq, const QString &stream, const QString &ts, qint64 length)
{
    // Made for every captured block: written straight into one buffer of its exact size.
    char seqText[24];
    char lengthText[24];
    const qsizetype seqSize = std::to_chars(seqText, seqText + sizeof seqText, seq).ptr - seqText;
    const qsizetype lengthSize = std::to_chars(lengthText, lengthText + sizeof lengthText, length).ptr - lengthText;
    QByteArray header(seqSize + stream.size() + ts.size() + lengthSize + 4, Qt::Uninitialized);
    char *out = header.data();
    const auto put = [&out](const char *text, qsizetype size, char after) {
        std::memcpy(out, text, size_t(size));
        out += size;
        *out++ = after;
    };
    const auto putLatin1 = [&out](const QString &text) {
        for (const QChar c : text)
            *out++ = c.unicode() > 0xFF ? '?' : char(c.unicode());   // as toLatin1() writes it
        *out++ = ' ';
    };
    put(seqText, seqSize, ' ');
    putLatin1(stream);
    putLatin1(ts);
    put(lengthText, lengthSize, '\n');
    return header;
}

QList<TerminalPipeline::OutgoingChunk> CaptureSpool::parseFrames(const QByteArray &bytes)
{
    QList<TerminalPipeline::OutgoingChunk> frames;
    qsizetype at = 0;
    while (at < bytes.size()) {
        const qsizetype lineEnd = bytes.indexOf('\n', at);
        if (lineEnd < 0 || lineEnd - at > 128)
            break;
        const QList<QByteArray> header = bytes.mid(at, lineEnd - at).split(' ');
        bool seqRead = false;
        bool lengthRead = false;
        const qint64 seq = header.size() == 4 ? header.at(0).toLongLong(&seqRead) : 0;
        const qint64 length = header.size() == 4 ? header.at(3).toLongLong(&lengthRead) : 0;
        if (!seqRead || !lengthRead || seq < 1 || length < 0 || length > bytes.size() - lineEnd - 1)
            break;
        frames.append({seq, QString::fromLatin1(header.at(1)), bytes.mid(lineEnd + 1, length),
                       QString::fromLatin1(header.at(2))});
        at = lineEnd + 1 + length;
    }
    return frames;
}

QString CaptureSpool::spoolFileName(int number, const QString &key)
{
    return QStringLiteral("%1-%2.spool").arg(number, 6, 10, QLatin1Char('0')).arg(key);
}

QString CaptureSpool::sessionFileName(const QString &key)
{
    return key + QStringLiteral(".session");
}

namespace {

// A failure the relay will answer the same way however often it is asked (the session is gone, the
// chunks are refused), as opposed to one that may pass later (no answer, busy, signed out).
bool isRefusal(int status)
{
    return status >= 400 && status < 500 && status != 401 && status != 408 && status != 429;
}

struct Failure {
    QString text;
    bool refused = false;
};

// Runs `call` until it succeeds, the relay refuses it, or the attempts are spent, pausing longer
// after each failure.
template <typename Call>
QCoro::Task<std::optional<Failure>> withRetries(Call call, CaptureSpoolRecovery::Options options)
{
    std::chrono::milliseconds pause = options.firstRetryPause;
    for (int attempt = 1;; ++attempt) {
        Failure failure;
        try {
            auto sending = call();
            co_await sending;
            co_return std::nullopt;
        } catch (const RelayError &error) {
            failure = {error.message(), isRefusal(error.status())};
        } catch (const std::exception &error) {
            failure = {QString::fromUtf8(error.what()), false};
        }
        if (failure.refused || attempt >= options.attempts)
            co_return failure;
        co_await QCoro::sleepFor(pause);
        pause = std::min(pause * 2, options.maxRetryPause);
    }
}

struct SessionFile {
    QString id;
    bool frames = false;
};

// What is noted beside a key: its session, once the relay opened it, and whose its captures are
// (absent in spools of earlier versions, and for captures made while nobody was signed in).
struct KeyNote {
    std::optional<SessionFile> session;
    std::optional<QString> user;
};

KeyNote readKeyNote(const QString &path)
{
    KeyNote note;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return note;
    const QJsonObject object = QJsonDocument::fromJson(file.read(64 * 1024)).object();
    const QString id = object.value(QStringLiteral("id")).toString();
    if (!id.isEmpty())
        note.session = SessionFile{id, object.value(QStringLiteral("chunk_frames")).toBool()};
    const QString user = object.value(QStringLiteral("user")).toString();
    if (!user.isEmpty())
        note.user = user;
    return note;
}

QCoro::Task<void> awaitCreated(RelayClientPtr client, QString key, std::shared_ptr<SessionFile> made)
{
    auto call = client->createTerminalSession(QStringLiteral("desktop"), key);
    const TerminalSessionCreated created = co_await call;
    *made = SessionFile{created.id, created.chunk_frames == QLatin1String(TerminalPipeline::kChunkFramesType)};
}

QCoro::Task<void> awaitUpload(RelayClientPtr client, QString sessionId, QByteArray body, bool frames)
{
    auto call = frames ? client->appendEncodedTerminalEvents(sessionId, body, TerminalPipeline::kChunkFramesType)
                       : client->appendEncodedTerminalEvents(sessionId, body);
    const qint64 accepted = co_await call;
    Q_UNUSED(accepted);
}

// The upload bodies of one spool file, each of at most `maxBatchBytes` captured bytes (or one
// chunk), or the error that kept it from being read.
struct FileBodies {
    QList<QByteArray> bodies;
    std::optional<QString> error;
};

// A spool file is up to tens of megabytes: it is read, and its bodies put together, on a pool
// thread, so that the window goes on meanwhile.
QCoro::Task<FileBodies> readBodies(QString path, bool frames, qint64 maxBatchBytes)
{
    auto promise = std::make_shared<QPromise<FileBodies>>();
    QFuture<FileBodies> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, path, frames, maxBatchBytes] {
        FileBodies read;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            read.error = file.errorString();
        } else {
            const QList<TerminalPipeline::OutgoingChunk> chunks = CaptureSpool::parseFrames(file.readAll());
            qsizetype at = 0;
            while (at < chunks.size()) {
                QList<TerminalPipeline::OutgoingChunk> batch;
                qint64 size = 0;
                while (at < chunks.size() && (batch.isEmpty() || size + chunks.at(at).bytes.size() <= maxBatchBytes)) {
                    size += chunks.at(at).bytes.size();
                    batch.append(chunks.at(at++));
                }
                read.bodies.append(frames ? TerminalPipeline::framedBody(batch) : TerminalPipeline::eventsBody(batch));
            }
        }
        promise->addResult(std::move(read));
        promise->finish();
    });
    FileBodies read = co_await future;
    co_return read;
}

QCoro::Task<void> awaitEnd(RelayClientPtr client, QString sessionId)
{
    auto call = client->endTerminalSession(sessionId);
    co_await call;
}

// Sends one session's spool files, removing each once the relay holds all of it; the failure that
// stopped it, if any.
QCoro::Task<std::optional<Failure>> recoverSession(RelayClientPtr client, QDir dir, QString key, QStringList files,
                                                   CaptureSpoolRecovery::Options options)
{
    const QString sessionPath = dir.filePath(CaptureSpool::sessionFileName(key));
    std::optional<SessionFile> session = readKeyNote(sessionPath).session;
    if (!session) {
        // The relay never answered the opening: asked again with the same key, it answers with
        // the session it made then, or makes it now.
        auto made = std::make_shared<SessionFile>();
        auto creating = withRetries([client, key, made] { return awaitCreated(client, key, made); }, options);
        std::optional<Failure> failed = co_await creating;
        if (failed)
            co_return failed;
        session = *made;
    }
    for (const QString &name : std::as_const(files)) {
        const QString path = dir.filePath(name);
        const QString id = session->id;
        const bool framed = session->frames;
        auto reading = readBodies(path, framed, options.maxBatchBytes);
        FileBodies read = co_await reading;
        if (read.error)
            co_return Failure{*read.error, false};
        while (!read.bodies.isEmpty()) {
            QByteArray body = read.bodies.takeFirst();
            auto sending = withRetries([client, id, body, framed] { return awaitUpload(client, id, body, framed); },
                                       options);
            std::optional<Failure> failed = co_await sending;
            if (failed)
                co_return failed;
        }
        QFile::remove(path);
    }
    // The terminal that captured it is long gone: its session is closed, best effort.
    CaptureSpoolRecovery::Options once = options;
    once.attempts = 1;
    auto ending = withRetries([client, id = session->id] { return awaitEnd(client, id); }, once);
    const std::optional<Failure> notEnded = co_await ending;
    Q_UNUSED(notEnded);
    QFile::remove(sessionPath);
    co_return std::nullopt;
}

QDateTime newestWrite(const QDir &dir, const QStringList &files)
{
    QDateTime newest;
    for (const QString &name : files) {
        const QDateTime written = QFileInfo(dir.filePath(name)).lastModified().toUTC();
        if (!newest.isValid() || written > newest)
            newest = written;
    }
    return newest;
}

QString sizeText(qint64 bytes)
{
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

} // namespace

QCoro::Task<QStringList> CaptureSpoolRecovery::recover(RelayClientPtr client, QString folder, Options options)
{
    QStringList report;
    const QDateTime started = QDateTime::currentDateTimeUtc();
    const QFileInfo rootInfo(folder);
    if (!rootInfo.exists() && !rootInfo.isSymLink())
        co_return report;
    // Left alone; the drawer's pipelines, which cannot use it either, show the refusal.
    if (!CaptureSpool::makePrivateFolder(folder))
        co_return report;
    const QDir root(folder);
    // Spool files of the earlier layout, straight in the folder, name no session: they cannot be
    // sent, and go after their week like anything else that cannot.
    for (const QString &file : root.entryList({QStringLiteral("*.spool")}, QDir::Files | QDir::NoSymLinks | QDir::Hidden)) {
        const QString path = root.filePath(file);
        if (newestWrite(root, {file}).addSecs(std::chrono::duration_cast<std::chrono::seconds>(options.keptFor).count())
            > QDateTime::currentDateTimeUtc())
            continue;
        const qint64 size = QFileInfo(path).size();
        if (QFile::remove(path))
            report.append(QStringLiteral("%1 of terminal output captured in an earlier run named no relay session "
                                         "and was removed after a week.").arg(sizeText(size)));
    }
    const QStringList folders = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden, QDir::Name);
    for (const QString &name : folders) {
        const QString path = root.filePath(name);
        // A folder made or written since this began is a pipeline's of this run, which may not
        // hold its lock yet.
        if (QFileInfo(path).lastModified().toUTC() > started || !CaptureSpool::makePrivateFolder(path))
            continue;
        // A spool whose pipeline still runs (in this application or another) is its own.
        const QByteArray lockName = QFile::encodeName(QDir(path).filePath(QLatin1String(CaptureSpool::kLockFileName)));
        const int lock = ::open(lockName.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock < 0)
            continue;
        if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            ::close(lock);
            continue;
        }
        const QDir dir(path);
        QStringList keys;
        QHash<QString, QStringList> filesOf;
        for (const QString &file : dir.entryList({QStringLiteral("*.spool")}, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Name)) {
            const qsizetype dash = file.indexOf(QLatin1Char('-'));
            const QString key = file.mid(dash + 1, file.size() - dash - 1 - int(qstrlen(".spool")));
            if (dash < 1 || key.isEmpty())
                continue;
            if (!filesOf.contains(key))
                keys.append(key);
            filesOf[key].append(file);
        }
        for (const QString &key : std::as_const(keys)) {
            const QStringList files = filesOf.value(key);
            // A user's captures go with that user's token alone: those of another wait for their
            // user's sign-in. The token is the one of now for the whole key, whatever changes meanwhile.
            const RelayClientPtr now = client ? std::make_shared<RelayClient>(*client) : nullptr;
            const std::optional<QString> user = readKeyNote(dir.filePath(CaptureSpool::sessionFileName(key))).user;
            if (user && (!now || TerminalPipeline::accountOf(now->token()) != user))
                continue;
            auto recovering = recoverSession(now, dir, key, files, options);
            const std::optional<Failure> failed = co_await recovering;
            if (!failed)
                continue;
            QStringList left;
            qint64 size = 0;
            for (const QString &file : files) {
                if (QFileInfo::exists(dir.filePath(file))) {
                    left.append(file);
                    size += QFileInfo(dir.filePath(file)).size();
                }
            }
            const QDateTime keptUntil =
                newestWrite(dir, left).addSecs(std::chrono::duration_cast<std::chrono::seconds>(options.keptFor).count());
            if (keptUntil <= QDateTime::currentDateTimeUtc()) {
                for (const QString &file : std::as_const(left))
                    QFile::remove(dir.filePath(file));
                QFile::remove(dir.filePath(CaptureSpool::sessionFileName(key)));
                report.append(QStringLiteral("%1 of terminal output captured in an earlier run could not be sent to the "
                                             "relay (%2) and was removed after a week.")
                                  .arg(sizeText(size), failed->text));
            } else if (failed->refused) {
                report.append(QStringLiteral("%1 of terminal output captured in an earlier run could not be sent to the "
                                             "relay (%2); it is kept in %3 until %4, then removed.")
                                  .arg(sizeText(size), failed->text, path,
                                       keptUntil.toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'"))));
            }
        }
        if (dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
            == QStringList{QLatin1String(CaptureSpool::kLockFileName)}) {
            ::unlink(lockName.constData());
            root.rmdir(name);
        }
        ::close(lock);
    }
    co_return report;
}

CaptureSpoolRecovery &CaptureSpoolRecovery::shared()
{
    static CaptureSpoolRecovery recovery;
    return recovery;
}

void CaptureSpoolRecovery::startOnce(RelayClientPtr client, const QString &folder)
{
    if (!client || folder.isEmpty() || m_started.contains(folder))
        return;
    m_started.insert(folder);
    m_client = client;
    run(std::move(client), folder);
}

void CaptureSpoolRecovery::resumeAfterSignIn()
{
    // What waits for the user who has just signed in; the rest goes on waiting.
    if (!m_client)
        return;
    for (const QString &folder : std::as_const(m_started)) {
        if (m_running.contains(folder))
            m_again.insert(folder);
        else
            run(m_client, folder);
    }
}

QCoro::Task<void> CaptureSpoolRecovery::run(RelayClientPtr client, QString folder)
{
    // The recovery is the application's (shared()), so it outlives every run it starts.
    m_running.insert(folder);
    auto recovering = recover(client, folder, Options{});
    const QStringList report = co_await recovering;
    m_running.remove(folder);
    bool added = false;
    for (const QString &line : report) {
        if (!m_report.contains(line)) {
            m_report.append(line);
            added = true;
        }
    }
    if (added)
        Q_EMIT reportChanged();
    if (m_again.remove(folder))
        run(std::move(client), std::move(folder));
}

void CaptureSpoolRecovery::dismissReport()
{
    if (m_dismissed == m_report.size())
        return;
    m_dismissed = m_report.size();
    Q_EMIT reportChanged();
}

QString CaptureSpoolRecovery::summary(const QStringList &report)
{
    if (report.isEmpty())
        return QString();
    if (report.size() == 1)
        return report.first();
    return report.first() + QStringLiteral(" (%1 more like it)").arg(report.size() - 1);
}
