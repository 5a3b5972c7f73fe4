#pragma once

// The review queue's records: the snapshot the relay pushes, the interrupts in it and the verdict
// that answers one. Field names are the in-memory names; on the wire their keys are converted
// (run_id <-> runId) by QueueWire, so each record lists its fields once, under those names.

#include "relay/WireCodec.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <array>
#include <optional>
#include <utility>

enum class InterruptKind { approval, question, choice };
enum class VerdictKind { approve, reject, reply };

template<>
struct wire::EnumTexts<InterruptKind> {
    static constexpr std::array<std::pair<InterruptKind, const char *>, 3> texts{{
        {InterruptKind::approval, "approval"},
        {InterruptKind::question, "question"},
        {InterruptKind::choice, "choice"},
    }};
};

template<>
struct wire::EnumTexts<VerdictKind> {
    static constexpr std::array<std::pair<VerdictKind, const char *>, 3> texts{{
        {VerdictKind::approve, "approve"},
        {VerdictKind::reject, "reject"},
        {VerdictKind::reply, "reply"},
    }};
};

/// Every interrupt kind, in the order the screens list them.
inline constexpr std::array<InterruptKind, 3> kAllInterruptKinds{InterruptKind::approval, InterruptKind::question,
                                                                 InterruptKind::choice};

/// Points in time on the queue's wire: RFC 3339 text with whole seconds ("2026-01-31T09:15:02Z"
/// or with a "+02:00" style offset); written in UTC with "Z". Fractions are refused.
template<>
struct wire::Codec<QDateTime> {
    static QDateTime read(const QJsonValue &v, const QString &path);
    static QJsonValue write(const QDateTime &v, const QString &path);
};

struct Usage {
    qint64 limitPct = 0;
    qint64 spendDeltaPct = 0;
    qint64 tokensToday = 0;

    bool operator==(const Usage &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("limitPct", &Usage::limitPct),
                               wire::field("spendDeltaPct", &Usage::spendDeltaPct),
                               wire::field("tokensToday", &Usage::tokensToday));
    }
};

struct Interrupt {
    QString id;
    QString runId;
    QString runName;
    InterruptKind kind = InterruptKind::approval;
    QString prompt;
    QList<QString> options;
    QDateTime raisedAt;
    std::optional<QString> detail;
    std::optional<QString> actionToolkit;
    std::optional<QString> actionSlug;
    std::optional<QString> target;
    std::optional<QString> requester;
    std::optional<QString> reason;
    std::optional<QString> proposedAction;
    std::optional<QList<QString>> affectedResources;
    std::optional<QString> blastRadius;
    std::optional<QString> reversibility;
    std::optional<QList<QString>> evidence;
    std::optional<QDateTime> expiresAt;
    std::optional<QString> timeoutBehavior;

    bool operator==(const Interrupt &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &Interrupt::id), wire::field("runId", &Interrupt::runId),
                               wire::field("runName", &Interrupt::runName), wire::field("kind", &Interrupt::kind),
                               wire::field("prompt", &Interrupt::prompt), wire::field("options", &Interrupt::options),
                               wire::field("raisedAt", &Interrupt::raisedAt),
                               wire::field("detail", &Interrupt::detail),
                               wire::field("actionToolkit", &Interrupt::actionToolkit),
                               wire::field("actionSlug", &Interrupt::actionSlug),
                               wire::field("target", &Interrupt::target),
                               wire::field("requester", &Interrupt::requester),
                               wire::field("reason", &Interrupt::reason),
                               wire::field("proposedAction", &Interrupt::proposedAction),
                               wire::field("affectedResources", &Interrupt::affectedResources),
                               wire::field("blastRadius", &Interrupt::blastRadius),
                               wire::field("reversibility", &Interrupt::reversibility),
                               wire::field("evidence", &Interrupt::evidence),
                               wire::field("expiresAt", &Interrupt::expiresAt),
                               wire::field("timeoutBehavior", &Interrupt::timeoutBehavior));
    }
};

struct Snapshot {
    qint64 running = 0;
    qint64 done = 0;
    QList<Interrupt> interrupts;
    std::optional<Usage> usage;
    std::optional<qint64> openSuggestions;

    /// How many interrupts of that kind wait.
    qint64 count(InterruptKind kind) const
    {
        qint64 n = 0;
        for (const Interrupt &interrupt : interrupts)
            n += interrupt.kind == kind ? 1 : 0;
        return n;
    }

    bool operator==(const Snapshot &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("running", &Snapshot::running), wire::field("done", &Snapshot::done),
                               wire::field("interrupts", &Snapshot::interrupts),
                               wire::field("usage", &Snapshot::usage),
                               wire::field("openSuggestions", &Snapshot::openSuggestions));
    }
};

/// One step of the queue: a whole snapshot, or what changed from the snapshot before it (the rows
/// [from, from + removed) go and `inserted` comes in their place), so that a change costs what
/// changed however many interrupts wait.
struct QueueUpdate {
    /// Whole: the snapshot. A change: its counts, usage and suggestions, and no interrupts.
    Snapshot snapshot;
    bool whole = true;
    qsizetype from = 0;
    qsizetype removed = 0;
    QList<Interrupt> inserted;

    QueueUpdate() = default;
    /// The whole snapshot.
    QueueUpdate(Snapshot whole) : snapshot(std::move(whole)) {}

    /// Brings `current` (the snapshot this update follows) to the snapshot it tells.
    void applyTo(Snapshot &current) &&
    {
        if (whole) {
            current = std::move(snapshot);
            return;
        }
        QList<Interrupt> interrupts = std::move(current.interrupts);
        current = std::move(snapshot);
        interrupts.remove(from, removed);
        for (qsizetype i = 0; i < inserted.size(); ++i)
            interrupts.insert(from + i, std::move(inserted[i]));
        current.interrupts = std::move(interrupts);
    }
};

struct Verdict {
    VerdictKind verdict = VerdictKind::reply;
    std::optional<QString> reply;
    QString source;
    QDateTime decidedAt;

    bool operator==(const Verdict &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("verdict", &Verdict::verdict), wire::field("reply", &Verdict::reply),
                               wire::field("source", &Verdict::source),
                               wire::field("decidedAt", &Verdict::decidedAt));
    }
};
