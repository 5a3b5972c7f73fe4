#pragma once

#include "agents/AgentRunStatus.h"
#include "agents/AgentSafety.h"
#include "agents/LocalAgent.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

/// One orchestrated run, as the run store keeps it (in memory only). The first six fields are
/// fixed at launch; the store changes the others as the run goes on.
struct AgentRun {
    QUuid id;
    LocalAgent agent = LocalAgent::claude;
    AgentSafety safety = AgentSafety::plan;
    std::optional<QString> preset;   // preset slug, handed to the API router only
    QString prompt;                  // as the agent receives it, shared context included
    QString task;                    // the task as the user wrote it: the run card's headline
    QDateTime startedAt;

    AgentRunStatus status = AgentRunStatus::starting;
    /// Captured output (at most 2,000,000 characters), the API answer, or the failure text.
    QString output;
    std::optional<qint32> exitCode;   // exit status or signal number; 0 or 1 for API runs
    std::optional<QString> sessionId;
    bool wasTruncated = false;

    /// The run id the relay knows: upper-case hexadecimal, 8-4-4-4-12.
    QString runId() const { return id.toString(QUuid::WithoutBraces).toUpper(); }

    bool operator==(const AgentRun &) const = default;
};
