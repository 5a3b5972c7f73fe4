/*
 * Launches the relay child process and keeps it running. start() takes the first existing script
 * and the first executable interpreter candidate, puts the port, database, settings file, local
 * sign-in and inventory variables in the environment, waits for the process to start, and then
 * adopts it as m_process. When the adopted process exits on its own, exited() either relaunches
 * after the first pause (if it had lasted) or counts a failure. scheduleRelaunch() doubles the
 * pause per failure up to the cap, and relaunchUnlessTaken() probes the port before relaunchNow()
 * calls start() again. Deliberate stops call letGo() and cancelRelaunch() first, so that exit
 * never counts as a crash. m_lastingTimer clears the failures once a launch lasts.
 */
#include "auth/RelayProcessManager.h"

#include "auth/RelayLaunchError.h"
#include "platform/ConfigFolder.h"
#include "platform/ParentDeath.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTcpSocket>

#include <qcoro/qcoroprocess.h>

#include <stdexcept>

namespace {

constexpr int kStartWaitMs = 5000;
constexpr int kKillWaitMs = 2000;
constexpr int kPortCheckMs = 1000;
// Bytes of merged output kept per relay; the last line of this tail is added to a failure reason.
constexpr qsizetype kOutputTail = 2048;
// start() passes this port in the environment and reads it back into m_port, so a later port check
// probes the same port.
const QString kRelayPort = QStringLiteral("8787");

QString joined(const QString &folder, const QString &relative)
{
    // cleanPath collapses doubled slashes and "..". For example, "/res/" joined with
    // "relay/server.py" gives "/res/relay/server.py".
    return QDir::cleanPath(folder + QLatin1Char('/') + relative);
}

} // namespace

RelayProcessManager::Setup RelayProcessManager::Setup::standard()
{
    Setup setup;
    const QString installed =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orvanta-desktop"));
    // The installed folder is used only when it exists. Otherwise resourcesFolder stays empty and
    // both the bundled script and the bundled interpreter candidates are skipped.
    if (QFileInfo(installed).isDir())
        setup.resourcesFolder = installed;
    setup.sourceRoot = QStringLiteral(ORVANTA_SOURCE_ROOT);
    setup.fixedInterpreters = {QStringLiteral("/usr/bin/python3"), QStringLiteral("/opt/homebrew/bin/python3"),
                               QStringLiteral("/usr/local/bin/python3")};
    setup.configFolder = &ConfigFolder::path;
    setup.inventoryEnvironment = &RelayProcessManager::noInventoryEnvironment;
    return setup;
}

RelayProcessManager::RelayProcessManager(Setup setup, QObject *parent)
    : QObject(parent)
    , m_setup(std::move(setup))
{
    m_relaunchTimer.setSingleShot(true);
    connect(&m_relaunchTimer, &QTimer::timeout, this, &RelayProcessManager::relaunchUnlessTaken);
    // From the quit on, a relay that ends (the quit's own SIGTERM, a Ctrl-C that reached the whole
    // process group) stays gone, however long the rest of the quit takes.
    if (QCoreApplication *application = QCoreApplication::instance()) {
        connect(application, &QCoreApplication::aboutToQuit, this, [this] {
            m_quitting = true;
            cancelRelaunch();
        });
    }
    m_lastingTimer.setSingleShot(true);
    // Fires `lasting` after a launch. If that process is still running, the failure count starts
    // over, and a problem that was reported is cleared with relaunchRecovered.
    connect(&m_lastingTimer, &QTimer::timeout, this, [this] {
        if (!isRunning())
            return;
        m_failures = 0;
        if (m_relaunchProblem) {
            m_relaunchProblem.reset();
            Q_EMIT relaunchRecovered();
        }
    });
}

RelayProcessManager::~RelayProcessManager()
{
    // The children are killed and reaped with this object; none of that is an exit to relaunch.
    cancelRelaunch();
    // The process is a child QObject and dies with this object. Its finished signal is
    // disconnected first, so exited() never sees that kill.
    if (m_process)
        letGo(m_process);
}

RelayProcessManager &RelayProcessManager::shared()
{
    // Allocated on the heap and never deleted, so the destructor never runs for the shared
    // instance.
    static auto *instance = new RelayProcessManager();
    return *instance;
}

std::optional<QMap<QString, QString>> RelayProcessManager::noInventoryEnvironment()
{
    return std::nullopt;
}

void RelayProcessManager::setInventoryEnvironment(InventoryEnvironment source)
{
    m_setup.inventoryEnvironment = std::move(source);
}

QProcessEnvironment RelayProcessManager::environment() const
{
    return m_setup.environment ? *m_setup.environment : QProcessEnvironment::systemEnvironment();
}

QStringList RelayProcessManager::scriptCandidates() const
{
    // Never the current directory: starting the application inside a downloaded folder must not
    // run a server.py that folder happens to hold. The source root covers development builds.
    QStringList candidates;
    if (!m_setup.resourcesFolder.isEmpty())
        candidates << joined(m_setup.resourcesFolder, QStringLiteral("relay/server.py"));
    if (!m_setup.sourceRoot.isEmpty())
        candidates << joined(m_setup.sourceRoot, QStringLiteral("cloud_app/src/relay/server.py"));
    return candidates;
}

QStringList RelayProcessManager::interpreterCandidates() const
{
    QStringList candidates;
    if (!m_setup.resourcesFolder.isEmpty())
        candidates << QDir(m_setup.resourcesFolder).filePath(QStringLiteral("python/bin/python3"));
    const QProcessEnvironment env = environment();
    if (env.contains(QStringLiteral("PATH"))) {
        // For example, PATH "/usr/bin::bin" yields only "/usr/bin/python3": the empty part is
        // dropped and "bin" is relative.
        const QStringList entries = env.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
        for (const QString &entry : entries) {
            // A relative entry would make the interpreter depend on the current directory.
            if (!QDir::isAbsolutePath(entry))
                continue;
            candidates << QDir(entry).filePath(QStringLiteral("python3"));
        }
    }
    // The order is the bundled interpreter, then PATH entries in order, then the fixed paths. The
    // first executable file wins.
    candidates << m_setup.fixedInterpreters;
    return candidates;
}

QString RelayProcessManager::findScript() const
{
    for (const QString &candidate : scriptCandidates()) {
        if (QFileInfo::exists(candidate))
            return candidate;
    }
    throw RelayLaunchError(QStringLiteral("The bundled relay files could not be found."));
}

QString RelayProcessManager::findInterpreter() const
{
    for (const QString &candidate : interpreterCandidates()) {
        const QFileInfo info(candidate);
        // A directory named python3, or a file without execute permission, is passed over.
        if (info.isFile() && info.isExecutable())
            return candidate;
    }
    throw RelayLaunchError(QStringLiteral("Python 3 is required to run the local relay."));
}

bool RelayProcessManager::start()
{
    // A held process that has already exited falls through and is replaced by a new launch.
    if (m_process && m_process->state() != QProcess::NotRunning)
        return true;

    const QString script = findScript();
    const QString interpreter = findInterpreter();
    const QString folder = m_setup.configFolder();
    if (!QDir().mkpath(folder))
        throw std::runtime_error(QStringLiteral("The folder “%1” could not be created.")
                                     .arg(QDir::toNativeSeparators(folder))
                                     .toStdString());

    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("TESK_RELAY_PORT"), kRelayPort);
    env.insert(QStringLiteral("TESK_RELAY_DB_PATH"), QDir(folder).filePath(QStringLiteral("relay.db")));
    env.insert(QStringLiteral("TESK_RELAY_ENV_PATH"), QDir(folder).filePath(QStringLiteral("relay.env")));
    env.insert(QStringLiteral("TESK_RELAY_LOCAL_AUTH"), QStringLiteral("1"));
    // Where the application sums up the agents' environment for the relay's status.
    env.insert(QStringLiteral("TESK_RELAY_AGENT_ENVIRONMENT_FILE"), ConfigFolder::agentEnvironmentFile(folder));
    env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    // Inventory variables are inserted last, so a key that matches one of the fixed variables
    // above overrides it. If the source throws, the exception leaves start() before any process
    // exists.
    if (m_setup.inventoryEnvironment) {
        const std::optional<QMap<QString, QString>> inventory = m_setup.inventoryEnvironment();
        if (inventory) {
            for (auto it = inventory->cbegin(); it != inventory->cend(); ++it)
                env.insert(it.key(), it.value());
        }
    }

    auto *process = new QProcess(this);
    process->setProgram(interpreter);
    process->setArguments({script});
    process->setWorkingDirectory(QFileInfo(script).absolutePath());
    process->setProcessEnvironment(env);
    // One pipe for both streams; only its end is kept, to say why a relay would not stay up.
    process->setProcessChannelMode(QProcess::MergedChannels);
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        const QByteArray output = process->readAllStandardOutput();
        // Output from a process that is no longer the one held is read and dropped. right() keeps
        // only the last kOutputTail bytes.
        if (process == m_process)
            m_outputTail = (m_outputTail + output).right(kOutputTail);
    });
    // A crashed or killed application must not leave the relay holding its port; SIGTERM is what
    // a quit sends too.
    process->setChildProcessModifier(
        [parent = ::getpid()] { parent_death::signalChildWhenParentDies(parent, SIGTERM); });
    process->start();
    // On failure the new process is killed and deleted and m_process is left as it was. The error
    // is a std::runtime_error, not a RelayLaunchError.
    if (!process->waitForStarted(kStartWaitMs)) {
        const QString reason = process->errorString();
        process->kill();
        process->waitForFinished(kKillWaitMs);
        delete process;
        throw std::runtime_error(QStringLiteral("The relay could not be launched: %1").arg(reason).toStdString());
    }

    // A relay that exited by itself is replaced.
    cancelRelaunch();
    delete m_process;
    m_process = process;
    m_port = quint16(env.value(QStringLiteral("TESK_RELAY_PORT")).toUInt());
    m_databasePath = env.value(QStringLiteral("TESK_RELAY_DB_PATH"));
    m_outputTail.clear();
    m_launchedAt.start();
    // exited() receives the process pointer so that a finish from an earlier, replaced process is
    // ignored.
    connect(process, &QProcess::finished, this,
            [this, process](int code, QProcess::ExitStatus status) { exited(process, code, int(status)); });
    if (m_setup.relaunch)
        m_lastingTimer.start(m_setup.relaunch->lasting);
    return true;
}

bool RelayProcessManager::restart()
{
    if (!m_process)
        throw RelayLaunchError(QStringLiteral("This relay was not launched by Orvanta, so the app will not restart it."));
    cancelRelaunch();
    // Disconnecting before terminate keeps the exit that follows from scheduling a relaunch.
    letGo(m_process);
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        // This wait blocks the GUI thread for up to exitWaitMs, plus kKillWaitMs after SIGKILL.
        if (!m_process->waitForFinished(m_setup.exitWaitMs)) {
            // It ignored SIGTERM; the port must be free for the new relay.
            m_process->kill();
            m_process->waitForFinished(kKillWaitMs);
        }
    }
    delete m_process;
    m_process = nullptr;
    return start();
}

QCoro::Task<bool> RelayProcessManager::restartAsync()
{
    if (!m_process)
        throw RelayLaunchError(QStringLiteral("This relay was not launched by Orvanta, so the app will not restart it."));
    cancelRelaunch();
    letGo(m_process);
    // A QPointer is used because the process can be deleted while this coroutine waits, for
    // example by discard() after stop().
    const QPointer<QProcess> old = m_process;
    if (old->state() != QProcess::NotRunning) {
        old->terminate();
        const bool exited = co_await qCoro(old.data()).waitForFinished(std::chrono::milliseconds(m_setup.exitWaitMs));
        if (!exited && old && old->state() != QProcess::NotRunning) {
            // It ignored SIGTERM; the port must be free for the new relay.
            old->kill();
            co_await qCoro(old.data()).waitForFinished(std::chrono::milliseconds(kKillWaitMs));
        }
    }
    // stop() at quit lets go of the process meanwhile; then nothing is launched again.
    if (!old || m_process != old.data())
        co_return false;
    delete m_process;
    m_process = nullptr;
    co_return start();
}

void RelayProcessManager::stop()
{
    cancelRelaunch();
    // A held relay that already exited stays held: stop() only deals with a running one.
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    letGo(m_process);
    m_process->terminate();
    // m_process is cleared at once, and the process frees itself when it finishes, so stop() never
    // waits.
    discard(m_process);
    m_process = nullptr;
}

void RelayProcessManager::letGo(QProcess *process)
{
    // Only connections to this object are cut. The deleteLater connection made in discard()
    // targets the process itself and survives.
    disconnect(process, &QProcess::finished, this, nullptr);
}

void RelayProcessManager::cancelRelaunch()
{
    m_relaunchTimer.stop();
    m_lastingTimer.stop();
    if (m_portCheck) {
        // Disconnecting before abort() keeps the abort's errorOccurred from reaching done() and
        // launching.
        m_portCheck->disconnect(this);
        m_portCheck->abort();
        m_portCheck->deleteLater();
        m_portCheck = nullptr;
    }
}

void RelayProcessManager::exited(QProcess *process, int code, int status)
{
    // Exits are ignored for a replaced process, when relaunching is off, and after quit has begun.
    if (process != m_process || !m_setup.relaunch || m_quitting)
        return;
    m_lastingTimer.stop();
    // A relay that had started well crashed: the pauses start over.
    if (m_launchedAt.elapsed() >= m_setup.relaunch->lasting.count()) {
        m_failures = 0;
        scheduleRelaunch();
        return;
    }
    QString reason = status == QProcess::CrashExit ? QStringLiteral("it was stopped by a signal")
                                                   : QStringLiteral("it exited with status %1").arg(code);
    // For example, the tail "a\nport in use\n" gives the reason "it exited with status 1: port in
    // use".
    const QString lastLine = QString::fromUtf8(m_outputTail.trimmed().split('\n').constLast()).trimmed();
    if (!lastLine.isEmpty())
        reason += QStringLiteral(": ") + lastLine;
    launchFailed(reason);
}

void RelayProcessManager::launchFailed(const QString &reason)
{
    ++m_failures;
    // With the default of 4, the first three failures only reschedule. The fourth and every later
    // one emits relaunchFailing with the running count.
    if (m_failures >= m_setup.relaunch->failuresBeforeMessage) {
        m_relaunchProblem = QStringLiteral("The local relay stopped and could not be started again (%1 tries; %2). "
                                           "The app keeps trying.")
                                .arg(m_failures)
                                .arg(reason);
        Q_EMIT relaunchFailing(*m_relaunchProblem);
    }
    scheduleRelaunch();
}

void RelayProcessManager::scheduleRelaunch()
{
    const Relaunch &relaunch = *m_setup.relaunch;
    std::chrono::milliseconds pause = relaunch.firstPause;
    // For example, with 500 ms and 3 failures, the pause is 4000 ms. With 7 failures the doubling
    // stops at 32000 ms and min() caps it at 30000 ms. With 0 failures it stays at 500 ms.
    for (int doubling = 0; doubling < m_failures && pause < relaunch.longestPause; ++doubling)
        pause *= 2;
    pause = std::min(pause, relaunch.longestPause);
    Q_EMIT relaunchScheduled(pause);
    m_relaunchTimer.start(pause);
}

void RelayProcessManager::relaunchUnlessTaken()
{
    // In these cases no probe is needed. relaunchNow() itself does nothing when no process is held
    // or the one held is running.
    if (!m_process || m_process->state() != QProcess::NotRunning || m_port == 0) {
        relaunchNow();
        return;
    }
    // A relay someone else started on the port meanwhile is theirs: nothing is launched over it.
    m_portCheck = new QTcpSocket(this);
    QTcpSocket *check = m_portCheck;
    // Connected, errorOccurred and the timeout can all fire. Only the first call matches
    // m_portCheck, and later ones return.
    const auto done = [this, check](bool taken) {
        if (check != m_portCheck)
            return;
        m_portCheck = nullptr;
        check->disconnect(this);
        check->abort();
        check->deleteLater();
        if (!taken) {
            relaunchNow();
            return;
        }
        // The port answers, so the held process is dropped and holdsRelay() becomes false. With
        // it, the failures and the problem are cleared without emitting relaunchRecovered.
        delete m_process;
        m_process = nullptr;
        m_failures = 0;
        m_relaunchProblem.reset();
    };
    connect(check, &QTcpSocket::connected, this, [done] { done(true); });
    connect(check, &QTcpSocket::errorOccurred, this, [done] { done(false); });
    // The timer is parented to the socket, so it goes away when the socket is deleted.
    QTimer::singleShot(kPortCheckMs, check, [done] { done(false); });
    check->connectToHost(QHostAddress::LocalHost, m_port);
}

void RelayProcessManager::relaunchNow()
{
    // Called off (stop(), restart()) or already replaced meanwhile.
    if (!m_process || m_process->state() != QProcess::NotRunning)
        return;
    try {
        start();
    } catch (const std::exception &error) {
        // A failed start counts as one more failure, so the next pause is longer and the message
        // may be emitted.
        launchFailed(QString::fromUtf8(error.what()));
        return;
    }
    Q_EMIT relaunched();
}

void RelayProcessManager::discard(QProcess *process)
{
    // Deleting a running QProcess kills it and waits; this one is let go and freed once it exits.
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
}

QUrl RelayProcessManager::applicationSupportURL() const
{
    return QUrl::fromLocalFile(m_setup.configFolder());
}

qint64 RelayProcessManager::processId() const
{
    // Zero when no process is held; QProcess also reports 0 for a process that is not running.
    return m_process ? m_process->processId() : 0;
}

bool RelayProcessManager::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}
