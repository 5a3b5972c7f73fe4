#pragma once

#include <QString>

#include <array>
#include <optional>

/// The permission boundary a run works under.
enum class AgentSafety {
    plan,        // Claude Code permission mode plan; Codex sandbox read-only
    workspace,   // Claude Code permission mode acceptEdits; Codex sandbox workspace-write
};

/// Every boundary, in declaration order (also the picker's segment order).
inline constexpr std::array<AgentSafety, 2> allAgentSafeties{AgentSafety::plan, AgentSafety::workspace};

QString rawValue(AgentSafety safety);
/// The boundary whose raw value is exactly `text` (case-sensitive, whole text), or none.
std::optional<AgentSafety> agentSafetyFromRawValue(const QString &text);
/// Identity in lists and pickers: the raw value.
inline QString id(AgentSafety safety) { return rawValue(safety); }
