#include "agents/AgentProcess.h"

#include "platform/ParentDeath.h"
#include "terminal/Utf8Tail.h"

#include <QSocketNotifier>

#include <qcoro/qcorosignal.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {

// Most bytes read in one go, so a child that writes fast cannot starve the event loop.
constexpr qsizetype kMaxReadPerWakeup = 1 << 20;

} // namespace

AgentProcess::AgentProcess(QObject *parent)
    : QObject(parent)
{
    connect(&m_process, &QProcess::started, this, [this] { m_started = true; });
    connect(&m_process, &QProcess::stateChanged, this, [this](QProcess::ProcessState state) {
        if (state != QProcess::Starting)
            Q_EMIT startSettled();
    });
    connect(&m_process, &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus) {
        // For a child ended by a signal QProcess reports the signal number as the exit code.
        m_status = exitCode;
        m_exited = true;
        maybeEnd();
    });
}

AgentProcess::~AgentProcess()
{
    for (Channel *channel : {&m_standardError, &m_standardOutput}) {
        channel->notifier.reset();
        if (channel->fd >= 0)
            ::close(channel->fd);
    }
}

QCoro::Task<void> AgentProcess::start(QString program, QStringList arguments, QString workingDirectory,
                                      QProcessEnvironment environment)
{
    int outFds[2];
    int errFds[2];
    if (::pipe2(outFds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("could not create the output pipe: ") + std::strerror(errno));
    if (::pipe2(errFds, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(outFds[0]);
        ::close(outFds[1]);
        throw std::runtime_error(std::string("could not create the output pipe: ") + std::strerror(error));
    }
    m_standardOutput.fd = outFds[0];
    m_standardError.fd = errFds[0];
    for (const int fd : {outFds[0], errFds[0]})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int outWrite = outFds[1];
    const int errWrite = errFds[1];

    // Both output streams go to our own pipes, which we read to their ends, so output written by a
    // descendant after the child exits is not lost. dup2 leaves the copies open across exec.
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    // A run ends with the application, even one that crashed or was killed.
    m_process.setChildProcessModifier([outWrite, errWrite, parent = ::getpid()] {
        parent_death::signalChildWhenParentDies(parent, SIGTERM);
        ::dup2(outWrite, STDOUT_FILENO);
        ::dup2(errWrite, STDERR_FILENO);
    });
    m_process.setWorkingDirectory(workingDirectory);
    m_process.setProcessEnvironment(environment);
    m_process.setProgram(program);
    m_process.setArguments(arguments);
    m_process.start(QIODevice::ReadWrite);
    // The child holds its copies from here on.
    ::close(outWrite);
    ::close(errWrite);

    QPointer<AgentProcess> self(this);
    while (m_process.state() == QProcess::Starting) {
        auto settled = qCoro(this, &AgentProcess::startSettled);
        co_await settled;
        if (!self)
            co_return;
    }
    if (!m_started) {
        const QString reason = m_process.errorString();
        for (Channel *channel : {&m_standardError, &m_standardOutput}) {
            ::close(channel->fd);
            channel->fd = -1;
        }
        throw std::runtime_error(reason.toStdString());
    }

    for (Channel *channel : {&m_standardError, &m_standardOutput}) {
        channel->notifier = std::make_unique<QSocketNotifier>(channel->fd, QSocketNotifier::Read);
        connect(channel->notifier.get(), &QSocketNotifier::activated, this, [this, channel] {
            // An agent writes its progress to standard error before its answer to standard output:
            // what is waiting on standard error is taken first, so the output keeps that order.
            if (channel->isStandardOutput && m_standardError.fd >= 0)
                readChannel(m_standardError);
            if (channel->fd >= 0)
                readChannel(*channel);
        });
    }
}

void AgentProcess::writeAndCloseInput(const QByteArray &input)
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    if (!input.isEmpty())
        m_process.write(input);
    m_process.closeWriteChannel();
}

bool AgentProcess::isRunning() const
{
    return m_process.state() != QProcess::NotRunning;
}

void AgentProcess::terminate()
{
    if (isRunning())
        m_process.terminate();
}

void AgentProcess::readChannel(Channel &channel)
{
    QByteArray bytes = std::move(channel.pendingBytes);
    channel.pendingBytes.clear();
    bool atEnd = false;
    char buffer[65536];
    qsizetype taken = 0;
    while (taken < kMaxReadPerWakeup) {
        const ssize_t n = ::read(channel.fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, n);
            taken += n;
        } else if (n == 0) {
            atEnd = true;
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else {
            atEnd = true;   // a broken pipe reads as its end
            break;
        }
    }

    if (!atEnd) {
        const qsizetype tail = incompleteUtf8Tail(bytes);
        channel.pendingBytes = bytes.right(tail);
        bytes.chop(tail);
    }
    if (!bytes.isEmpty())
        Q_EMIT output(QString::fromUtf8(bytes));
    if (atEnd)
        closeChannel(channel);
}

void AgentProcess::closeChannel(Channel &channel)
{
    channel.notifier.reset();
    if (channel.fd >= 0)
        ::close(channel.fd);
    channel.fd = -1;
    maybeEnd();
}

void AgentProcess::maybeEnd()
{
    if (m_endEmitted || !m_exited || m_standardOutput.fd >= 0 || m_standardError.fd >= 0)
        return;
    m_endEmitted = true;
    Q_EMIT ended(m_status);
}
