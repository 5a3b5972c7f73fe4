#pragma once

// Feeding a terminal bytes that might make the emulator loop for good: a watchdog thread ends the
// test process with what was being fed (and whatever the caller adds, a seed say) when one feed
// takes longer than its bound, so that a hang fails loudly instead of running into the test's
// time-out. A crash meanwhile prints the same context before the process goes.

#include "terminal/TerminalSurface.h"

#include <QByteArray>

#include <csignal>
#include <cstring>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

class FeedWatchdog {
public:
    // Generous: a feed takes milliseconds even with every core of the machine busy.
    explicit FeedWatchdog(std::chrono::milliseconds bound = std::chrono::seconds(10)) : m_bound(bound)
    {
        m_thread = std::thread([this] { watch(); });
        for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
            std::signal(signal, &FeedWatchdog::crashed);
    }
    ~FeedWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
        for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
            std::signal(signal, SIG_DFL);
    }
    FeedWatchdog(const FeedWatchdog &) = delete;
    FeedWatchdog &operator=(const FeedWatchdog &) = delete;

    /// Printed with the input when a feed overruns (the seed, the case).
    void setContext(const std::string &context)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_context = context;
        std::snprintf(crashContext(), kCrashContext, "crashed while feeding: %s\n", context.c_str());
    }

    void feed(TerminalSurface &surface, const QByteArray &bytes)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_input = bytes;
            m_started = std::chrono::steady_clock::now();
            m_feeding = true;
        }
        m_wake.notify_all();
        surface.feed(bytes);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_feeding = false;
    }

private:
    static constexpr size_t kCrashContext = 512;
    static char *crashContext()
    {
        static char context[kCrashContext] = "crashed while feeding\n";
        return context;
    }
    static void crashed(int signal)
    {
        const char *context = crashContext();
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, context, std::strlen(context));
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }

    void watch()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            m_wake.wait_for(lock, std::chrono::milliseconds(100));
            if (m_feeding && std::chrono::steady_clock::now() - m_started > m_bound) {
                std::fprintf(stderr, "a feed of %lld bytes took more than %lld ms: %s\ninput: %s\n",
                             static_cast<long long>(m_input.size()), static_cast<long long>(m_bound.count()),
                             m_context.c_str(), m_input.left(4096).toPercentEncoding().constData());
                std::fflush(stderr);
                std::_Exit(1);
            }
        }
    }

    std::chrono::milliseconds m_bound;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_thread;
    bool m_stop = false;
    bool m_feeding = false;
    std::chrono::steady_clock::time_point m_started;
    QByteArray m_input;
    std::string m_context;
};
