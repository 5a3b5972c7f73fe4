#include "terminal/TerminalPipelineSpool.h"

#include "terminal/CaptureUploadThread.h"

#include <QFile>

#include <cerrno>

#include <unistd.h>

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
    CaptureUploadThread::runThereOrHere(remove);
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
        QMetaObject::invokeMethod(CaptureUploadThread::context(), [self] { self->flush(); }, Qt::QueuedConnection);
}

void TerminalPipeline::SpoolFile::flush()
{
    if (const std::shared_ptr<SpoolFile> before = earlier.lock())
        before->flush();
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
            const int error = errno;
            failed = true;
            dir->reportFailure(CaptureSpool::writeFailure(error));   // a refused folder said so already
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
            const int error = errno != 0 ? errno : EIO;
            failed = true; // what is not written stays in memory
            dir->reportFailure(CaptureSpool::writeFailure(error));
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
