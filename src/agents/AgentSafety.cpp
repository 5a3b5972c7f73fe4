/*
 * Turns each safety boundary into its raw text and back, the reverse by comparing the text with
 * every boundary's raw value in turn.
 */
#include "agents/AgentSafety.h"

QString rawValue(AgentSafety safety)
{
    switch (safety) {
    case AgentSafety::plan:
        return QStringLiteral("plan only");
    case AgentSafety::workspace:
        return QStringLiteral("workspace edits");
    }
    return {};
}

std::optional<AgentSafety> agentSafetyFromRawValue(const QString &text)
{
    for (const AgentSafety safety : allAgentSafeties) {
        if (rawValue(safety) == text)
            return safety;
    }
    return std::nullopt;
}
