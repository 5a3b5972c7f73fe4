#include "terminal/PtyReader.h"

#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>
#include <vector>

namespace {

// What one read asks for; a pseudo-terminal gives less.
constexpr size_t kReadChunk = 64 * 1024;
// While output streams, the taker is woken at most once per this interval, unless this many bytes
// wait: a pseudo-terminal hands over a few hundred bytes per read, and waking the GUI thread for
// each costs more than digesting them. Output after a quiet spell (a typed key's echo) is
// signalled at once.
constexpr auto kBatchInterval = std::chrono::milliseconds(2);
constexpr qsizetype kBatchBytes = 64 * 1024;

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

qsizetype PtyReader::waiting()
{
    std::lock_guard lock(m_mutex);
    return m_buffer.size();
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
    // Named, so that its CPU time can be told apart from the GUI thread's (top -H, /proc).
    pthread_setname_np(pthread_self(), "pty reader");
    using Clock = std::chrono::steady_clock;
    std::vector<char> chunk(kReadChunk);
    Clock::time_point lastSignal = Clock::now() - kBatchInterval;
    bool unsignalled = false; // output waits that the taker was not told about
    const auto signalNow = [&] {
        signal(m_notify);
        lastSignal = Clock::now();
        unsignalled = false;
    };
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_room.wait(lock, [this] { return m_stopping || m_buffer.size() < m_readAhead; });
            if (m_stopping)
                return;
        }
        // Read first and wait only when there is nothing to read: while output streams, a poll
        // before every read would double the system calls, and the terminal's output arrives
        // no faster than they go.
        const ssize_t n = ::read(m_fd, chunk.data(), chunk.size());
        if (n > 0) {
            qsizetype waiting;
            {
                std::lock_guard lock(m_mutex);
                // Output added to a batch the taker was already told about is taken with it.
                if (m_buffer.isEmpty())
                    unsignalled = true;
                m_buffer.append(chunk.data(), qsizetype(n));
                waiting = m_buffer.size();
            }
            if (unsignalled &&
                (Clock::now() - lastSignal >= kBatchInterval || waiting >= std::min(kBatchBytes, m_readAhead)))
                signalNow();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            break; // 0 or EIO: every writer (every slave fd) is gone
        timespec timeout{};
        timespec *wait = nullptr;
        if (unsignalled) {
            const auto left = std::max(Clock::duration::zero(), lastSignal + kBatchInterval - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = time_t(ns / 1000000000);
            timeout.tv_nsec = long(ns % 1000000000);
            wait = &timeout;
        }
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        const int ready = ::ppoll(fds, 2, wait, nullptr);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready == 0) { // the batch's time is up
            signalNow();
            continue;
        }
        if (fds[1].revents)
            return; // stop()
    }
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    signal(m_notify);
}
