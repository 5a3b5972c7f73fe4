#include "agents/AgentLocator.h"

#include "platform/LoginShell.h"
#include "terminal/Pty.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

#include <csignal>
#include <unistd.h>

namespace {

// The environment comes back between these marks, so whatever the user's start-up files print
// around it is left out. The command holds them only as escapes, so an echo of the command is no
// match. `env -0` ends every entry with a NUL, which no value holds, so the end mark is found after
// one; every shell prints its exports through it alike (fish joins PATH with colons there too). It
// is named by its path, which a profile that breaks PATH cannot hide.
const QByteArray kBeginMark = QByteArrayLiteral("\x1eORVANTA-ENV\x1e");
const QByteArray kEndMark = QByteArrayLiteral("\x1eORVANTA-END\x1e");
const QString kPrintEnvironment =
    QStringLiteral("printf '\\036ORVANTA-ENV\\036'; /usr/bin/env -0; printf '\\036ORVANTA-END\\036'");

// What only describes a session, a shell or a terminal window of its own: the shell that reads the
// environment sets the first ones for itself, and an agent's terminal is not the one the
// application may have been started from.
const QStringList kSessionVariables{
    QStringLiteral("PWD"),          QStringLiteral("OLDPWD"),        QStringLiteral("SHLVL"),
    QStringLiteral("_"),            QStringLiteral("COLUMNS"),       QStringLiteral("LINES"),
    QStringLiteral("TERM_PROGRAM"), QStringLiteral("TERM_PROGRAM_VERSION"), QStringLiteral("TERM_SESSION_ID"),
    QStringLiteral("VTE_VERSION"),  QStringLiteral("WINDOWID"),      QStringLiteral("TMUX"),
    QStringLiteral("TMUX_PANE"),    QStringLiteral("STY"),
};

// The variables whose values the relay is handed: where the agents are found and where they keep
// their sign-ins. Of every other variable only the name goes, as it may hold a key.
const QStringList kHandedOverValues{QStringLiteral("PATH"), QStringLiteral("CLAUDE_CONFIG_DIR"),
                                    QStringLiteral("CODEX_HOME")};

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
        store(m_environment);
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

std::optional<QProcessEnvironment> AgentLocator::environmentFromShellOutput(const QByteArray &output)
{
    const qsizetype begin = output.indexOf(kBeginMark);
    if (begin < 0)
        return std::nullopt;
    const qsizetype start = begin + kBeginMark.size();
    // Right after the mark, or after an entry's NUL: a value never holds a NUL.
    qsizetype end = QByteArrayView(output).sliced(start).startsWith(kEndMark) ? start : -1;
    if (end < 0) {
        const qsizetype afterEntry = output.indexOf('\0' + kEndMark, start);
        end = afterEntry < 0 ? -1 : afterEntry + 1;
    }
    if (end < 0)
        return std::nullopt;
    QProcessEnvironment environment;
    for (const QByteArray &entry : output.mid(start, end - start).split('\0')) {
        const qsizetype equals = entry.indexOf('=');
        if (equals <= 0)
            continue;
        const QString name = QString::fromLocal8Bit(entry.left(equals));
        if (!kSessionVariables.contains(name))
            environment.insert(name, QString::fromLocal8Bit(entry.mid(equals + 1)));
    }
    return environment;
}

QString AgentLocator::printEnvironmentCommand()
{
    return kPrintEnvironment;
}

QProcessEnvironment AgentLocator::shellStartEnvironment(QProcessEnvironment environment)
{
    for (const QString &name : kSessionVariables)
        environment.remove(name);
    // The terminal speaks UTF-8 only: a locale setting that is not an installed UTF-8 locale
    // would make the shell's line editor read typed characters as Meta keys.
    for (const QString &name : {QStringLiteral("LC_ALL"), QStringLiteral("LC_CTYPE")}) {
        if (environment.contains(name) && !Pty::isInstalledUtf8Locale(environment.value(name).toLocal8Bit()))
            environment.remove(name);
    }
    for (const QString &entry : Pty::defaultEnvironment()) {
        const qsizetype equals = entry.indexOf(u'=');
        environment.insert(entry.left(equals), entry.mid(equals + 1));
    }
    return environment;
}

QProcessEnvironment AgentLocator::merged(const QProcessEnvironment &application, const QProcessEnvironment &given,
                                         const QProcessEnvironment &shell)
{
    QProcessEnvironment result = application;
    for (const QString &name : shell.keys()) {
        const QString value = shell.value(name);
        if (!given.contains(name) || given.value(name) != value)
            result.insert(name, value);
    }
    return result;
}

QByteArray AgentLocator::handoverDocument(const QProcessEnvironment &environment)
{
    QJsonObject variables;
    for (const QString &name : environment.keys()) {
        const QString value = environment.value(name);
        if (kHandedOverValues.contains(name))
            variables.insert(name, value);
        else if (!value.trimmed().isEmpty())
            variables.insert(name, true);
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("variables"), variables}}).toJson(QJsonDocument::Compact) + '\n';
}

QProcessEnvironment AgentLocator::environment() const
{
    return m_resolvedAt ? m_environment : QProcessEnvironment::systemEnvironment();
}

QStringList AgentLocator::shellOptions() const
{
    return m_loginShellRead ? QStringList() : QStringList{QStringLiteral("-l")};
}

TerminalShell::Launch AgentLocator::interactiveShell() const
{
    return {loginShell(), shellOptions() << QStringLiteral("-i"),
            shellStartEnvironment(environment()).toStringList()};
}

QCoro::Task<QString> AgentLocator::searchPath()
{
    QPointer<AgentLocator> self(this);
    if (!m_resolvedAt) {
        auto resolving = resolve();
        co_await std::move(resolving);
    }
    co_return self ? self->cachedSearchPath() : QString();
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
        co_return Found{program, {}, {}, {}, {}, {}};
    QString executable = which(program, cachedSearchPath());
    if (executable.isEmpty()) {
        co_await refreshIfOlderThan(m_setup.refreshAfter);
        if (!self)
            co_return Found{program, {}, {}, {}, {}, {}};
        executable = which(program, self->cachedSearchPath());
    }
    co_return Found{program, executable, self->cachedSearchPath(), self->m_shell, self->m_environment,
                    self->shellOptions()};
}

QCoro::Task<std::optional<QProcessEnvironment>> AgentLocator::readShell(QString shell, QStringList options,
                                                                       QProcessEnvironment start)
{
    QProcess process;
    process.setProgram(shell);
    process.setArguments(options << QStringLiteral("-c") << kPrintEnvironment);
    process.setProcessEnvironment(start);
    process.setWorkingDirectory(QDir::homePath());
    // No terminal: a session of its own keeps the interactive shell off the terminal the
    // application may have been started from, and a prompt in a start-up file reads end of input.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setChildProcessModifier([] { ::setsid(); });

    process.start();
    const int timeoutMs = static_cast<int>(m_setup.timeout.count());
    auto watched = qCoro(process);
    const bool started = co_await watched.waitForStarted(timeoutMs);
    if (!started)
        co_return std::nullopt;
    const bool finished = co_await watched.waitForFinished(timeoutMs);
    if (!finished) {
        // A start-up file that waits for something: the shell and what it started go.
        ::kill(-static_cast<pid_t>(process.processId()), SIGKILL);
        process.waitForFinished(kKillWaitMs);
    }
    co_return environmentFromShellOutput(process.readAllStandardOutput());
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

    // The environment a drawer tab's shell starts with, so what it reads is what the tab sees.
    const QProcessEnvironment given = shellStartEnvironment();
    // First the login shell (the profile), then an interactive one started from what it set up, as
    // a terminal window's shell is: bash's login shell reads ~/.bashrc only where the profile
    // sources it, and its interactive one only ~/.bashrc.
    // Named values only: g++ 12 mishandles temporaries inside co_await expressions.
    auto readingLogin = readShell(shell, {QStringLiteral("-l"), QStringLiteral("-i")}, given);
    const std::optional<QProcessEnvironment> login = co_await std::move(readingLogin);
    if (!self)
        co_return;
    const QProcessEnvironment loginEnd = login.value_or(given);
    auto readingInteractive = readShell(shell, {QStringLiteral("-i")}, loginEnd);
    const std::optional<QProcessEnvironment> interactive = co_await std::move(readingInteractive);
    if (!self)
        co_return;
    // A shell that could not say: the application's own environment is the best there is.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (login)
        environment = merged(environment, given, *login);
    if (interactive)
        environment = merged(environment, loginEnd, *interactive);
    m_shell = shell;
    m_loginShellRead = login.has_value();
    store(std::move(environment));
    m_resolvedAt = std::chrono::steady_clock::now();
    m_resolving = false;
    Q_EMIT resolved();
}

void AgentLocator::store(QProcessEnvironment environment)
{
    m_environment = std::move(environment);
    if (m_handoverFile.isEmpty())
        return;
    QDir().mkpath(QFileInfo(m_handoverFile).absolutePath());
    QSaveFile file(m_handoverFile);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(handoverDocument(m_environment));
        file.commit();
    }
}
