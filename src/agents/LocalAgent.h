#pragma once

#include <QString>

#include <array>
#include <optional>

/// Who carries out an orchestrated run. The raw value is also the text screens show and part of
/// the run name the relay receives.
enum class LocalAgent {
    claude,   // Claude Code, a child process through the login shell
    codex,    // Codex, a child process through the login shell
    api,      // no child process: one completion request to the relay's API router
};

/// Every agent, in declaration order.
inline constexpr std::array<LocalAgent, 3> allLocalAgents{LocalAgent::claude, LocalAgent::codex, LocalAgent::api};

QString rawValue(LocalAgent agent);
/// The agent whose raw value is exactly `text` (case-sensitive, whole text), or none.
std::optional<LocalAgent> localAgentFromRawValue(const QString &text);
/// Identity in lists and pickers: the raw value.
inline QString id(LocalAgent agent) { return rawValue(agent); }
