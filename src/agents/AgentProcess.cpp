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
    m_notifier.reset();
    if (m_readFd >= 0)
        ::close(m_readFd);
}

QCoro::Task<void> AgentProcess::start(QString program, QStringList arguments, QString workingDirectory,
                                      QProcessEnvironment environment)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("could not create the output pipe: ") + std::strerror(errno));
    const int writeFd = fds[1];
    m_readFd = fds[0];
    ::fcntl(m_readFd, F_SETFL, ::fcntl(m_readFd, F_GETFL) | O_NONBLOCK);

    // Both output streams go to our own pipe, which we read to its end, so output written by a
    // descendant after the child exits is not lost. dup2 leaves the copies open across exec.
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    // A run ends with the application, even one that crashed or was killed.
    m_process.setChildProcessModifier([writeFd, parent = ::getpid()] {
        parent_death::signalChildWhenParentDies(parent, SIGTERM);
        ::dup2(writeFd, STDOUT_FILENO);
        ::dup2(writeFd, STDERR_FILENO);
    });
    m_process.setWorkingDirectory(workingDirectory);
    m_process.setProcessEnvironment(environment);
    m_process.setProgram(program);
    m_process.setArguments(arguments);
    m_process.start(QIODevice::ReadWrite);
    ::close(writeFd);   // the child holds its copy from here on

    QPointer<AgentProcess> self(this);
    while (m_process.state() == QProcess::Starting) {
        auto settled = qCoro(this, &AgentProcess::startSettled);
        co_await settled;
        if (!self)
            co_return;
    }
    if (!m_started) {
        const QString reason = m_process.errorString();
        m_notifier.reset();
        ::close(m_readFd);
        m_readFd = -1;
        throw std::runtime_error(reason.toStdString());
    }

    m_notifier = std::make_unique<QSocketNotifier>(m_readFd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &AgentProcess::onReadable);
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

void AgentProcess::onReadable()
{
    QByteArray bytes = std::move(m_pendingBytes);
    m_pendingBytes.clear();
    bool atEnd = false;
    char buffer[65536];
    qsizetype taken = 0;
    while (taken < kMaxReadPerWakeup) {
        const ssize_t n = ::read(m_readFd, buffer, sizeof buffer);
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
        m_pendingBytes = bytes.right(tail);
        bytes.chop(tail);
    }
    if (!bytes.isEmpty())
        Q_EMIT output(QString::fromUtf8(bytes));
    if (atEnd)
        closeOutput();
}

void AgentProcess::closeOutput()
{
    m_notifier.reset();
    if (m_readFd >= 0)
        ::close(m_readFd);
    m_readFd = -1;
    m_outputClosed = true;
    maybeEnd();
}

void AgentProcess::maybeEnd()
{
    if (m_endEmitted || !m_exited || !m_outputClosed)
        return;
    m_endEmitted = true;
    Q_EMIT ended(m_status);
}
