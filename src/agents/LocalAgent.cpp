/*
 * Turns each agent into its raw text and back, the reverse by comparing the text with each agent's
 * raw value in turn. A value outside the three cases gives empty text.
 */
#include "agents/LocalAgent.h"

QString rawValue(LocalAgent agent)
{
    switch (agent) {
    case LocalAgent::claude:
        return QStringLiteral("claude");
    case LocalAgent::codex:
        return QStringLiteral("codex");
    case LocalAgent::api:
        return QStringLiteral("api router");
    }
    return {};
}

std::optional<LocalAgent> localAgentFromRawValue(const QString &text)
{
    for (const LocalAgent agent : allLocalAgents) {
        if (rawValue(agent) == text)
            return agent;
    }
    return std::nullopt;
}
