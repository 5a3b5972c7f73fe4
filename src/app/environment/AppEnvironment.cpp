#include "app/environment/AppEnvironment.h"

#include "agents/AgentRunStore.h"
#include "auth/RelayProcessManager.h"
#include "improve/ImproveSettingsStore.h"
#include "improve/ImproveStore.h"
#include "project/ProjectStore.h"
#include "shell/AppState.h"
#include "relay/Pause.h"
#include "agents/CLIStatusStore.h"
#include "terminal/TerminalPipeline.h"

#include <QCoreApplication>
#include <QPointer>

#include <utility>


namespace {

bool bothAgentsReady(const std::optional<CLIStatusResponse> &status)
{
    return status && status->claude.installed && status->claude.authenticated && status->codex.installed
           && status->codex.authenticated;
}

} // namespace

AppEnvironment::Stores::Stores() = default;
AppEnvironment::Stores::Stores(Stores &&) noexcept = default;
AppEnvironment::Stores &AppEnvironment::Stores::operator=(Stores &&) noexcept = default;
AppEnvironment::Stores::~Stores() = default;

AppEnvironment::AppEnvironment(QObject *parent)
    : AppEnvironment(Stores{}, Options{}, parent)
{}

AppEnvironment::AppEnvironment(Stores stores, QObject *parent)
    : AppEnvironment(std::move(stores), Options{}, parent)
{}

AppEnvironment::AppEnvironment(Stores stores, Options options, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_holdingFirstSignIn(options.holdFirstSignIn)
{
    m_ownRelayProcess = std::move(stores.relayProcess);
    m_relayProcess = m_ownRelayProcess ? m_ownRelayProcess.get() : &RelayProcessManager::shared();

    // Created in this order; only the first two start work (the demo queue, the relay bootstrap).
    m_app = stores.app ? std::move(stores.app) : std::make_unique<AppState>();
    if (stores.auth) {
        m_auth = std::move(stores.auth);
    } else {
        AuthStore::Options authOptions;
        RelayProcessManager *relay = m_relayProcess;
        authOptions.startRelay = [relay] { relay->start(); };
        authOptions.launchedRelayDatabase = [relay] { return relay->launchedDatabasePath(); };
        m_auth = std::make_unique<AuthStore>(authOptions);
    }
    m_auth->followRelayProcess(m_relayProcess);
    // What the drawer captured for the user who signs out reaches the relay as theirs.
    m_auth->setSignOutHandover([limit = options.signOutHandover] { return TerminalPipeline::closeAllSessions(limit); });
    m_cli = stores.cli ? std::move(stores.cli) : std::make_unique<CLIStatusStore>();
    m_agentRuns = stores.agentRuns ? std::move(stores.agentRuns) : std::make_unique<AgentRunStore>();
    m_projects = stores.projects ? std::move(stores.projects) : std::make_unique<ProjectStore>();
    if (stores.improveSettings) {
        m_improveSettings = std::move(stores.improveSettings);
    } else {
        m_improveSettings = std::make_unique<ImproveSettingsStore>(clientSource());
    }
    if (stores.improve) {
        m_improve = std::move(stores.improve);
    } else {
        m_improve = std::make_unique<ImproveStore>(clientSource(), [this] { return projectFolder(); });
    }

    m_lastState = m_auth->state();
    connect(m_auth.get(), &AuthStore::stateChanged, this, &AppEnvironment::followSignIn);
    // The drawer's sync badge agrees with the header: a relay the queue finds gone is not synced to.
    connect(m_app.get(), &AppState::onlineChanged, this, [this] {
        if (m_auth->state().kind == AuthStore::State::Kind::signedIn && !m_app->useMock())
            TerminalPipeline::reportRelayReachable(m_app->online());
    });

    // Runs that are still going are stopped at quit; nothing waits for them.
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, m_agentRuns.get(), &AgentRunStore::terminateAll);
}

// Members go in reverse order: the Improve settings and the run store before agent status and the
// sign-in store, the queue last.
AppEnvironment::~AppEnvironment() = default;

QString AppEnvironment::projectFolder() const
{
    return m_app->terminalWorkingDirectory();
}

void AppEnvironment::followSignIn()
{
    const AuthStore::State state = m_auth->state();
    if (state == m_lastState)
        return;
    m_lastState = state;
    if (state.kind != AuthStore::State::Kind::signedIn) {
        m_app->disconnectQueue();
        return;
    }
    m_app->connectToRelay(*m_auth->client());
    // The drawer's terminals go on in sessions of whoever is signed in now.
    TerminalPipeline::resumeAll();
    if (m_hasSeenFirstSignIn) {
        m_cli->startPolling(m_auth->client());
        m_cli->startClaudeUsageProbing(m_app->terminalWorkingDirectory());
        return;
    }
    m_hasSeenFirstSignIn = true;
    if (m_holdingFirstSignIn) {
        m_firstSignInOwed = true;
        return;
    }
    firstSignIn();
}

void AppEnvironment::releaseFirstSignIn()
{
    m_holdingFirstSignIn = false;
    if (std::exchange(m_firstSignInOwed, false))
        firstSignIn();
}

QCoro::Task<void> AppEnvironment::firstSignIn()
{
    // Never cancelled: signing out meanwhile does not stop it.
    const QPointer<AppEnvironment> self(this);
    const RelayClientPtr first = m_auth->client();
    auto firstReading = m_cli->refresh(first);
    co_await firstReading;
    if (!self)
        co_return;
    Q_EMIT self->terminalWanted();
    if (!self)
        co_return;
    self->m_cli->startPolling(self->m_auth->client());
    self->m_cli->startClaudeUsageProbing(self->m_app->terminalWorkingDirectory());

    const std::chrono::milliseconds wait = self->m_options.onboardingDelay;
    Pause pause{self.data(), wait}; // ends early when the environment goes
    co_await pause;
    if (!self)
        co_return;
    const RelayClientPtr again = self->m_auth->client();
    auto secondReading = self->m_cli->refresh(again);
    co_await secondReading;
    if (!self)
        co_return;
    if (!bothAgentsReady(self->m_cli->status()))
        Q_EMIT self->onboardingWanted();
}
