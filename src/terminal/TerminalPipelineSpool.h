#pragma once

// The pipeline's spool: its folder and the files captures are spooled to. Shared by the pipeline's
// own files only.

#include "terminal/CaptureSpool.h"
#include "terminal/CaptureUploadThread.h"
#include "terminal/TerminalPipeline.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSaveFile>
#include <QSet>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
    QMap<QString, QJsonObject> sessions;  // key -> its session file's fields, guarded by `mutex`
    QSet<QString> written;                // the session files on disk
    QSet<QString> dirty;                  // those to write (again), guarded by `mutex`
    std::weak_ptr<TerminalPipeline> owner; // set on the GUI thread before the folder is first used
    std::atomic<bool> failureReported{false};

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
            reportFailure(CaptureSpool::refusal(QFileInfo(path).absolutePath()));
            return false;
        }
        writeSessions();
        return true;
    }

    /// GUI thread: notes the session the key opened; written now when the folder is there.
    void noteSession(const QString &key, const QString &id, bool frames)
    {
        note(key, {{QStringLiteral("id"), id}, {QStringLiteral("chunk_frames"), frames}});
    }
    /// GUI thread: notes whose the key's captures are (the relay user's id), so that a later start
    /// sends them to nobody else.
    void noteUser(const QString &key, const QString &user)
    {
        note(key, {{QStringLiteral("user"), user}});
    }

    void note(const QString &key, const QJsonObject &fields)
    {
        {
            const std::lock_guard guard(mutex);
            QJsonObject &object = sessions[key];
            for (auto it = fields.begin(); it != fields.end(); ++it)
                object.insert(it.key(), it.value());
            dirty.insert(key);
            if (!made)
                return;
        }
        QMetaObject::invokeMethod(CaptureUploadThread::context(), [self = shared_from_this()] {
            const std::lock_guard guard(self->mutex);
            self->writeSessions();
        }, Qt::QueuedConnection);
    }

    /// Any thread: tells the pipeline, once, that its spool cannot be used (it shows it).
    void reportFailure(const QString &why)
    {
        if (failureReported.exchange(true))
            return;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [owner = owner, why] {
            if (const TerminalPipelinePtr pipeline = owner.lock())
                pipeline->setSpoolError(why);
        }, Qt::QueuedConnection);
    }

private:
    // Under `mutex`, once made.
    void writeSessions()
    {
        const QSet<QString> due = std::exchange(dirty, {});
        for (const QString &key : due) {
            const QByteArray text = QJsonDocument(sessions.value(key)).toJson(QJsonDocument::Compact);
            QSaveFile file(QDir(path).filePath(CaptureSpool::sessionFileName(key)));
            if (file.open(QIODevice::WriteOnly) && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
                && file.write(text) == text.size() && file.commit())
                written.insert(key);
            else
                dirty.insert(key);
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
    std::atomic<bool> keep{false};        // holds captures the relay has not stored: not removed
    std::atomic<int> fd{-1};              // made on the upload thread
    std::mutex mutex;
    QMap<qint64, Held> unwritten;         // by offset, guarded by `mutex`
    qint64 unwrittenBytes = 0;            // guarded by `mutex`
    // The upload thread writes again without being told (it was told, or looks again shortly while
    // chunks keep coming): waking it for every block would cost the terminal's thread more than
    // the frame itself. Guarded by `mutex`, as the map it is about.
    bool writerAwake = false;
    std::mutex writing;                   // one writer at a time
    // The file begun before it: written first, so that a kill never leaves a later file whole
    // behind a gap in an earlier one (the next start sends the files in order, each up to a gap).
    std::weak_ptr<SpoolFile> earlier;

    SpoolFile(std::shared_ptr<SpoolDir> dir, QString path)
        : dir(std::move(dir))
        , path(std::move(path))
    {
    }
    ~SpoolFile();

    /// GUI thread: hands the bytes of a chunk placed at `offset` over for writing; writes what
    /// waits itself when that is more than `bound`.
    void add(qint64 offset, Held bytes, qint64 bound, const std::shared_ptr<SpoolFile> &self);
    /// Writes what was handed over, oldest first (the upload thread, unless too much waits);
    /// whether it wrote anything.
    bool flush();
    /// Upload thread: writes what waits, and looks again shortly for as long as chunks keep coming.
    void keepWriting(const std::shared_ptr<SpoolFile> &self);
    /// How long the upload thread waits for the next chunks before it writes them: far within what
    /// a kill may lose (a second), and short enough that what waits stays well below the bound
    /// on memory at any rate the terminal can print.
    static constexpr std::chrono::milliseconds kWriteInterval{10};
    /// The `size` bytes at `offset`, from memory or the file; none when they cannot be read.
    std::optional<QByteArray> read(qint64 offset, qint64 size);
};
