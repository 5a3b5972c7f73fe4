#pragma once

// Terminal capture, run event and agent status records.

#include "relay/WireCodec.h"

#include <QString>

struct CLIInfo {
    // Spelled out so that the many places that give the four counts alone need not name the reason.
    CLIInfo(bool installed = false, bool authenticated = false, qint64 tokensToday = 0, qint64 messagesToday = 0,
            std::optional<QString> reason = std::nullopt)
        : installed(installed), authenticated(authenticated), tokens_today(tokensToday),
          messages_today(messagesToday), reason(std::move(reason))
    {
    }

    bool installed = false;
    bool authenticated = false;
    qint64 tokens_today = 0;
    qint64 messages_today = 0;
    /// Why the agent is not signed in although it may look so: it refuses its own configuration
    /// (in the agent's words). Absent when there is nothing to say.
    std::optional<QString> reason;

    bool operator==(const CLIInfo &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("installed", &CLIInfo::installed),
                               wire::field("authenticated", &CLIInfo::authenticated),
                               wire::field("tokens_today", &CLIInfo::tokens_today),
                               wire::field("messages_today", &CLIInfo::messages_today),
                               wire::field("reason", &CLIInfo::reason));
    }
};

struct CLIStatusResponse {
    CLIInfo claude;
    CLIInfo codex;

    bool operator==(const CLIStatusResponse &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("claude", &CLIStatusResponse::claude),
                               wire::field("codex", &CLIStatusResponse::codex));
    }
};

struct TerminalSessionCreated {
    QString id;
    QString started_at;
    /// The body type the relay also takes for the session's chunks, besides JSON: framed bytes as
    /// captured (absent: JSON only).
    std::optional<QString> chunk_frames;

    bool operator==(const TerminalSessionCreated &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &TerminalSessionCreated::id),
                               wire::field("started_at", &TerminalSessionCreated::started_at),
                               wire::field("chunk_frames", &TerminalSessionCreated::chunk_frames));
    }
};

/// One captured block of a terminal session.
struct TerminalEventChunk {
    qint64 seq = 0;
    QString stream;   // "input" or "output"
    QString data;     // UTF-8 text, ill-formed bytes replaced by U+FFFD
    QString ts;       // UTC, whole seconds, e.g. 2026-01-31T09:15:02Z

    bool operator==(const TerminalEventChunk &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("seq", &TerminalEventChunk::seq),
                               wire::field("stream", &TerminalEventChunk::stream),
                               wire::field("data", &TerminalEventChunk::data),
                               wire::field("ts", &TerminalEventChunk::ts));
    }
};

/// One event of a run for the relay's run history; only ever written.
struct RunEventInput {
    QString run_id;
    QString name;
    QString type;
    qint64 tokens = 0;
    double cost_usd = 0;
    QString detail;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("run_id", &RunEventInput::run_id), wire::field("name", &RunEventInput::name),
                               wire::field("type", &RunEventInput::type), wire::field("tokens", &RunEventInput::tokens),
                               wire::field("cost_usd", &RunEventInput::cost_usd),
                               wire::field("detail", &RunEventInput::detail));
    }
};
