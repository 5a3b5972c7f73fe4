/*
 * Opens the path once without following a final link, classifies what was opened with fstat, then
 * reads it in 64 KiB chunks under the cap. When the open itself fails, lstat tells a link,
 * directory or special file apart from a plain error. Descriptor closes the file on every return.
 */
#include "platform/RegularFile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RegularFile {

namespace {

// Closes the descriptor on every way out.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

Read failure(Read::Outcome outcome, int error = 0)
{
    Read result;
    result.outcome = outcome;
    if (error != 0)
        result.error = QString::fromLocal8Bit(std::strerror(error));
    return result;
}

} // namespace

Read read(const QString &path, qint64 cap)
{
    Descriptor file;
    const QByteArray native = QFile::encodeName(path);
    // The open is retried when a signal interrupts it.
    do {
        file.fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    } while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return failure(Read::Outcome::missing);
        // O_NOFOLLOW makes a final symbolic link fail with ELOOP.
        if (error == ELOOP)
            return failure(Read::Outcome::symbolicLink);
        // An open that failed for another reason, such as permission, is still reported by kind
        // when the path can be examined.
        struct stat info {};
        if (::lstat(native.constData(), &info) == 0) {
            if (S_ISLNK(info.st_mode))
                return failure(Read::Outcome::symbolicLink);
            if (S_ISDIR(info.st_mode))
                return failure(Read::Outcome::directory);
            if (!S_ISREG(info.st_mode))
                return failure(Read::Outcome::notRegular);
        }
        return failure(Read::Outcome::failed, error);
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0)
        return failure(Read::Outcome::failed, errno);
    if (S_ISDIR(info.st_mode))
        return failure(Read::Outcome::directory);
    if (!S_ISREG(info.st_mode))
        return failure(Read::Outcome::notRegular);
    // Checked first on the size fstat reports, so an oversized file is refused without reading it.
    if (cap >= 0 && info.st_size > cap)
        return failure(Read::Outcome::tooLarge);

    // The descriptor is non-blocking, which a regular file ignores.
    const qint64 limit = cap >= 0 ? cap : std::numeric_limits<qint64>::max();
    QByteArray bytes;
    bytes.reserve(qsizetype(std::min<qint64>(info.st_size, limit)) + 1);
    char buffer[64 * 1024];
    while (true) {
        const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return failure(Read::Outcome::failed, errno);
        }
        if (got == 0)
            break;
        // Take a cap of 100 and a file that was 100 bytes at fstat but has grown to 150. It passes
        // the size check, but after 100 bytes the next 50 exceed the limit and the read is
        // refused.
        if (bytes.size() + got > limit)   // grown since it was measured
            return failure(Read::Outcome::tooLarge);
        bytes.append(buffer, got);
    }
    Read result;
    result.outcome = Read::Outcome::read;
    result.bytes = std::move(bytes);
    return result;
}

} // namespace RegularFile
