#pragma once

// Whether Claude Code and Codex are installed and signed in (asked of the relay, then every 20 s)
// and the totals Claude Code's usage screen shows (read every 300 s). One store for the whole run.

#include "relay/RelayClientFwd.h"
#include "relay/TerminalRecords.h"
#include "agents/UsageProbe.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

class CLIStatusStore : public QObject {
    Q_OBJECT
public:
    struct Timing {
        std::chrono::milliseconds pollInterval{20'000};
        std::chrono::milliseconds usageProbeInterval{300'000};
        UsageProbe::Timing probe{};
    };

    explicit CLIStatusStore(QObject *parent = nullptr);
    explicit CLIStatusStore(Timing timing, QObject *parent = nullptr);

    /// The relay's last answer; absent before the first one and after any failed fetch.
    const std::optional<CLIStatusResponse> &status() const { return m_status; }
    void setStatus(std::optional<CLIStatusResponse> status);

    /// The last usage screen that could be read; never reset.
    const std::optional<UsageProbe::ClaudeUsage> &claudeUsage() const { return m_claudeUsage; }
    void setClaudeUsage(std::optional<UsageProbe::ClaudeUsage> usage);

    /// One fetch of v1/cli/status through `client`; never throws. `status` becomes the answer, or
    /// absent on any failure (no token, relay down, error status, undecodable answer).
    QCoro::Task<void> refresh(RelayClientPtr client);
    /// What a user's "refresh" asks for: the agents' environment read again from the user's shell
    /// (an agent installed, or a key exported, since), then one fetch as refresh() does.
    QCoro::Task<void> rereadAndRefresh(RelayClientPtr client);

    /// The first call starts polling with that client (a fetch at once, then 20 s after the end of
    /// each fetch, for the life of the store); later calls do nothing, whatever client they pass.
    void startPolling(RelayClientPtr client);

    /// The first call starts probing that folder (at once, then 300 s after the end of each
    /// probe); later calls do nothing.
    void startClaudeUsageProbing(QString workingDirectory);

    bool isPolling() const { return m_pollClient != nullptr; }
    bool isProbing() const { return m_probeFolder.has_value(); }
    /// A probe has ended and the next one waits for its interval (tests wait for this).
    bool isWaitingToProbe() const { return m_probeTimer.isActive(); }

Q_SIGNALS:
    /// Emitted on every assignment, also one that leaves the value as it was.
    void statusChanged();
    void claudeUsageChanged();

private:
    QCoro::Task<void> pollOnce();
    QCoro::Task<void> probeOnce();

    Timing m_timing;
    std::optional<CLIStatusResponse> m_status;
    std::optional<UsageProbe::ClaudeUsage> m_claudeUsage;
    RelayClientPtr m_pollClient;            // the client polling started with, kept for good
    std::optional<QString> m_probeFolder;   // the folder probing started with, kept for good
    QTimer m_pollTimer;
    QTimer m_probeTimer;
};
