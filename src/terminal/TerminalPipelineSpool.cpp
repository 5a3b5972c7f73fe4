#include "terminal/TerminalPipelineSpool.h"

#include "terminal/CaptureUploadThread.h"

#include <QFile>
#include <QTimer>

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
    bool overBound = false;
    bool wake = false;
    {
        const std::lock_guard lock(mutex);
        unwrittenBytes += bytes.size;
        overBound = unwrittenBytes > bound;
        unwritten.insert(offset, std::move(bytes));
        wake = !overBound && !std::exchange(writerAwake, true);
    }
    if (overBound)
        flush();
    else if (wake)
        QMetaObject::invokeMethod(CaptureUploadThread::context(), [self] { self->keepWriting(self); }, Qt::QueuedConnection);
}

void TerminalPipeline::SpoolFile::keepWriting(const std::shared_ptr<SpoolFile> &self)
{
    const bool wrote = flush();
    {
        const std::lock_guard lock(mutex);
        // Nothing came since the last look: the next chunk wakes the writer again.
        if (failed || (!wrote && unwritten.isEmpty())) {
            writerAwake = false;
            return;
        }
    }
    // A file that goes meanwhile needs no more writing (a kept one writes itself as it goes).
    QTimer::singleShot(kWriteInterval, CaptureUploadThread::context(), [weak = std::weak_ptr(self)] {
        if (const std::shared_ptr<SpoolFile> file = weak.lock())
            file->keepWriting(file);
    });
}

bool TerminalPipeline::SpoolFile::flush()
{
    if (const std::shared_ptr<SpoolFile> before = earlier.lock())
        before->flush();
    const std::lock_guard one(writing);
    if (failed)
        return false;
    if (fd < 0) {
        // The folder is the user's alone (and no symlink); the file is new and made 0600.
        const int made = dir->ensure()
            ? ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
            : -1;
        if (made < 0) {
            const int error = errno;
            failed = true;
            dir->reportFailure(CaptureSpool::writeFailure(error));   // a refused folder said so already
            return false;
        }
        fd = made;
    }
    for (bool wrote = false;; wrote = true) {
        qint64 offset = 0;
        Held bytes;
        {
            const std::lock_guard lock(mutex);
            if (unwritten.isEmpty())
                return wrote;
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
            return false;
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
        // A chunk's bytes follow its frame's header in the piece that holds them.
        auto found = std::as_const(unwritten).upperBound(offset);
        if (found != unwritten.cbegin()) {
            --found;
            if (const qint64 from = offset - found.key(); from + size <= found.value().size)
                return found.value().sliced(from, size);
        }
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
