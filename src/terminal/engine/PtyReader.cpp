#include "terminal/engine/PtyReader.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace {

// What one read asks for; a pseudo-terminal gives less.
constexpr size_t kReadChunk = 64 * 1024;

} // namespace

PtyReader::PtyReader(int fd, qsizetype readAhead)
    : m_fd(fd)
    , m_readAhead(readAhead)
{
    m_notify = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_notify < 0 || m_wake < 0) {
        // No thread without its descriptors: report the end at once rather than hang.
        m_ended = true;
        return;
    }
    m_thread = std::thread([this] { run(); });
}

PtyReader::~PtyReader()
{
    stop();
    if (m_notify >= 0)
        ::close(m_notify);
    if (m_wake >= 0)
        ::close(m_wake);
}

void PtyReader::signal(int eventFd)
{
    const eventfd_t one = 1;
    ssize_t written;
    do
        written = ::write(eventFd, &one, sizeof one);
    while (written < 0 && errno == EINTR);
}

void PtyReader::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_room.notify_all();
    if (m_wake >= 0)
        signal(m_wake);
    if (m_thread.joinable())
        m_thread.join();
}

PtyReader::Taken PtyReader::take()
{
    // Cleared before the buffer is taken: output that arrives in between is taken now and its
    // signal comes again only with the next output, never lost.
    eventfd_t ignored = 0;
    if (m_notify >= 0)
        while (::read(m_notify, &ignored, sizeof ignored) < 0 && errno == EINTR) {
        }
    Taken taken;
    {
        std::lock_guard lock(m_mutex);
        taken.bytes = std::exchange(m_buffer, QByteArray());
        taken.ended = m_ended;
    }
    m_room.notify_all();
    return taken;
}

void PtyReader::run()
{
    std::vector<char> chunk(kReadChunk);
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_room.wait(lock, [this] { return m_stopping || m_buffer.size() < m_readAhead; });
            if (m_stopping)
                return;
        }
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents)
            return; // stop()
        const ssize_t n = ::read(m_fd, chunk.data(), chunk.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            break; // 0 or EIO: every writer (every slave fd) is gone
        bool wasEmpty;
        {
            std::lock_guard lock(m_mutex);
            wasEmpty = m_buffer.isEmpty();
            m_buffer.append(chunk.data(), qsizetype(n));
        }
        // One signal per batch: the taker takes all of it.
        if (wasEmpty)
            signal(m_notify);
    }
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    signal(m_notify);
}
