/*
 * Holds the state of the agent launcher (lane, safety boundary, context switch, prompt, presets)
 * and turns a typed task into a run. launch() trims the prompt, marks the orchestrator as
 * preparing and starts prepareLaunch() without awaiting it. prepareLaunch() picks the agent with
 * resolveAgent(), optionally wraps the task in the project's saved context with
 * promptWithContext(), then hands everything to the run store. Errors thrown in those coroutines
 * reach prepareLaunch() through attempt() as messages. Every setter emits its change signal, so
 * the UI follows the shared state.
 */
#include "agents/AgentOrchestrator.h"
#include "platform/Graphemes.h"

#include "agents/OrchestratorError.h"
#include "relay/Attempt.h"
#include "relay/RelayClient.h"
#include "relay/ProjectRecords.h"
#include "relay/RouterCatalogRecords.h"
#include "agents/CLIStatusStore.h"

#include <QDir>
#include <QFileInfo>

namespace {

// A fixed guess at the reply size, sent with every automatic route preview.
constexpr qint64 kEstimatedOutputTokens = 4000;
// Used both when client() throws and when prepareLaunch() finds no client, so the user sees one
// wording.
const QString kNotSignedIn = QStringLiteral("not signed in");

/// The folder's own name, as a project is named after it.
QString folderName(const QString &folder)
{
    // cleanPath drops a trailing slash, so "/home/me/proj/" is named "proj"; the root has no file
    // name and is returned as "/".
    const QString cleaned = QDir::cleanPath(folder);
    if (cleaned == QStringLiteral("/"))
        return cleaned;
    return QFileInfo(cleaned).fileName();
}

} // namespace

std::shared_ptr<AgentOrchestrator> AgentOrchestrator::create(AgentRunStore *runStore, CLIStatusStore *cli,
                                                             ClientSource client, FolderProvider folder)
{
    // launch() calls shared_from_this(), which works only on an object already owned by a
    // shared_ptr, as this one is.
    return std::shared_ptr<AgentOrchestrator>(
        new AgentOrchestrator(runStore, cli, std::move(client), std::move(folder)));
}

AgentOrchestrator::AgentOrchestrator(AgentRunStore *runStore, CLIStatusStore *cli, ClientSource client,
                                     FolderProvider folder)
    : m_runStore(runStore)
    , m_cli(cli)
    , m_client(std::move(client))
    , m_folder(std::move(folder))
{}

// State

void AgentOrchestrator::setSelectedLane(const QString &lane)
{
    // Like the other setters, an equal value returns early, so the change signal fires only on a
    // real change.
    if (lane == m_selectedLane)
        return;
    m_selectedLane = lane;
    Q_EMIT selectedLaneChanged();
    // API workers only ever get plan-only; another lane keeps whatever is chosen now.
    if (lane == apiLane)
        setSafety(AgentSafety::plan);
}

void AgentOrchestrator::setSafety(AgentSafety safety)
{
    if (safety == m_safety)
        return;
    m_safety = safety;
    Q_EMIT safetyChanged();
}

void AgentOrchestrator::setIncludeContext(bool include)
{
    if (include == m_includeContext)
        return;
    m_includeContext = include;
    Q_EMIT includeContextChanged();
}

void AgentOrchestrator::setPrompt(const QString &prompt)
{
    if (prompt == m_prompt)
        return;
    m_prompt = prompt;
    Q_EMIT promptChanged();
}

void AgentOrchestrator::setPresets(QList<InferencePreset> presets)
{
    // Unlike the other setters, this one emits even when the list is the same.
    m_presets = std::move(presets);
    Q_EMIT presetsChanged();
}

void AgentOrchestrator::setSelectedPreset(const QString &slug)
{
    if (slug == m_selectedPreset)
        return;
    m_selectedPreset = slug;
    Q_EMIT selectedPresetChanged();
}

void AgentOrchestrator::setPreparing(bool preparing)
{
    if (preparing == m_isPreparing)
        return;
    m_isPreparing = preparing;
    Q_EMIT isPreparingChanged();
}

void AgentOrchestrator::setErrorMessage(std::optional<QString> message)
{
    if (message == m_errorMessage)
        return;
    m_errorMessage = std::move(message);
    Q_EMIT errorMessageChanged();
}

bool AgentOrchestrator::canLaunch() const
{
    const int active = m_runStore ? m_runStore->activeCount() : 0;
    // Fewer active runs than the cap is required: with a cap of 3, two active runs allow a launch
    // and three do not. A blank prompt or a launch already in preparation also blocks it.
    return !trimmedTask(m_prompt).isEmpty() && !m_isPreparing && active <= AgentRunStore::maxConcurrentRuns - 1;
}

QString AgentOrchestrator::trimmedTask(const QString &text)
{
    return text.trimmed();
}

qint64 AgentOrchestrator::estimatedInputTokens(const QString &taskText)
{
    const qsizetype characters = graphemeCount(taskText);
    // About four characters per token: 10 graphemes give 2, and anything of 3 or fewer still
    // counts as 1.
    return characters > 3 ? characters / 4 : 1;
}

RelayClientPtr AgentOrchestrator::client() const
{
    // The throw is caught by attempt() in prepareLaunch(), so a signed-out user gets kNotSignedIn
    // as the error message.
    RelayClientPtr current = m_client();
    if (!current)
        throw RelayError(kNotSignedIn);
    return current;
}

// Launch

void AgentOrchestrator::launch()
{
    const QString taskText = trimmedTask(m_prompt);
    // Cleared again at the end of prepareLaunch() on every path, so canLaunch() is blocked only
    // while one launch is in flight.
    setPreparing(true);
    setErrorMessage(std::nullopt);
    // The shared pointer keeps the orchestrator alive across the coroutine's suspensions even if
    // every other owner lets go.
    prepareLaunch(shared_from_this(), taskText);
}

QCoro::Task<void> AgentOrchestrator::prepareLaunch(std::shared_ptr<AgentOrchestrator> self, QString taskText)
{
    auto resolving = self->resolveAgent(taskText);
    const Attempt<LocalAgent> agent = co_await attempt(std::move(resolving));
    Attempt<QString> text;
    // Context is composed only for a resolved agent, so a failed resolution makes no project or
    // context calls.
    if (agent) {
        auto composing = self->promptWithContext(taskText);
        Attempt<QString> composed = co_await attempt(std::move(composing));
        text = std::move(composed);
    }
    std::optional<QString> failure;
    if (!agent) {
        failure = agent.error;
    } else if (!text) {
        failure = text.error;
    } else if (RelayClientPtr client = self->m_client(); !client) {
        failure = kNotSignedIn;
    } else {
        // Read now, after the relay calls: a boundary or preset changed meanwhile is the one used.
        const AgentSafety safety = *agent == LocalAgent::api ? AgentSafety::plan : self->m_safety;
        std::optional<QString> preset;
        if (*agent == LocalAgent::api && !self->m_selectedPreset.isEmpty())
            preset = self->m_selectedPreset;
        const QString folder = self->workingDirectory();

        std::optional<QUuid> launched;
        if (self->m_runStore)
            launched = self->m_runStore->launch(*agent, safety, *text, folder, client, preset, taskText);
        if (launched)
            self->setPrompt(QString());
        else
            failure = capReachedMessage;   // the typed task stays for another try
    }
    if (failure)
        self->setErrorMessage(failure);
    self->setPreparing(false);
}

QCoro::Task<LocalAgent> AgentOrchestrator::resolveAgent(QString taskText)
{
    // Copied before any suspension, so a lane change during the relay call does not alter this
    // decision.
    const QString lane = m_selectedLane;
    if (lane == claudeLane || lane == codexLane) {
        const bool claude = lane == claudeLane;
        const std::optional<CLIStatusResponse> status = m_cli ? m_cli->status() : std::nullopt;
        const std::optional<CLIInfo> info =
            status ? std::optional<CLIInfo>(claude ? status->claude : status->codex) : std::nullopt;
        // With no status yet, the agent counts as not connected.
        if (!info || !info->installed || !info->authenticated)
            throw OrchestratorError(claude ? QStringLiteral("Claude is not connected.")
                                           : QStringLiteral("Codex is not connected."));
        co_return claude ? LocalAgent::claude : LocalAgent::codex;
    }

    if (lane == apiLane) {
        RelayClientPtr relay = client();
        const RouterCatalog catalog = co_await relay->routerCatalog();
        for (const RouterModel &model : catalog.models) {
            // One available API-channel model is enough; which one runs is left to the relay.
            if (model.channel == QStringLiteral("api") && model.available)
                co_return LocalAgent::api;
        }
        throw OrchestratorError(
            QStringLiteral("No API model is execution-ready. Configure a provider adapter in the relay."));
    }

    // Automatic routing: the router picks one of the two command-line subscriptions.
    RoutePreviewInput input;
    input.task = QStringLiteral("code");
    input.input_tokens = estimatedInputTokens(taskText);
    input.estimated_output_tokens = kEstimatedOutputTokens;
    input.channel = QStringLiteral("cli");
    RelayClientPtr relay = client();
    const RouteDecision decision = co_await relay->previewRoute(input);
    // Only the primary choice is looked at; any other model id ends in the unsupported-lane error.
    const QString chosen = decision.primary.model.id;
    if (chosen == QStringLiteral("claude-subscription"))
        co_return LocalAgent::claude;
    if (chosen == QStringLiteral("codex-subscription"))
        co_return LocalAgent::codex;
    throw OrchestratorError(
        QStringLiteral("The router selected an execution lane this desktop runner does not support."));
}

QCoro::Task<QString> AgentOrchestrator::promptWithContext(QString taskText)
{
    if (!m_includeContext)
        co_return taskText;

    const QString folder = workingDirectory();
    const QString name = folderName(folder);
    RelayClientPtr relay = client();
    // The project is created or found by folder name and path, and its id is then used to fetch
    // the context pack.
    const TeskProject project = co_await relay->upsertProject(name, folder);

    const QString projectId = project.id;
    const qint64 budget = contextCharacterBudget;
    // Fetched again after the suspension, so a sign-out meanwhile throws instead of using the old
    // client.
    relay = client();
    const ContextPack pack = co_await relay->contextPack(projectId, taskText, budget);
    // When nothing is saved for this task, the task goes out unchanged rather than under an empty
    // header.
    if (pack.content.isEmpty())
        co_return taskText;
    co_return QStringLiteral("Shared Orvanta project context (explicitly saved by the user):\n\n") + pack.content
        + QStringLiteral("\n\nTask:\n") + taskText;
}

QCoro::Task<void> AgentOrchestrator::loadPresets()
{
    // Guards against the orchestrator being destroyed while the presets request is pending.
    QPointer<AgentOrchestrator> self(this);
    // Without a client, or when the relay fails, nothing is shown: the picker offers the router's
    // defaults only.
    QList<InferencePreset> loaded;
    const RelayClientPtr relay = m_client();
    if (relay) {
        auto call = relay->inferencePresets();
        const Attempt<QList<InferencePreset>> answer = co_await attempt(std::move(call));
        if (!self)
            co_return;
        if (answer)
            loaded = *answer;
    }
    // A failed or skipped request clears any earlier presets, leaving only the router's defaults.
    setPresets(loaded);
}
