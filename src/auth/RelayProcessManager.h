#pragma once

// The one owner of the relay child process: finds the relay script and a python3 interpreter,
// launches the relay on port 8787 with its configuration in the environment, restarts it when
// asked and stops it at quit. It never decides whether a relay is needed, and it restarts or stops
// only a relay it launched itself.

#include <QMap>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QProcess;

class RelayProcessManager : public QObject {
    Q_OBJECT
public:
    /// Extra launch variables (the provider inventory); absent adds nothing. May throw, and then
    /// nothing is launched.
    using InventoryEnvironment = std::function<std::optional<QMap<QString, QString>>()>;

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
    /// SIGTERM to the launched relay if it is running, without waiting.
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

    /// The candidate lists, in the order they are tried.
    QStringList scriptCandidates() const;
    QStringList interpreterCandidates() const;

private:
    QProcessEnvironment environment() const;
    QString findScript() const;
    QString findInterpreter() const;
    void discard(QProcess *process);

    Setup m_setup;
    QProcess *m_process = nullptr;
};
