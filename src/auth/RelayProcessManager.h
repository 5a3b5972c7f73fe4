#pragma once

// The one owner of the relay child process: finds the relay script and a python3 interpreter,
// launches the relay on port 8787 with its configuration in the environment, restarts it when
// asked and stops it at quit. It never decides whether a relay is needed, and it restarts or stops
// only a relay it launched itself.
//
// A relay it launched that exits on its own (a crash, a kill) is launched again after a pause that
// doubles with each launch that did not last, up to a cap; from a number of such failures in a row
// on, each failed try is reported with a text for the user. When something else answers on the
// relay's port by then, that relay is left to its owner and nothing is launched.

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class QProcess;
class QTcpSocket;

class RelayProcessManager : public QObject {
    Q_OBJECT
public:
    /// Extra launch variables (the provider inventory); absent adds nothing. May throw, and then
    /// nothing is launched.
    using InventoryEnvironment = std::function<std::optional<QMap<QString, QString>>()>;

    /// How a relay launched here is launched again after it exited on its own.
    struct Relaunch {
        std::chrono::milliseconds firstPause{500};      // doubled after each launch that did not last
        std::chrono::milliseconds longestPause{30'000};
        std::chrono::milliseconds lasting{10'000};      // a relay that ran this long had started well
        int failuresBeforeMessage = 4;
    };

    /// Where the manager looks for things; `standard()` is the application's own setup, tests
    /// point it at temporary trees.
    struct Setup {
        QString resourcesFolder;           // installed layout; empty: none
        QString sourceRoot;                // the checkout the program was built from
        std::optional<QProcessEnvironment> environment;   // empty: the process's own, read at each start
        QStringList fixedInterpreters;     // tried after the PATH entries
        std::function<QString()> configFolder;
        InventoryEnvironment inventoryEnvironment;
        int exitWaitMs = 5000;             // restart: how long the old relay gets after SIGTERM
        std::optional<Relaunch> relaunch = Relaunch{};   // absent: a relay that exits stays gone

        static Setup standard();
    };

    explicit RelayProcessManager(Setup setup = Setup::standard(), QObject *parent = nullptr);
    /// Kills and reaps children that are still running (only test instances are ever destroyed).
    ~RelayProcessManager() override;

    /// The application's instance, made on first use on the GUI thread and never destroyed, so a
    /// relay told to stop at quit is left to exit by itself.
    static RelayProcessManager &shared();

    /// Launches the relay unless the one launched before is still running. Returns true or throws
    /// (RelayLaunchError, or the platform's error as std::runtime_error). Does not wait for the
    /// relay to answer.
    bool start();
    /// SIGTERM to the relay launched here, a bounded wait for it to exit (then SIGKILL), and a new
    /// launch. Throws RelayLaunchError when this manager launched no relay, and whatever start()
    /// throws.
    bool restart();
    /// As restart(), but the wait for the old relay to exit keeps the event loop running, so the
    /// window stays responsive while a relay takes its time to stop.
    QCoro::Task<bool> restartAsync();
    /// SIGTERM to the launched relay if it is running, without waiting; a relaunch that was due
    /// is called off.
    void stop();

    /// The configuration folder (relay.db, relay.env, providers.json) as a file URL; throws when
    /// the user's data folder cannot be determined. The folder itself is not created here.
    QUrl applicationSupportURL() const;

    /// Where the provider inventory's launch variables come from.
    void setInventoryEnvironment(InventoryEnvironment source);
    /// The default source: nothing added (no provider inventory yet).
    static std::optional<QMap<QString, QString>> noInventoryEnvironment();

    /// The pid of the relay launched here, or 0 when none is held.
    qint64 processId() const;
    bool isRunning() const;
    /// A relay launched here is held: running, or exited and still this manager's to launch again.
    bool holdsRelay() const { return m_process != nullptr; }
    /// The database file (TESK_RELAY_DB_PATH) of the relay held here; absent when none is held.
    std::optional<QString> launchedDatabasePath() const
    {
        return m_process ? std::optional<QString>(m_databasePath) : std::nullopt;
    }

    /// The candidate lists, in the order they are tried.
    QStringList scriptCandidates() const;
    QStringList interpreterCandidates() const;

    /// Why the relay cannot be launched again, while launches keep failing; absent otherwise.
    std::optional<QString> relaunchProblem() const { return m_relaunchProblem; }

Q_SIGNALS:
    /// A relay that exited on its own will be launched again after this pause.
    void relaunchScheduled(std::chrono::milliseconds pause);
    /// A relay that exited on its own was launched again.
    void relaunched();
    /// Launching again failed too many times in a row (emitted at each further failure).
    void relaunchFailing(const QString &message);
    /// A relay launched again has lasted: the failures are over.
    void relaunchRecovered();

private:
    QProcessEnvironment environment() const;
    QString findScript() const;
    QString findInterpreter() const;
    void discard(QProcess *process);
    /// Stops following the process's end: from here on, its exit is no reason to launch again.
    void letGo(QProcess *process);
    void cancelRelaunch();
    void exited(QProcess *process, int code, int status);
    void launchFailed(const QString &reason);
    void scheduleRelaunch();
    void relaunchUnlessTaken();
    void relaunchNow();

    Setup m_setup;
    QProcess *m_process = nullptr;
    quint16 m_port = 0;                  // the port the relay launched last was told to use
    QString m_databasePath;              // the database the relay launched last was told to use
    QElapsedTimer m_launchedAt;
    QByteArray m_outputTail;             // the end of what the relay launched last printed
    int m_failures = 0;                  // launches in a row that did not last
    bool m_quitting = false;
    std::optional<QString> m_relaunchProblem;
    QTimer m_relaunchTimer;
    QTimer m_lastingTimer;
    QTcpSocket *m_portCheck = nullptr;
};
