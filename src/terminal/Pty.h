#pragma once

// A child process on a pseudo-terminal.
//
// The master side is non-blocking. Output is read ahead on a thread of its own (PtyReader) and
// comes out on the GUI thread as `dataReceived` blocks, each what was read since the last one;
// input is queued and written from the GUI thread as the child takes it. Reading can be paused:
// the child then blocks on its next write once the read-ahead and the terminal's buffer are full,
// as on any slow terminal, and nothing it wrote is lost. The child's exit is seen
// through a pidfd (or a short waitpid poll where the kernel has none), so no SIGCHLD handler is
// installed and QProcess's own handling is left alone.
// `finished` comes once, after the last output the child wrote has been delivered.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <sys/types.h>

class PtyReader;
class QSocketNotifier;
class QTimer;

class Pty : public QObject {
    Q_OBJECT
public:
    struct Options {
        /// An absolute path, or a name looked up in the application's own PATH.
        QString program;
        QStringList arguments;
        /// "NAME=value" entries; absent means defaultEnvironment(). TERM and COLORTERM are always
        /// set to what this emulator speaks.
        std::optional<QStringList> environment;
        /// Empty keeps the application's current folder.
        QString workingDirectory;
        int rows = 24;
        int cols = 80;
    };

    explicit Pty(QObject *parent = nullptr);
    /// A child still running gets SIGTERM and a hang-up; it is reaped in the background.
    ~Pty() override;

    /// Forks the child. False only when no pseudo-terminal could be had; a program that cannot be
    /// run (or a folder that cannot be entered) makes the child exit with status 127.
    bool start(const Options &options);

    /// Queues bytes for the child; never blocks.
    void write(const QByteArray &bytes);
    /// TIOCSWINSZ on the master, which the child gets as SIGWINCH.
    void resize(int rows, int cols);
    /// SIGTERM to the child, and output is no longer delivered. A child that ignores SIGTERM
    /// (interactive shells do) is hung up shortly after by closing the master. `finished`
    /// still comes when the child has ended.
    void terminate();

    /// Stops reading the child's output (no `dataReceived`, not even within the block being
    /// delivered when this is called) or starts again. A terminated child is always read, so that
    /// it can end.
    void setReadingPaused(bool paused);
    bool isReadingPaused() const { return m_readingPaused; }
    /// Whether output has been read ahead and waits to be delivered (false while reading is paused).
    bool outputWaiting() const;

    bool isRunning() const { return m_pid > 0 && !m_reaped; }
    pid_t pid() const { return m_pid; }
    /// Whether the terminal echoes input (false while a program reads a password).
    bool echoEnabled() const;
    /// Whether the line discipline collects whole lines (ICANON); absent without a terminal.
    std::optional<bool> canonicalInput() const;
    /// Whether the child itself (its process group) is the terminal's foreground, the one that
    /// reads what is typed: false once it has ended or while a job it started runs in front.
    bool childIsForeground() const;
    /// The name of the program the child runs in the foreground of its terminal (a program other
    /// than the child itself, by the terminal's foreground process group); none while the child
    /// itself is in the foreground, or when it no longer runs.
    std::optional<QString> foregroundProgram() const;

    /// The child environment used when none is given: TERM, COLORTERM, LANG and a few
    /// identity variables copied from ours (LC_CTYPE too, when it is a UTF-8 locale installed
    /// here); no PATH (a login shell builds its own).
    static QStringList defaultEnvironment();
    /// Whether `name` is a UTF-8 locale that is installed here.
    static bool isInstalledUtf8Locale(const QByteArray &name);
    /// The child's LANG: a UTF-8 locale installed here, the user's own (LC_ALL, LC_CTYPE or LANG,
    /// whichever is set first) when it is one, else C.UTF-8.
    static QString childLocale();

Q_SIGNALS:
    void dataReceived(const QByteArray &block);
    /// exitCode is the status when the child exited, signal the signal number when one ended
    /// it (then exitCode is 0).
    void finished(int exitCode, int signal);

private:
    void onReadable();
    void onWritable();
    void onChildExited();
    void pollChild();
    bool readAvailable();
    void masterClosedByChild();
    void drainAfterExit();
    bool readsNow() const { return !m_readingPaused || m_terminating; }
    void finishIfDone();
    void closeMaster();

    int m_master = -1;
    pid_t m_pid = -1;
    int m_pidfd = -1;
    bool m_reaped = false;
    bool m_masterEof = false;
    bool m_terminating = false;
    bool m_finishedEmitted = false;
    bool m_readingPaused = false;
    int m_exitCode = 0;
    int m_signal = 0;
    QByteArray m_writeQueue;
    std::unique_ptr<PtyReader> m_reader;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QSocketNotifier *m_exitNotifier = nullptr;
    QTimer *m_pollTimer = nullptr;
    QTimer *m_drainTimer = nullptr;
    QTimer *m_hangupTimer = nullptr;
};
