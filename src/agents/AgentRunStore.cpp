/*
 * Keeps the orchestrated runs in memory, newest first, and drives each one from launch to its
 * closing relay records. launch adds a starting run and fires startSequence, which records a
 * started event, opens a terminal session, logs the prompt as chunk 1, then launches either a
 * shell process or an API request. Process output flows into appendOutput under a grapheme-counted
 * cap, and finish or runAPI send the output as chunk 2, end the session and record the final
 * event. cancel reaches a run at whatever stage it is in, through m_processes, m_apiTasks or
 * m_cancelledWhileStarting. The coroutines hold the store only through a QPointer and check it
 * after each await, since the store may be destroyed meanwhile.
 */
#include "agents/AgentRunStore.h"
#include "platform/Graphemes.h"

#include "agents/AgentProcess.h"
#include "relay/Attempt.h"
#include "relay/RelayClient.h"
#include "relay/GatewayRecords.h"
#include "agents/AgentLocator.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <stdexcept>

namespace {

// Detail of the "started" run event that startSteps records.
const QString kStartedDetail = QStringLiteral("Started from the Orvanta orchestrator");
// Detail of the "failed" event recorded when the start sequence throws.
const QString kStartFailedDetail = QStringLiteral("The orchestrator could not start this run");
// Detail of the "progress" event recorded once the process is launched.
const QString kProgressDetail = QStringLiteral("Local CLI process is running");
// API router runs always run plan-only, so this is also the name of their "started" event.
const QString kApiRunName = QStringLiteral("api router · plan only");
// Passed as max_output_tokens on every API router request.
constexpr qint64 kApiMaxOutputTokens = 4000;
// At destruction, how long children that got SIGTERM may take to end before QProcess kills them.
constexpr int kShutdownGraceMs = 1000;

/// Code units taken by the first `clusters` grapheme clusters of `text`.
qsizetype graphemePrefixLength(const QString &text, qsizetype clusters)
{
    // Walks grapheme boundaries from the start; when `text` has fewer clusters than asked, the
    // last boundary reached is the text's length. For "ab" and 5 clusters it returns 2; for 0
    // clusters it returns 0.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype position = 0;
    for (qsizetype i = 0; i < clusters; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1)
            break;
        position = next;
    }
    return position;
}

/// The last grapheme cluster of `text`, found in its tail so a long output is not scanned whole.
QString lastGrapheme(const QString &text)
{
    // Only the last 64 code units are scanned, whatever the output's length.
    const QString tail = text.right(64);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, tail);
    finder.toEnd();
    const qsizetype start = finder.toPreviousBoundary();
    // A previous boundary at 0 means the tail holds a single cluster (or nothing), so the whole
    // tail is returned.
    return start <= 0 ? tail : tail.mid(start);
}

QString providerOf(LocalAgent agent)
{
    // Provider key for recordProviderHealth in finish; every agent value but one maps to the
    // second key.
    return agent == LocalAgent::claude ? QStringLiteral("anthropic-subscription")
                                       : QStringLiteral("openai-subscription");
}

QString cancelledDetail(LocalAgent agent)
{
    // Detail of the event closeCancelledStart records, worded for the lane the run was on.
    return agent == LocalAgent::api ? QStringLiteral("API router run cancelled")
                                    : QStringLiteral("Local CLI run cancelled");
}

} // namespace

AgentRunStore::AgentRunStore(QObject *parent)
    : QObject(parent)
{}

AgentRunStore::~AgentRunStore()
{
    // The end handlers will never run now; give the children a moment to act on SIGTERM before
    // QProcess's destructor kills what is left.
    QList<QPointer<AgentProcess>> running;
    // Disconnecting first keeps a child's ended signal from starting finish on a store being
    // destroyed.
    for (const QPointer<AgentProcess> &process : std::as_const(m_processes)) {
        if (process && process->isRunning()) {
            process->disconnect(this);
            process->terminate();
            running.append(process);
        }
    }
    // One deadline for all the children together, so shutdown waits at most about a second in all
    // rather than a second per child.
    const QDeadlineTimer deadline(kShutdownGraceMs);
    for (const QPointer<AgentProcess> &process : std::as_const(running)) {
        if (process)
            process->waitForExit(std::max<qint64>(0, deadline.remainingTime()));
    }
    // Stops any API requests still in flight; their coroutines then find the store gone and
    // return.
    for (ApiTask &task : m_apiTasks)
        task.stop.request_stop();
}

// The grapheme counts are rebuilt from the new outputs, so the capture cap counts from what each
// run already holds.
void AgentRunStore::setRuns(QList<AgentRun> runs)
{
    m_runs = std::move(runs);
    m_outputCharacters.clear();
    for (const AgentRun &run : std::as_const(m_runs))
        m_outputCharacters.insert(run.id, graphemeCount(run.output));
    Q_EMIT runsChanged();
}

// Returns a copy, which the coroutines use because m_runs may change across their awaits.
std::optional<AgentRun> AgentRunStore::run(const QUuid &id) const
{
    for (const AgentRun &run : m_runs) {
        if (run.id == id)
            return run;
    }
    return std::nullopt;
}

// Counts the starting, running and cancelling runs; launch compares this with maxConcurrentRuns.
int AgentRunStore::activeCount() const
{
    return static_cast<int>(std::count_if(m_runs.begin(), m_runs.end(),
                                          [](const AgentRun &run) { return isActive(run.status); }));
}

// The pointer points into m_runs and is valid only until the list changes, so it is never held
// across a co_await.
AgentRun *AgentRunStore::find(const QUuid &id)
{
    for (AgentRun &run : m_runs) {
        if (run.id == id)
            return &run;
    }
    return nullptr;
}

// An id no longer in the store is ignored without a signal; otherwise runsChanged fires once for
// each change.
template<class Change>
void AgentRunStore::update(const QUuid &id, Change change)
{
    AgentRun *run = find(id);
    if (!run)
        return;
    change(*run);
    Q_EMIT runsChanged();
}

QString AgentRunStore::runName(LocalAgent agent, AgentSafety safety)
{
    return rawValue(agent) + QStringLiteral(" · ") + rawValue(safety);
}

// Only the agent with the sandbox flag gets "exec"; plan maps to a read-only sandbox and any other
// boundary to workspace-write. The prompt is not an argument: startProcess writes it to standard
// input.
QStringList AgentRunStore::arguments(LocalAgent agent, AgentSafety safety)
{
    if (agent == LocalAgent::codex) {
        const QString sandbox = safety == AgentSafety::plan ? QStringLiteral("read-only")
                                                            : QStringLiteral("workspace-write");
        return {QStringLiteral("exec"), QStringLiteral("--color"), QStringLiteral("never"), QStringLiteral("--sandbox"),
                sandbox, QStringLiteral("--skip-git-repo-check"), QStringLiteral("-")};
    }
    // Any boundary other than plan maps to acceptEdits.
    const QString mode = safety == AgentSafety::plan ? QStringLiteral("plan") : QStringLiteral("acceptEdits");
    return {QStringLiteral("-p"), QStringLiteral("--output-format"), QStringLiteral("text"),
            QStringLiteral("--permission-mode"), mode};
}

// The shell's exec replaces the shell with the agent, so the SIGTERM sent to the child process
// reaches the agent itself.
QString AgentRunStore::command(const QString &typedExecutable, LocalAgent agent, AgentSafety safety)
{
    return QStringLiteral("exec ") + typedExecutable + u' ' + arguments(agent, safety).join(u' ');
}

QString AgentRunStore::timestamp()
{
    // ISODate leaves out the milliseconds: whole seconds, as the relay expects.
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

// Launch

std::optional<QUuid> AgentRunStore::launch(LocalAgent agent, AgentSafety safety, QString prompt,
                                           QString workingDirectory, RelayClientPtr client,
                                           std::optional<QString> preset, std::optional<QString> task)
{
    // At the cap nothing is added and no relay call is made.
    if (activeCount() >= maxConcurrentRuns)
        return std::nullopt;

    AgentRun run;
    run.id = QUuid::createUuid();
    run.agent = agent;
    run.safety = safety;
    run.preset = std::move(preset);
    // The task falls back to the prompt; it is read before the prompt is moved on the next line.
    run.task = task.value_or(prompt);
    run.prompt = std::move(prompt);
    run.startedAt = QDateTime::currentDateTimeUtc();
    const QUuid id = run.id;
    // Prepended, so the newest run comes first.
    m_runs.prepend(std::move(run));
    // The capture count starts at zero for appendOutput.
    m_outputCharacters.insert(id, 0);
    Q_EMIT runsChanged();

    // The sequence is started without being awaited: it runs up to its first suspension, and
    // launch returns the id while the relay steps go on.
    startSequence(QPointer<AgentRunStore>(this), id, std::move(workingDirectory), std::move(client));
    return id;
}

QCoro::Task<void> AgentRunStore::startSequence(QPointer<AgentRunStore> self, QUuid id, QString workingDirectory,
                                               RelayClientPtr client)
{
    if (!self)
        co_return;
    // The run can already be gone if setRuns replaced the list.
    const std::optional<AgentRun> launched = self->run(id);
    if (!launched)
        co_return;
    const AgentRun run = *launched;
    const QString runId = run.runId();
    const QString name = runName(run.agent, run.safety);

    // Without a client the run fails at once, and no event or session is recorded.
    if (!client) {
        // Nothing can be recorded without a client: the run fails where it stands.
        const QString text = QStringLiteral("Could not start: not signed in");
        self->update(id, [&](AgentRun &r) {
            r.status = AgentRunStatus::failed;
            r.output = text;
        });
        self->m_outputCharacters.insert(id, graphemeCount(text));
        co_return;
    }

    // attempt turns a throw from any step, relay error or launch failure alike, into an Attempt
    // holding its text, so every failure lands in the branch below.
    auto steps = startSteps(self, id, run, workingDirectory, client);
    const Attempt<bool> started = co_await attempt(std::move(steps));
    if (!self)
        co_return;

    // On failure the cancel flag is dropped, a session that was opened is ended, and the run is
    // marked failed with the reason.
    if (!started) {
        self->m_cancelledWhileStarting.remove(id);
        const std::optional<AgentRun> current = self->run(id);
        // The session id is written to the store by startSteps, so it is read from the store's
        // current copy, with the launch copy as fallback.
        const std::optional<QString> sessionId = current.value_or(run).sessionId;
        if (sessionId) {
            const QString session = *sessionId;
            auto call = client->endTerminalSession(session);
            const Attempt<void> ended = co_await attempt(std::move(call));
            Q_UNUSED(ended);   // best effort
            if (!self)
                co_return;
        }
        const QString text = QStringLiteral("Could not start: ") + started.error;
        self->update(id, [&](AgentRun &r) {
            r.status = AgentRunStatus::failed;
            r.output = text;
            // A failed start has no exit status.
            r.exitCode.reset();
        });
        self->m_outputCharacters.insert(id, graphemeCount(text));
        const QString failedType = QStringLiteral("failed");
        const QString failedDetail = kStartFailedDetail;
        co_await recordEventQuietly(client, runId, name, failedType, failedDetail);
        co_return;
    }
    // true means a cancel came in between two steps and nothing was launched.
    const bool cancelled = *started;
    if (cancelled)
        co_await closeCancelledStart(self, id, client);
}

// Each relay step is awaited in order, and the cancel flag is checked after each one, because
// cancel can arrive during any await. A throw from a step propagates to startSequence's failure
// branch.
QCoro::Task<bool> AgentRunStore::startSteps(QPointer<AgentRunStore> self, QUuid id, AgentRun run,
                                            QString workingDirectory, RelayClientPtr client)
{
    RunEventInput started;
    started.run_id = run.runId();
    started.name = runName(run.agent, run.safety);
    started.type = QStringLiteral("started");
    started.detail = kStartedDetail;
    co_await client->recordRunEvent(started);
    if (!self)
        co_return false;
    bool cancelled = self->m_cancelledWhileStarting.contains(id);

    if (!cancelled) {
        const QString source = QStringLiteral("orchestrator:") + rawValue(run.agent);
        const TerminalSessionCreated session = co_await client->createTerminalSession(source);
        if (!self)
            co_return false;
        // Stored so the failure path and the closing records can end the session.
        self->update(id, [&](AgentRun &r) { r.sessionId = session.id; });
        cancelled = self->m_cancelledWhileStarting.contains(id);
    }

    if (!cancelled) {
        const QString sessionId = self->run(id).value_or(run).sessionId.value_or(QString());
        // Chunk 1 carries the input; the closing output chunk is always number 2.
        QList<TerminalEventChunk> chunks{TerminalEventChunk{1, QStringLiteral("input"), run.prompt, timestamp()}};
        co_await client->appendTerminalEvents(sessionId, chunks);
        if (!self)
            co_return false;
        cancelled = self->m_cancelledWhileStarting.contains(id);
    }

    if (!cancelled) {
        if (run.agent != LocalAgent::api) {
            // Awaited, so a program that cannot be found or started throws into the failure
            // branch.
            co_await startProcess(self, id, run.agent, run.safety, run.prompt, workingDirectory, client);
        } else {
            // API runs become running here; startProcess sets the status for command-line runs.
            self->update(id, [](AgentRun &r) { r.status = AgentRunStatus::running; });
            // Registered before the task starts: a task that ends at once still finds its entry.
            ApiTask &task = self->m_apiTasks[id];
            const std::stop_token stop = task.stop.get_token();
            // Not awaited: the request goes on alone and closes the run itself.
            runAPI(self, id, run.prompt, run.preset, client, stop);
        }
    }
    // Returns false when the lane was launched, which leaves the run to runAPI or finish.
    co_return cancelled;
}

QCoro::Task<void> AgentRunStore::closeCancelledStart(QPointer<AgentRunStore> self, QUuid id, RelayClientPtr client)
{
    // A run cancelled before anything was launched: it ends cancelled, and what its start opened
    // in the relay is closed as for any cancelled run.
    if (!self)
        co_return;
    // Clears the flag so the id leaves no trace in the set.
    self->m_cancelledWhileStarting.remove(id);
    const std::optional<AgentRun> found = self->run(id);
    if (!found)
        co_return;
    self->update(id, [](AgentRun &r) { r.status = AgentRunStatus::cancelled; });
    const AgentRun run = *found;
    // A run cancelled before its session was created has no session to close.
    if (run.sessionId) {
        const QString sessionId = *run.sessionId;
        const QString text = run.output;
        co_await sendOutputAndEnd(client, sessionId, text);
    }
    const QString runId = run.runId();
    const QString name = runName(run.agent, run.safety);
    // A cancelled start is recorded with the type "failed" and a cancelled detail.
    const QString type = QStringLiteral("failed");
    const QString detail = cancelledDetail(run.agent);
    co_await recordEventQuietly(client, runId, name, type, detail);
}

// API router lane

QCoro::Task<void> AgentRunStore::runAPI(QPointer<AgentRunStore> self, QUuid id, QString prompt,
                                        std::optional<QString> preset, RelayClientPtr client, std::stop_token stop)
{
    // Always the "reason" task with the "auto" model; the preset slug goes only to this request.
    GatewayCompletionInput input;
    input.task = QStringLiteral("reason");
    input.input = prompt;
    input.model = QStringLiteral("auto");
    input.preset = preset;
    input.max_output_tokens = kApiMaxOutputTokens;

    // The stop token lets cancel abort the request in flight.
    auto call = client->complete(input, stop);
    const Attempt<GatewayCompletion> answer = co_await attempt(std::move(call));
    if (!self)
        co_return;

    // Read before any update, so a cancelling status set by cancel is still visible below.
    const std::optional<AgentRun> before = self->run(id);
    QString runId = id.toString(QUuid::WithoutBraces).toUpper();
    QString type;
    QString detail;
    // An answer that arrives after a stop request is discarded and the run ends cancelled.
    if (answer && !stop.stop_requested()) {
        self->update(id, [&](AgentRun &r) {
            r.output = answer->output;
            r.status = AgentRunStatus::completed;
            r.exitCode = 0;
        });
        self->m_outputCharacters.insert(id, graphemeCount(answer->output));
        type = QStringLiteral("finished");
        detail = QStringLiteral("API router run completed");
    } else {
        // The run ends cancelled when a stop was asked for or the status was cancelling; any other
        // failure gives exit code 1 and the error text as output.
        const bool cancelled = stop.stop_requested() || (before && before->status == AgentRunStatus::cancelling);
        if (cancelled) {
            self->update(id, [](AgentRun &r) {
                r.status = AgentRunStatus::cancelled;
                r.exitCode.reset();
            });
            detail = QStringLiteral("API router run cancelled");
        } else {
            const QString text = QStringLiteral("API run failed: ") + answer.error;
            self->update(id, [&](AgentRun &r) {
                r.status = AgentRunStatus::failed;
                r.exitCode = 1;
                r.output = text;
            });
            self->m_outputCharacters.insert(id, graphemeCount(text));
            detail = QStringLiteral("API router run failed");
        }
        type = QStringLiteral("failed");
    }
    // API runs record their events under one fixed name, whatever the boundary.
    const QString name = kApiRunName;
    co_await recordEventQuietly(client, runId, name, type, detail);

    // The closing records go out for a cancelled run too; the cancel stopped the request only.
    std::optional<AgentRun> after;
    // The store may be gone after the event await; then the entry is not removed and no closing
    // records are sent.
    if (self) {
        // Once removed, cancel no longer finds the run as an API run.
        self->m_apiTasks.remove(id);
        after = self->run(id);
    }
    if (after && after->sessionId) {
        const QString sessionId = *after->sessionId;
        const QString text = after->output;
        co_await sendOutputAndEnd(client, sessionId, text);
    }
}

// Command-line lane

QCoro::Task<void> AgentRunStore::startProcess(QPointer<AgentRunStore> self, QUuid id, LocalAgent agent,
                                              AgentSafety safety, QString prompt, QString workingDirectory,
                                              RelayClientPtr client)
{
    if (!self)
        co_return;
    // Found where the status and the drawer's tabs find it; the run gets the same environment (its
    // search path and what the profile exports, keys included), so what the agent itself starts
    // (its interpreter, tools) is found there too.
    // Named values only: g++ 12 mishandles temporaries inside co_await expressions.
    QString program = rawValue(agent);
    // The program is found by the agent's raw name; its shell, shell options and environment are
    // used for the launch below.
    auto locating = AgentLocator::shared().locate(program);
    const AgentLocator::Found found = co_await std::move(locating);
    // The missing message becomes the failure text in startSequence.
    if (!found)
        throw std::runtime_error(found.missingMessage().toStdString());
    if (!self)
        co_return;

    // Parented to the store, so it goes with the store if finish never deletes it.
    auto *process = new AgentProcess(self.data());
    QPointer<AgentProcess> guarded(process);
    // Output and the end are handed over on the GUI thread in the order they happened, so the
    // last output always lands before the run is finished.
    connect(process, &AgentProcess::output, self.data(),
            [store = self.data(), id](const QString &text) { store->appendOutput(text, id); });
    // finish is started without being awaited, once for each process, since ended is emitted once.
    connect(process, &AgentProcess::ended, self.data(), [self, id, client](int status) {
        finish(self, id, status, client);
    });

    // A failure to start schedules the process for deletion and rethrows, so startSequence marks
    // the run failed.
    try {
        // The user's shell runs the agent found where the status and the drawer find it, in the
        // agents' environment.
        QStringList shellArguments = found.shellOptions;
        shellArguments << QStringLiteral("-c") << command(found.typed(), agent, safety);
        auto starting = process->start(found.shell, shellArguments, workingDirectory, found.environment);
        co_await std::move(starting);
    } catch (...) {
        if (guarded)
            guarded->deleteLater();
        throw;
    }
    // The store or the process may have been destroyed while start was awaited.
    if (!self || !guarded)
        co_return;

    // Registered so cancel, terminateAll and the destructor can reach the process.
    self->m_processes.insert(id, guarded);
    // remove returns true only when cancel marked this run while it was starting.
    if (self->m_cancelledWhileStarting.remove(id)) {
        // Cancelled while it was being launched: it gets its SIGTERM now and ends cancelled.
        self->update(id, [](AgentRun &r) { r.status = AgentRunStatus::cancelling; });
        guarded->terminate();
    } else {
        self->update(id, [](AgentRun &r) { r.status = AgentRunStatus::running; });
    }

    const QString runId = id.toString(QUuid::WithoutBraces).toUpper();
    const QString name = runName(agent, safety);
    const QString progressType = QStringLiteral("progress");
    const QString progressDetail = kProgressDetail;
    // Not awaited: the progress event goes out while the input is written.
    recordEventQuietly(client, runId, name, progressType, progressDetail);

    // Written last, after the handlers and the registration are in place; closing standard input
    // tells the agent the prompt is complete.
    guarded->writeAndCloseInput(prompt.toUtf8());
}

void AgentRunStore::appendOutput(const QString &text, const QUuid &id)
{
    if (text.isEmpty())
        return;
    AgentRun *run = find(id);
    if (!run)
        return;

    // The count is kept in grapheme clusters, not code units. With maxCapturedCharacters at
    // 2,000,000, a count of 1,999,998 and "abcd" incoming, remaining is 2, "ab" is appended and
    // the run is marked truncated.
    const qsizetype current = m_outputCharacters.value(id);
    const qsizetype remaining = maxCapturedCharacters - current;
    const qsizetype incoming = graphemeCount(text);
    QString appended;
    if (remaining >= incoming) {
        appended = text;
    } else {
        // With nothing remaining, nothing is appended, but the run stays marked truncated.
        if (remaining >= 1)
            appended = text.left(graphemePrefixLength(text, remaining));
        run->wasTruncated = true;
    }
    if (!appended.isEmpty()) {
        // A combining mark at the start of the new text joins the output's last character.
        const qsizetype joined = run->output.isEmpty()
                                     ? graphemeCount(appended)
                                     : graphemeCount(lastGrapheme(run->output) + appended) - 1;
        run->output += appended;
        m_outputCharacters.insert(id, current + joined);
    }
    // Emitted even when the cap dropped all the new text, because wasTruncated may have changed.
    Q_EMIT runsChanged();
}

QCoro::Task<void> AgentRunStore::finish(QPointer<AgentRunStore> self, QUuid id, int exitCode, RelayClientPtr client)
{
    if (!self)
        co_return;
    // deleteLater, because finish runs from the process's own ended signal.
    if (const QPointer<AgentProcess> process = self->m_processes.take(id))
        process->deleteLater();
    const std::optional<AgentRun> found = self->run(id);
    if (!found)
        co_return;

    const AgentRunStatus previous = found->status;
    const LocalAgent agent = found->agent;
    // Milliseconds from launch to now, never negative, reported as the provider's latency.
    const qint64 latency = std::max<qint64>(0, found->startedAt.msecsTo(QDateTime::currentDateTimeUtc()));
    AgentRunStatus status = AgentRunStatus::completed;
    // A run that was cancelling ends cancelled whatever its exit status; otherwise any nonzero
    // status means failed.
    if (previous == AgentRunStatus::cancelling)
        status = AgentRunStatus::cancelled;
    else if (exitCode != 0)
        status = AgentRunStatus::failed;
    self->update(id, [&](AgentRun &r) {
        r.exitCode = exitCode;
        r.status = status;
    });
    const AgentRun run = self->run(id).value_or(*found);
    // The truncation marker goes only into the text sent to the relay; the stored output stays as
    // captured.
    const QString finalText = run.wasTruncated ? run.output + truncationMarker : run.output;

    if (run.sessionId) {
        const QString sessionId = *run.sessionId;
        co_await sendOutputAndEnd(client, sessionId, finalText);
    }
    const QString provider = providerOf(agent);
    // Health follows the exit status alone, so a cancelled run that exited nonzero counts as a
    // failure.
    const bool success = exitCode == 0;
    auto health = client->recordProviderHealth(provider, success, latency);
    const Attempt<void> recorded = co_await attempt(std::move(health));
    Q_UNUSED(recorded);   // best effort

    const QString runId = run.runId();
    const QString name = runName(run.agent, run.safety);
    QString type = QStringLiteral("failed");
    QString detail = QStringLiteral("Local CLI run failed");
    // Cancelled runs keep the type "failed" with a cancelled detail; only a zero exit status
    // records "finished".
    if (previous == AgentRunStatus::cancelling) {
        detail = QStringLiteral("Local CLI run cancelled");
    } else if (exitCode == 0) {
        type = QStringLiteral("finished");
        detail = QStringLiteral("Local CLI run completed");
    }
    co_await recordEventQuietly(client, runId, name, type, detail);
}

// Cancel

void AgentRunStore::cancel(const QUuid &id)
{
    // Checked in launch order: a running process first, then an API task, then a run still
    // starting.
    const QPointer<AgentProcess> process = m_processes.value(id);
    if (process && process->isRunning()) {
        // The status change comes before the signal, so finish sees cancelling and ends the run
        // cancelled.
        update(id, [](AgentRun &r) { r.status = AgentRunStatus::cancelling; });
        process->terminate();
        return;
    }
    if (m_apiTasks.contains(id)) {
        update(id, [](AgentRun &r) { r.status = AgentRunStatus::cancelling; });
        m_apiTasks[id].stop.request_stop();
        return;
    }
    // Still starting: nothing runs yet, and nothing will; the start sequence closes the run.
    const AgentRun *run = find(id);
    // Runs in any other state, final ones included, are left as they are.
    if (run && run->status == AgentRunStatus::starting) {
        // Read by startSteps between its steps and by startProcess right after the launch.
        m_cancelledWhileStarting.insert(id);
        update(id, [](AgentRun &r) { r.status = AgentRunStatus::cancelling; });
    }
}

void AgentRunStore::terminateAll()
{
    // Unlike cancel, statuses are left unchanged, so finish classes a terminated process by its
    // exit status alone.
    for (const QPointer<AgentProcess> &process : std::as_const(m_processes)) {
        if (process && process->isRunning())
            process->terminate();
    }
    for (ApiTask &task : m_apiTasks)
        task.stop.request_stop();
    for (const AgentRun &run : std::as_const(m_runs)) {
        // Starting runs are only flagged; the start sequence then closes them as cancelled.
        if (run.status == AgentRunStatus::starting)
            m_cancelledWhileStarting.insert(run.id);
    }
}

// Closing records, best effort

QCoro::Task<void> AgentRunStore::sendOutputAndEnd(RelayClientPtr client, QString sessionId, QString text)
{
    // The session is ended even when appending the output fails, and both errors are ignored.
    QList<TerminalEventChunk> chunks{TerminalEventChunk{2, QStringLiteral("output"), text, timestamp()}};
    auto append = client->appendTerminalEvents(sessionId, chunks);
    const Attempt<void> appended = co_await attempt(std::move(append));
    auto end = client->endTerminalSession(sessionId);
    const Attempt<void> ended = co_await attempt(std::move(end));
    Q_UNUSED(appended);
    Q_UNUSED(ended);
}

QCoro::Task<void> AgentRunStore::recordEventQuietly(RelayClientPtr client, QString runId, QString name, QString type,
                                                    QString detail)
{
    // No tokens and no cost: the agents' own accounts pay for their runs, and their use is not
    // known here.
    RunEventInput event{runId, name, type, 0, 0, detail};
    // A failed event is ignored; the run's state in the store never depends on it.
    auto call = client->recordRunEvent(event);
    const Attempt<void> recorded = co_await attempt(std::move(call));
    Q_UNUSED(recorded);
}
