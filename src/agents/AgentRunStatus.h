#pragma once

#include <QString>

#include <optional>

/// Where a run stands. starting, running and cancelling are active; the others are final.
enum class AgentRunStatus {
    starting,     // the run's opening records are being written; nothing launched yet
    running,      // the child process was launched, or the API request task was started
    completed,
    failed,
    cancelling,   // a cancel was asked for; the run has not ended yet
    cancelled,
};

QString rawValue(AgentRunStatus status);
/// The status whose raw value is exactly `text` (case-sensitive, whole text), or none.
std::optional<AgentRunStatus> agentRunStatusFromRawValue(const QString &text);
bool isActive(AgentRunStatus status);
