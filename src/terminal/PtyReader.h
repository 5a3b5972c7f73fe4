#pragma once

// Reads a terminal's output on a thread of its own, ahead of the GUI thread.
//
// The kernel hands a pseudo-terminal's output over a few kilobytes at a time and refills its
// buffer only after each read; read from the GUI thread alone, every refill would wait until the
// emulator had digested the last piece. Here the next pieces are read while it does, and the GUI
// thread takes everything read so far in one go. At most `readAhead` bytes wait to be taken: then
// reading stops until they are, and the child blocks on its writes as on any slow terminal.
//
// `notifyFd()` becomes readable when output or the end of it waits to be taken (watch it with a
// socket notifier); take() clears it. Output after a quiet spell is signalled at once; while
// output streams, signals come at most every 2 ms (or when 64 KiB wait), so that the taker digests
// it in blocks rather than in the few hundred bytes a pseudo-terminal gives per read.
//
// The fd given stays the caller's. It must be non-blocking (the thread reads until the fd has
// nothing more, and only then waits on it) and stay open until the reader is destroyed (or stop()
// has returned).

#include <QByteArray>

#include <condition_variable>
#include <mutex>
#include <thread>

class PtyReader {
public:
    PtyReader(int fd, qsizetype readAhead);
    ~PtyReader();
    PtyReader(const PtyReader &) = delete;
    PtyReader &operator=(const PtyReader &) = delete;

    int notifyFd() const { return m_notify; }

    struct Taken {
        QByteArray bytes;
        /// The fd reported its end (or an error); nothing more will come.
        bool ended = false;
    };
    /// Everything read since the last take, oldest first.
    Taken take();
    /// How much was read and waits to be taken.
    qsizetype waiting();
    /// Ends the reading thread; what was read and not taken is kept. Returns once the thread has
    /// ended; idempotent.
    void stop();

private:
    void run();
    static void signal(int eventFd);

    const int m_fd;
    const qsizetype m_readAhead;
    int m_notify = -1;   // eventfd: output or the end waits
    int m_wake = -1;     // eventfd: stop() was called
    std::mutex m_mutex;
    std::condition_variable m_room;
    QByteArray m_buffer; // guarded by m_mutex
    bool m_ended = false;    // guarded by m_mutex
    bool m_stopping = false; // guarded by m_mutex
    std::thread m_thread;
};
