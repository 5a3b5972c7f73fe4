#pragma once

// Every orchestrated agent run of this application run: admits launches (at most four active),
// records each run in the relay (a "started" event, a terminal session holding the prompt and
// then the output, closing records), runs it as a login-shell child process or as one request to
// the relay's API router, and cancels runs one by one or all at quit.
//
// One store for the whole application, on the GUI thread. Every run keeps the relay client it was
// launched with to its end, whatever later happens to the shared client.

#include "agents/AgentRun.h"
#include "relay/RelayClientFwd.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <optional>
#include <stop_token>

class AgentProcess;

class AgentRunStore : public QObject {
    Q_OBJECT
public:
    /// A launch is refused while this many runs are active.
    static constexpr int maxConcurrentRuns = 4;
    /// Cap on a run's output, in user-perceived characters (grapheme clusters).
    static constexpr qsizetype maxCapturedCharacters = 2'000'000;
    /// Appended to the uploaded output of a run whose output was cut; never to `output` itself.
    static inline const QString truncationMarker = QStringLiteral("\n[OUTPUT TRUNCATED]");

    explicit AgentRunStore(QObject *parent = nullptr);
    /// Children still running get SIGTERM and a short moment to end before they are killed.
    ~AgentRunStore() override;

    /// Every run of this application run, newest first; nothing is ever removed.
    const QList<AgentRun> &runs() const { return m_runs; }
    /// Replaces the list as it stands; no process or request is started or stopped.
    void setRuns(QList<AgentRun> runs);
    std::optional<AgentRun> run(const QUuid &id) const;
    /// Runs that are starting, running or cancelling.
    int activeCount() const;

    /// Admits the launch when fewer than four runs are active: the new run goes to the front of
    /// `runs` at once and its start follows in the background. Gives the run's id, or none when
    /// the launch was refused at the cap (nothing is recorded then). `task` is what the user wrote
    /// when `prompt` adds shared context to it (absent: the prompt is the task).
    std::optional<QUuid> launch(LocalAgent agent, AgentSafety safety, QString prompt, QString workingDirectory,
                                RelayClientPtr client, std::optional<QString> preset = std::nullopt,
                                std::optional<QString> task = std::nullopt);
    /// Asks a run to stop: SIGTERM to its process, or abandons its API request. A run that is
    /// still starting is marked cancelling and is never launched.
    void cancel(const QUuid &id);
    /// At quit: SIGTERM to every running child and cancels every API request; runs still
    /// starting will not be launched. Changes no status and waits for nothing.
    void terminateAll();

    /// "claude · workspace edits", "api router · plan only", ...
    static QString runName(LocalAgent agent, AgentSafety safety);
    /// The arguments a command-line agent's program is run with. Codex is told it may run
    /// outside a git repository (project folders often are plain folders); its sandbox still
    /// keeps a plan-only run read-only.
    static QStringList arguments(LocalAgent agent, AgentSafety safety);
    /// The command line the login shell runs: "exec", the agent's executable as found (quoted when
    /// needed) and its arguments, so the agent takes the shell's place.
    static QString command(const QString &typedExecutable, LocalAgent agent, AgentSafety safety);
    /// The current time as chunks carry it: UTC, whole seconds, "Z".
    static QString timestamp();

Q_SIGNALS:
    /// Any change of `runs`: a new run, a status, output, exit code, session id or truncation.
    void runsChanged();

private:
    friend struct AgentRunStoreTestAccess;   // drives the output cap directly

    struct ApiTask {
        std::stop_source stop;
    };

    static QCoro::Task<void> startSequence(QPointer<AgentRunStore> self, QUuid id, QString workingDirectory,
                                           RelayClientPtr client);
    /// Records the start, opens the run's session, sends the prompt and launches the run; gives
    /// whether the run was cancelled meanwhile. Throws what the relay or the launch throws.
    static QCoro::Task<bool> startSteps(QPointer<AgentRunStore> self, QUuid id, AgentRun run,
                                        QString workingDirectory, RelayClientPtr client);
    static QCoro::Task<void> runAPI(QPointer<AgentRunStore> self, QUuid id, QString prompt,
                                    std::optional<QString> preset, RelayClientPtr client, std::stop_token stop);
    static QCoro::Task<void> closeCancelledStart(QPointer<AgentRunStore> self, QUuid id, RelayClientPtr client);
    static QCoro::Task<void> finish(QPointer<AgentRunStore> self, QUuid id, int exitCode, RelayClientPtr client);
    static QCoro::Task<void> sendOutputAndEnd(RelayClientPtr client, QString sessionId, QString text);
    static QCoro::Task<void> recordEventQuietly(RelayClientPtr client, QString runId, QString name, QString type,
                                                QString detail);

    static QCoro::Task<void> startProcess(QPointer<AgentRunStore> self, QUuid id, LocalAgent agent,
                                          AgentSafety safety, QString prompt, QString workingDirectory,
                                          RelayClientPtr client);
    void appendOutput(const QString &text, const QUuid &id);

    AgentRun *find(const QUuid &id);
    /// Applies `change` to the run when it exists, then publishes.
    template<class Change>
    void update(const QUuid &id, Change change);

    QList<AgentRun> m_runs;
    QHash<QUuid, QPointer<AgentProcess>> m_processes;
    QHash<QUuid, ApiTask> m_apiTasks;
    QHash<QUuid, qsizetype> m_outputCharacters;   // grapheme count of each run's output, kept as it grows
    QSet<QUuid> m_cancelledWhileStarting;
};
