#include "terminal/AgentLocator.h"

#include "platform/LoginShell.h"
#include "terminal/engine/Pty.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

#include <csignal>
#include <unistd.h>

namespace {

// The path comes back between these marks, so whatever the user's start-up files print around
// it is left out. The command holds them only as escapes, so an echo of the command is no match.
const QByteArray kBeginMark = QByteArrayLiteral("\x1eORVANTA-PATH\x1e");
const QByteArray kEndMark = QByteArrayLiteral("\x1e");
const QString kPrintf = QStringLiteral("printf '\\036ORVANTA-PATH\\036%s\\036' ");

constexpr int kKillWaitMs = 2000;

} // namespace

QString AgentLocator::Found::missingMessage() const
{
    QStringList folders;
    for (const QString &folder : searchPath.split(u':', Qt::SkipEmptyParts)) {
        if (QDir::isAbsolutePath(folder) && !folders.contains(folder))
            folders << folder;
    }
    const QString where = folders.isEmpty() ? QStringLiteral("(no folders)") : folders.join(QStringLiteral(", "));
    return QStringLiteral("%1 was not found in the folders your login shell (%2) puts on PATH: %3.")
        .arg(program, shell, where);
}

QString AgentLocator::Found::typed() const
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+-]+$"));
    if (plain.match(executable).hasMatch())
        return executable;
    QString quoted = executable;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

AgentLocator::AgentLocator(Setup setup, QObject *parent)
    : QObject(parent)
    , m_setup(setup)
{}

AgentLocator::AgentLocator(QObject *parent)
    : AgentLocator(Setup{}, parent)
{}

AgentLocator &AgentLocator::shared()
{
    static auto *instance = new AgentLocator();
    return *instance;
}

void AgentLocator::setHandoverFile(QString path)
{
    m_handoverFile = std::move(path);
    if (m_resolvedAt)
        store(m_path);
}

QString AgentLocator::which(const QString &program, const QString &path)
{
    if (program.isEmpty() || program.contains(u'/'))
        return {};
    for (const QString &folder : path.split(u':', Qt::SkipEmptyParts)) {
        // A relative folder would make the answer depend on the current folder.
        if (!QDir::isAbsolutePath(folder))
            continue;
        const QFileInfo candidate(QDir(folder).filePath(program));
        if (candidate.isFile() && candidate.isExecutable())
            return QDir::cleanPath(candidate.absoluteFilePath());
    }
    return {};
}

std::optional<QString> AgentLocator::pathFromShellOutput(const QByteArray &output)
{
    const qsizetype begin = output.indexOf(kBeginMark);
    if (begin < 0)
        return std::nullopt;
    const qsizetype start = begin + kBeginMark.size();
    const qsizetype end = output.indexOf(kEndMark, start);
    if (end < 0)
        return std::nullopt;
    return QString::fromLocal8Bit(output.mid(start, end - start));
}

QString AgentLocator::printPathCommand(const QString &shell)
{
    // fish keeps PATH as a list; every other shell as one text.
    if (QFileInfo(shell).fileName() == QLatin1String("fish"))
        return kPrintf + QStringLiteral("(string join : $PATH)");
    return kPrintf + QStringLiteral("\"$PATH\"");
}

QCoro::Task<QString> AgentLocator::searchPath()
{
    QPointer<AgentLocator> self(this);
    if (!m_resolvedAt) {
        auto resolving = resolve();
        co_await std::move(resolving);
    }
    co_return self ? self->m_path : QString();
}

QCoro::Task<void> AgentLocator::refreshIfOlderThan(std::chrono::milliseconds age)
{
    const bool stale = !m_resolvedAt || std::chrono::steady_clock::now() - *m_resolvedAt >= age;
    if (stale || m_resolving)
        co_await resolve();
}

QCoro::Task<AgentLocator::Found> AgentLocator::locate(QString program)
{
    QPointer<AgentLocator> self(this);
    if (!m_resolvedAt)
        co_await resolve();
    if (!self)
        co_return Found{program, {}, {}, {}};
    QString executable = which(program, m_path);
    if (executable.isEmpty()) {
        co_await refreshIfOlderThan(m_setup.refreshAfter);
        if (!self)
            co_return Found{program, {}, {}, {}};
        executable = which(program, self->m_path);
    }
    co_return Found{program, executable, self->m_path, self->m_shell};
}

QCoro::Task<void> AgentLocator::resolve()
{
    QPointer<AgentLocator> self(this);
    if (m_resolving) {
        // One shell at a time: a second caller waits for the one under way.
        auto resolvedElsewhere = qCoro(this, &AgentLocator::resolved);
        co_await resolvedElsewhere;
        co_return;
    }
    m_resolving = true;
    const QString shell = loginShell();

    QProcess process;
    process.setProgram(shell);
    process.setArguments({QStringLiteral("-l"), QStringLiteral("-i"), QStringLiteral("-c"), printPathCommand(shell)});
    // The environment a drawer tab's shell starts with, so the path is the one the tab sees.
    QProcessEnvironment environment;
    for (const QString &entry : Pty::defaultEnvironment()) {
        const qsizetype equals = entry.indexOf(u'=');
        environment.insert(entry.left(equals), entry.mid(equals + 1));
    }
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(QDir::homePath());
    // No terminal: a session of its own keeps the interactive shell off the terminal the
    // application may have been started from, and a prompt in a start-up file reads end of input.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setChildProcessModifier([] { ::setsid(); });

    QString path;
    bool found = false;
    process.start();
    const int timeoutMs = static_cast<int>(m_setup.timeout.count());
    auto watched = qCoro(process);
    const bool started = co_await watched.waitForStarted(timeoutMs);
    if (started) {
        const bool finished = co_await watched.waitForFinished(timeoutMs);
        if (!finished) {
            // A start-up file that waits for something: the shell and what it started go.
            ::kill(-static_cast<pid_t>(process.processId()), SIGKILL);
            process.waitForFinished(kKillWaitMs);
        }
        if (const std::optional<QString> printed = pathFromShellOutput(process.readAllStandardOutput())) {
            path = *printed;
            found = true;
        }
    }
    if (!self)
        co_return;
    // A shell that could not say: the application's own PATH is the best there is.
    m_shell = shell;
    store(found ? path : qEnvironmentVariable("PATH"));
    m_resolvedAt = std::chrono::steady_clock::now();
    m_resolving = false;
    Q_EMIT resolved();
}

void AgentLocator::store(QString path)
{
    m_path = std::move(path);
    if (m_handoverFile.isEmpty())
        return;
    QDir().mkpath(QFileInfo(m_handoverFile).absolutePath());
    QSaveFile file(m_handoverFile);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(m_path.toLocal8Bit() + '\n');
        file.commit();
    }
}
