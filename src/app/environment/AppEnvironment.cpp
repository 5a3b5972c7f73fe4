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
    , m_stores(std::move(stores))
    , m_holdingFirstSignIn(options.holdFirstSignIn)
{
    m_relayProcess = m_stores.relayProcess ? m_stores.relayProcess.get() : &RelayProcessManager::shared();

    // Created in this order; only the first two start work (the demo queue, the relay bootstrap).
    if (!m_stores.app)
        m_stores.app = std::make_unique<AppState>();
    if (!m_stores.auth) {
        AuthStore::Options authOptions;
        RelayProcessManager *relay = m_relayProcess;
        authOptions.startRelay = [relay] { relay->start(); };
        authOptions.launchedRelayDatabase = [relay] { return relay->launchedDatabasePath(); };
        m_stores.auth = std::make_unique<AuthStore>(authOptions);
    }
    m_stores.auth->followRelayProcess(m_relayProcess);
    // What the drawer captured for the user who signs out reaches the relay as theirs.
    m_stores.auth->setSignOutHandover([limit = options.signOutHandover] { return TerminalPipeline::closeAllSessions(limit); });
    // A revocation sent again lets what the drawer still holds for that token reach the relay first.
    m_stores.auth->setRevocationHold([limit = options.signOutHandover](QString token) {
        return TerminalPipeline::sendLeftBehindOf(std::move(token), limit);
    });
    if (!m_stores.cli)
        m_stores.cli = std::make_unique<CLIStatusStore>();
    if (!m_stores.agentRuns)
        m_stores.agentRuns = std::make_unique<AgentRunStore>();
    if (!m_stores.projects)
        m_stores.projects = std::make_unique<ProjectStore>();
    if (!m_stores.improveSettings)
        m_stores.improveSettings = std::make_unique<ImproveSettingsStore>(clientSource());
    if (!m_stores.improve)
        m_stores.improve = std::make_unique<ImproveStore>(clientSource(), [this] { return projectFolder(); });

    m_lastState = m_stores.auth->state();
    connect(m_stores.auth.get(), &AuthStore::stateChanged, this, &AppEnvironment::followSignIn);
    // A relay that answers again gets at once what a closing could not send it (the badge follows
    // each tab's own uploads, not the queue's connection, which may be to another relay).
    connect(m_stores.app.get(), &AppState::onlineChanged, this, [this] {
        if (m_stores.app->online() && !m_stores.app->useMock())
            TerminalPipeline::relayAnswers();
    });

    // Runs that are still going are stopped at quit; nothing waits for them.
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, m_stores.agentRuns.get(), &AgentRunStore::terminateAll);
}

AppEnvironment::~AppEnvironment() = default;

QString AppEnvironment::projectFolder() const
{
    return m_stores.app->terminalWorkingDirectory();
}

void AppEnvironment::followSignIn()
{
    const AuthStore::State state = m_stores.auth->state();
    if (state == m_lastState)
        return;
    m_lastState = state;
    if (state.kind != AuthStore::State::Kind::signedIn) {
        m_stores.app->disconnectQueue();
        return;
    }
    m_stores.app->connectToRelay(*m_stores.auth->client());
    // The drawer's terminals go on in sessions of whoever is signed in now; what was captured for
    // this user and could not be sent goes now, under their token.
    if (const std::optional<QString> token = m_stores.auth->client()->token())
        TerminalPipeline::noteAccount(*token, state.user.id);
    TerminalPipeline::resumeAll();
    if (m_hasSeenFirstSignIn) {
        m_stores.cli->startPolling(m_stores.auth->client());
        m_stores.cli->startClaudeUsageProbing(m_stores.app->terminalWorkingDirectory());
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
    const RelayClientPtr first = m_stores.auth->client();
    auto firstReading = m_stores.cli->refresh(first);
    co_await firstReading;
    if (!self)
        co_return;
    Q_EMIT self->terminalWanted();
    if (!self)
        co_return;
    self->m_stores.cli->startPolling(self->m_stores.auth->client());
    self->m_stores.cli->startClaudeUsageProbing(self->m_stores.app->terminalWorkingDirectory());

    const std::chrono::milliseconds wait = self->m_options.onboardingDelay;
    Pause pause{self.data(), wait}; // ends early when the environment goes
    co_await pause;
    if (!self)
        co_return;
    const RelayClientPtr again = self->m_stores.auth->client();
    auto secondReading = self->m_stores.cli->refresh(again);
    co_await secondReading;
    if (!self)
        co_return;
    if (!bothAgentsReady(self->m_stores.cli->status()))
        Q_EMIT self->onboardingWanted();
}
