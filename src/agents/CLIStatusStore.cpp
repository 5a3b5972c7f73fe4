#include "agents/CLIStatusStore.h"

#include "relay/Attempt.h"
#include "relay/RelayClient.h"
#include "agents/AgentLocator.h"

#include <QPointer>

namespace {

constexpr std::chrono::milliseconds kMissingAgentRefresh{60'000};

} // namespace

CLIStatusStore::CLIStatusStore(QObject *parent)
    : CLIStatusStore(Timing{}, parent)
{}

CLIStatusStore::CLIStatusStore(Timing timing, QObject *parent)
    : QObject(parent)
    , m_timing(timing)
{
    // Each pause starts when the previous fetch or probe has ended, so a slow one delays the next.
    m_pollTimer.setSingleShot(true);
    m_probeTimer.setSingleShot(true);
    connect(&m_pollTimer, &QTimer::timeout, this, [this] { pollOnce(); });
    connect(&m_probeTimer, &QTimer::timeout, this, [this] { probeOnce(); });
}

void CLIStatusStore::setStatus(std::optional<CLIStatusResponse> status)
{
    m_status = std::move(status);
    Q_EMIT statusChanged();
}

void CLIStatusStore::setClaudeUsage(std::optional<UsageProbe::ClaudeUsage> usage)
{
    m_claudeUsage = std::move(usage);
    Q_EMIT claudeUsageChanged();
}

QCoro::Task<void> CLIStatusStore::refresh(RelayClientPtr client)
{
    QPointer<CLIStatusStore> self(this);
    // Every failure means "no status"; each screen decides what that shows.
    Attempt<CLIStatusResponse> answer;
    if (client) {
        auto call = client->cliStatus();
        Attempt<CLIStatusResponse> fetched = co_await attempt(std::move(call));
        answer = std::move(fetched);
    }
    if (!self)
        co_return;
    // An agent the relay finds missing or signed out may have been installed, or its key exported
    // in the profile, since the agents' environment was last read (in a drawer tab, say): read it
    // again now and then, and the relay, which reads what it is handed at every status, sees the
    // new one at the next poll.
    const auto ready = [](const CLIInfo &agent) { return agent.installed && agent.authenticated; };
    if (answer.value && (!ready(answer.value->claude) || !ready(answer.value->codex)))
        AgentLocator::shared().refreshIfOlderThan(kMissingAgentRefresh);
    self->setStatus(std::move(answer.value));
}

QCoro::Task<void> CLIStatusStore::rereadAndRefresh(RelayClientPtr client)
{
    QPointer<CLIStatusStore> self(this);
    // The relay reads the environment handed over at every status, so it sees this reading.
    auto rereading = AgentLocator::shared().refreshIfOlderThan(std::chrono::milliseconds::zero());
    co_await std::move(rereading);
    if (!self)
        co_return;
    auto fetching = self->refresh(std::move(client));
    co_await std::move(fetching);
}

void CLIStatusStore::startPolling(RelayClientPtr client)
{
    if (m_pollClient || !client)
        return;
    m_pollClient = std::move(client);
    pollOnce();
}

void CLIStatusStore::startClaudeUsageProbing(QString workingDirectory)
{
    if (m_probeFolder)
        return;
    m_probeFolder = std::move(workingDirectory);
    probeOnce();
}

QCoro::Task<void> CLIStatusStore::pollOnce()
{
    QPointer<CLIStatusStore> self(this);
    RelayClientPtr client = m_pollClient;
    co_await refresh(client);
    if (self)
        self->m_pollTimer.start(self->m_timing.pollInterval);
}

QCoro::Task<void> CLIStatusStore::probeOnce()
{
    QPointer<CLIStatusStore> self(this);
    const QString folder = *m_probeFolder;
    const UsageProbe::Timing timing = m_timing.probe;
    const std::optional<QString> screen = co_await UsageProbe::captureUsageTab(folder, timing, this);
    if (!self)
        co_return;
    if (screen) {
        if (const std::optional<UsageProbe::ClaudeUsage> usage = UsageProbe::parse(*screen))
            self->setClaudeUsage(usage);
    }
    self->m_probeTimer.start(self->m_timing.usageProbeInterval);
}
