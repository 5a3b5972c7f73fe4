/*
 * Maps each run status to its raw string and back, and tells the active statuses from the final
 * ones.
 */
#include "agents/AgentRunStatus.h"

#include <array>

namespace {

// The reverse lookup searches only this table, so an enumerator left out of it could never be
// parsed back from its raw value.
constexpr std::array<AgentRunStatus, 6> allStatuses{AgentRunStatus::starting,  AgentRunStatus::running,
                                                    AgentRunStatus::completed, AgentRunStatus::failed,
                                                    AgentRunStatus::cancelling, AgentRunStatus::cancelled};

} // namespace

QString rawValue(AgentRunStatus status)
{
    switch (status) {
    case AgentRunStatus::starting:
        return QStringLiteral("starting");
    case AgentRunStatus::running:
        return QStringLiteral("running");
    case AgentRunStatus::completed:
        return QStringLiteral("completed");
    case AgentRunStatus::failed:
        return QStringLiteral("failed");
    case AgentRunStatus::cancelling:
        return QStringLiteral("cancelling");
    case AgentRunStatus::cancelled:
        return QStringLiteral("cancelled");
    }
    // Reached only for a value outside the six enumerators, which gets an empty string.
    return {};
}

// A linear search over the six statuses; "Running" or " running" matches none and gives nullopt.
std::optional<AgentRunStatus> agentRunStatusFromRawValue(const QString &text)
{
    for (const AgentRunStatus status : allStatuses) {
        if (rawValue(status) == text)
            return status;
    }
    return std::nullopt;
}

// The three statuses counted by activeCount against the cap on concurrent runs.
bool isActive(AgentRunStatus status)
{
    return status == AgentRunStatus::starting || status == AgentRunStatus::running
        || status == AgentRunStatus::cancelling;
}
