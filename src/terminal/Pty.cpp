#include "terminal/Pty.h"

#include "terminal/PtyReader.h"

#include <QFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QCoreApplication>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

// Output read ahead of the emulator at most; also the most one block holds (and so the most one
// wake-up of the GUI thread digests: a flood still leaves the event loop room for keys, timers and
// painting).
constexpr qsizetype kReadAhead = 256 * 1024;
// How long a child that was sent SIGTERM gets before its terminal is hung up.
constexpr int kHangupGraceMs = 300;
// After the child was reaped, how long to wait for the terminal to report its end of output
// (a background process that keeps the terminal open would otherwise hold it forever).
constexpr int kDrainGraceMs = 200;

int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
        return int(fd);
    }
#else
    Q_UNUSED(pid);
#endif
    return -1;
}

void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Reaps a child its Pty no longer watches (the Pty was destroyed before the child ended). The
// watch goes with the application: a child still running then is reaped by whoever inherits it.
void reapLater(pid_t pid, int pidfd)
{
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(100);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, pid, pidfd] {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            // Stopped at once: until its deletion runs it could fire again and close the same
            // number once more, by then another object's descriptor.
            timer->stop();
            if (pidfd >= 0)
                ::close(pidfd);
            timer->deleteLater();
        }
    });
    timer->start();
}

} // namespace

Pty::Pty(QObject *parent) : QObject(parent) {}

Pty::~Pty()
{
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGTERM);
        closeMaster();
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            if (m_pidfd >= 0)
                ::close(m_pidfd);
        } else {
            reapLater(m_pid, m_pidfd);
        }
        m_pidfd = -1;
    } else {
        closeMaster();
        if (m_pidfd >= 0)
            ::close(m_pidfd);
    }
}

bool Pty::isInstalledUtf8Locale(const QByteArray &name)
{
    const QByteArray lower = name.toLower();
    if (!lower.contains("utf-8") && !lower.contains("utf8"))
        return false;
    locale_t found = ::newlocale(LC_CTYPE_MASK, name.constData(), locale_t(nullptr));
    if (found)
        ::freelocale(found);
    return found != nullptr;
}

QString Pty::childLocale()
{
    // A shell given a locale that is not installed falls back to C, and its line editor reads
    // typed UTF-8 as Meta keys. The first of these that is set is the user's locale.
    for (const char *variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const QByteArray name = qgetenv(variable);
        if (name.isEmpty())
            continue;
        if (isInstalledUtf8Locale(name))
            return QString::fromLocal8Bit(name);
        break;
    }
    return QStringLiteral("C.UTF-8");
}

QStringList Pty::defaultEnvironment()
{
    QStringList env{QStringLiteral("TERM=xterm-256color"), QStringLiteral("COLORTERM=truecolor"),
                    QStringLiteral("LANG=") + childLocale()};
    for (const char *name : {"LOGNAME", "USER", "DISPLAY", "HOME"}) {
        if (qEnvironmentVariableIsSet(name))
            env << QString::fromLatin1(name) + QLatin1Char('=') + qEnvironmentVariable(name);
    }
    // The user's character type goes along only when the terminal can speak it (UTF-8).
    if (const QByteArray ctype = qgetenv("LC_CTYPE"); isInstalledUtf8Locale(ctype))
        env << QStringLiteral("LC_CTYPE=") + QString::fromLocal8Bit(ctype);
    return env;
}

bool Pty::start(const Options &options)
{
    if (m_pid > 0)
        return false;

    // Everything the child needs is prepared before the fork: between fork and exec only
    // async-signal-safe calls are allowed.
    QString program = options.program;
    if (!program.contains(QLatin1Char('/'))) {
        const QString found = QStandardPaths::findExecutable(program);
        if (!found.isEmpty())
            program = found;
    }
    QStringList env = options.environment.value_or(defaultEnvironment());
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const QString &e) {
                                 return e.startsWith(QLatin1String("TERM=")) ||
                                        e.startsWith(QLatin1String("COLORTERM="));
                             }),
              env.end());
    env << QStringLiteral("TERM=xterm-256color") << QStringLiteral("COLORTERM=truecolor");

    std::vector<QByteArray> storage;
    storage.reserve(size_t(1 + options.arguments.size() + env.size() + 2));
    const QByteArray path = QFile::encodeName(program);
    std::vector<char *> argv;
    storage.push_back(QFile::encodeName(options.program));
    argv.push_back(storage.back().data());
    for (const QString &arg : options.arguments) {
        storage.push_back(arg.toLocal8Bit());
        argv.push_back(storage.back().data());
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const QString &e : env) {
        storage.push_back(e.toLocal8Bit());
        envp.push_back(storage.back().data());
    }
    envp.push_back(nullptr);
    const QByteArray cwd = QFile::encodeName(options.workingDirectory);

    struct winsize ws {};
    ws.ws_row = ushort(std::max(1, options.rows));
    ws.ws_col = ushort(std::max(1, options.cols));

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0)
        return false;
    if (pid == 0) {
        // Child. Signals Qt or the application changed go back to their defaults.
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (int sig : {SIGCHLD, SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGWINCH})
            ::sigaction(sig, &defaults, nullptr);
#ifdef SYS_close_range
        if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
        {
            for (int fd = 3; fd < 1024; ++fd)
                ::close(fd);
        }
        struct termios tio;
        if (::tcgetattr(0, &tio) == 0) {
            tio.c_iflag |= IUTF8; // so that the line editor erases whole characters
            tio.c_cc[VERASE] = 0x7f;
            ::tcsetattr(0, TCSANOW, &tio);
        }
        if (!cwd.isEmpty() && ::chdir(cwd.constData()) != 0)
            ::_exit(127); // never run in a folder the caller did not ask for
        ::execve(path.constData(), argv.data(), envp.data());
        ::_exit(127);
    }

    m_pid = pid;
    m_master = master;
    m_reaped = m_masterEof = m_terminating = m_finishedEmitted = false;
    m_exitCode = m_signal = 0;
    setNonBlocking(m_master);

    m_reader = std::make_unique<PtyReader>(m_master, kReadAhead);
    m_readNotifier = new QSocketNotifier(qintptr(m_reader->notifyFd()), QSocketNotifier::Read, this);
    m_readNotifier->setEnabled(readsNow());
    connect(m_readNotifier, &QSocketNotifier::activated, this, &Pty::onReadable);
    m_writeNotifier = new QSocketNotifier(qintptr(m_master), QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &Pty::onWritable);

    m_pidfd = openPidfd(pid);
    if (m_pidfd >= 0) {
        m_exitNotifier = new QSocketNotifier(qintptr(m_pidfd), QSocketNotifier::Read, this);
        connect(m_exitNotifier, &QSocketNotifier::activated, this, &Pty::onChildExited);
    } else {
        // No pidfd: poll, cheaply, without touching SIGCHLD.
        m_pollTimer = new QTimer(this);
        m_pollTimer->setInterval(50);
        connect(m_pollTimer, &QTimer::timeout, this, &Pty::pollChild);
        m_pollTimer->start();
    }
    return true;
}

void Pty::closeMaster()
{
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    m_reader.reset(); // its thread ends before the descriptor it reads goes
    if (m_master >= 0) {
        ::close(m_master);
        m_master = -1;
    }
    m_masterEof = true;
    m_writeQueue.clear();
}

bool Pty::readAvailable()
{
    // Gives false when the terminal has no more output to give (the child side is closed).
    if (!m_reader)
        return false;
    if (!readsNow())
        return true;
    PtyReader::Taken taken = m_reader->take();
    // Terminated: drained but no longer delivered.
    if (!taken.bytes.isEmpty() && !m_terminating) {
        QPointer<Pty> self(this);
        Q_EMIT dataReceived(taken.bytes);
        if (!self)
            return true;
    }
    return !taken.ended;
}

bool Pty::outputWaiting() const
{
    return m_reader && readsNow() && m_reader->waiting() > 0;
}

void Pty::onReadable()
{
    if (!readAvailable())
        masterClosedByChild();
}

void Pty::masterClosedByChild()
{
    m_masterEof = true;
    if (m_readNotifier)
        m_readNotifier->setEnabled(false);
    finishIfDone();
}

void Pty::onWritable()
{
    while (!m_writeQueue.isEmpty() && m_master >= 0) {
        const ssize_t n = ::write(m_master, m_writeQueue.constData(), size_t(m_writeQueue.size()));
        if (n > 0) {
            m_writeQueue.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        m_writeQueue.clear(); // the child side is gone; nobody will read it
        break;
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(!m_writeQueue.isEmpty());
}

void Pty::write(const QByteArray &bytes)
{
    if (m_master < 0 || bytes.isEmpty() || m_terminating)
        return;
    m_writeQueue.append(bytes);
    if (m_writeQueue.size() == bytes.size())
        onWritable(); // nothing was waiting: try at once
}

void Pty::resize(int rows, int cols)
{
    if (m_master < 0)
        return;
    struct winsize ws {};
    ws.ws_row = ushort(std::max(1, rows));
    ws.ws_col = ushort(std::max(1, cols));
    ::ioctl(m_master, TIOCSWINSZ, &ws);
}

bool Pty::echoEnabled() const
{
    if (m_master < 0)
        return true;
    struct termios tio;
    if (::tcgetattr(m_master, &tio) != 0)
        return true;
    return tio.c_lflag & ECHO;
}

std::optional<QString> Pty::foregroundProgram() const
{
    if (m_master < 0 || !isRunning() || m_terminating)
        return std::nullopt;
    // The terminal's foreground process group: the child's own while it waits at its prompt, a
    // program's group while the child runs one in the foreground.
    const pid_t group = ::tcgetpgrp(m_master);
    if (group <= 0 || group == m_pid)
        return std::nullopt;
    QFile comm(QStringLiteral("/proc/%1/comm").arg(group));
    const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll()).trimmed() : QString();
    return name.isEmpty() ? QStringLiteral("a program") : name;
}

std::optional<bool> Pty::canonicalInput() const
{
    // The master shares the terminal's settings with the child's end, so the child's line mode
    // reads here without touching the child.
    if (m_master < 0)
        return std::nullopt;
    struct termios tio;
    if (::tcgetattr(m_master, &tio) != 0)
        return std::nullopt;
    return (tio.c_lflag & ICANON) != 0;
}

bool Pty::childIsForeground() const
{
    // The child leads a session of its own, so its process group is its pid.
    if (m_master < 0 || !isRunning() || m_terminating)
        return false;
    return ::tcgetpgrp(m_master) == m_pid;
}

void Pty::terminate()
{
    if (m_pid <= 0 || m_reaped || m_terminating)
        return;
    m_terminating = true;
    m_writeQueue.clear();
    // A paused terminal is read again (and the output dropped), so a child blocked on writing
    // can take the signal and end.
    if (m_readNotifier && !m_masterEof)
        m_readNotifier->setEnabled(true);
    ::kill(m_pid, SIGTERM);
    m_hangupTimer = new QTimer(this);
    m_hangupTimer->setSingleShot(true);
    connect(m_hangupTimer, &QTimer::timeout, this, [this] {
        if (!m_reaped)
            closeMaster();
    });
    m_hangupTimer->start(kHangupGraceMs);
}

void Pty::pollChild()
{
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == 0)
        return;
    if (m_pollTimer)
        m_pollTimer->stop();
    m_reaped = true;
    if (r == m_pid) {
        if (WIFEXITED(status))
            m_exitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            m_signal = WTERMSIG(status);
    }
    drainAfterExit();
}

void Pty::drainAfterExit()
{
    if (m_finishedEmitted)
        return;
    if (m_masterEof || m_master < 0) {
        m_masterEof = true;
        finishIfDone();
        return;
    }
    // Output written just before the end may still be on its way through the terminal. While
    // reading is paused it stays there; resuming drains it.
    if (!readsNow())
        return;
    QPointer<Pty> self(this);
    const bool more = readAvailable();
    if (!self)
        return;
    if (!more) {
        m_masterEof = true;
        finishIfDone();
        return;
    }
    if (!readsNow())
        return;
    if (!m_drainTimer) {
        m_drainTimer = new QTimer(this);
        m_drainTimer->setSingleShot(true);
        connect(m_drainTimer, &QTimer::timeout, this, [this] {
            if (!readsNow())
                return;
            QPointer<Pty> self(this);
            if (m_master >= 0)
                readAvailable();
            if (!self || !readsNow())
                return;
            m_masterEof = true;
            finishIfDone();
        });
    }
    m_drainTimer->start(kDrainGraceMs);
}

void Pty::setReadingPaused(bool paused)
{
    if (m_readingPaused == paused)
        return;
    m_readingPaused = paused;
    if (m_readNotifier && !m_masterEof)
        m_readNotifier->setEnabled(readsNow());
    // A child that ended while reading was paused still has output to give; it comes from the
    // event loop, never from inside the caller.
    if (readsNow() && m_reaped && !m_masterEof)
        QTimer::singleShot(0, this, &Pty::drainAfterExit);
}

void Pty::onChildExited()
{
    if (m_exitNotifier)
        m_exitNotifier->setEnabled(false);
    pollChild();
    if (!m_reaped && m_exitNotifier) // not reapable yet after all; keep watching
        m_exitNotifier->setEnabled(true);
}

void Pty::finishIfDone()
{
    if (!m_reaped || !m_masterEof || m_finishedEmitted)
        return;
    m_finishedEmitted = true;
    if (m_drainTimer)
        m_drainTimer->stop();
    if (m_hangupTimer)
        m_hangupTimer->stop();
    closeMaster();
    delete m_exitNotifier;
    m_exitNotifier = nullptr;
    if (m_pidfd >= 0) {
        ::close(m_pidfd);
        m_pidfd = -1;
    }
    Q_EMIT finished(m_exitCode, m_signal);
}
