#include "shell/AppEnvironment.h"

#include "agents/AgentRunStore.h"
#include "auth/AuthStore.h"
#include "project/ProjectStore.h"
#include "shell/AppState.h"
#include "terminal/CLIStatusStore.h"

AppEnvironment::AppEnvironment(QObject *parent)
    : AppEnvironment(Stores{}, parent)
{}

AppEnvironment::AppEnvironment(Stores stores, QObject *parent)
    : QObject(parent)
{
    // Created in this order; only the first two start work (the demo queue, the relay bootstrap).
    m_app = stores.app ? std::move(stores.app) : std::make_unique<AppState>();
    m_auth = stores.auth ? std::move(stores.auth) : std::make_unique<AuthStore>();
    m_cli = stores.cli ? std::move(stores.cli) : std::make_unique<CLIStatusStore>();
    m_agentRuns = stores.agentRuns ? std::move(stores.agentRuns) : std::make_unique<AgentRunStore>();
    m_projects = stores.projects ? std::move(stores.projects) : std::make_unique<ProjectStore>();
}

// Members go in reverse order: the run store and agent status before the sign-in store, the queue
// last.
AppEnvironment::~AppEnvironment() = default;
