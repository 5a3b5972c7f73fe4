/*
 * Holds the relay's improve data as plain records. Each record's static constexpr wireFields()
 * returns a tuple that pairs a wire key with each member, and every key is spelled as its member's
 * name. The records nest: a suggestion list holds suggestions and a processing state, a suggestion
 * holds its targets, evidence and applications, and a scan result holds a processing state.
 * Besides these tuples, the only members that compute anything are the two id() helpers and
 * liveApplications().
 */
#pragma once

// Improve records: suggestions drawn from agent transcripts, the writes reported for them and the
// relay's processing settings.

#include "relay/WireCodec.h"

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

/// The relay's processing state.
struct ImproveProcessing {
    // Counts as the relay reports them; nothing here derives one from another.
    qint64 sessions = 0;
    qint64 sessions_processed = 0;
    qint64 sessions_pending = 0;
    qint64 turns_observed = 0;
    qint64 signals_found = 0;
    std::optional<QString> last_scan_at;
    // These three carry the same names and types as in ImproveSettings.
    bool automatic = false;
    qint64 cadence_hours = 0;
    std::optional<QString> next_run_at;

    // Keys are listed in member order. A member left out of this tuple has no wire key.
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("sessions", &ImproveProcessing::sessions),
                               wire::field("sessions_processed", &ImproveProcessing::sessions_processed),
                               wire::field("sessions_pending", &ImproveProcessing::sessions_pending),
                               wire::field("turns_observed", &ImproveProcessing::turns_observed),
                               wire::field("signals_found", &ImproveProcessing::signals_found),
                               wire::field("last_scan_at", &ImproveProcessing::last_scan_at),
                               wire::field("automatic", &ImproveProcessing::automatic),
                               wire::field("cadence_hours", &ImproveProcessing::cadence_hours),
                               wire::field("next_run_at", &ImproveProcessing::next_run_at));
    }
};

// The automatic-run settings. It has last_run_at where the processing state has last_scan_at, and
// it adds a count of open suggestions.
struct ImproveSettings {
    bool automatic = false;
    qint64 cadence_hours = 0;
    std::optional<QString> last_run_at;
    std::optional<QString> next_run_at;
    // A single number, unlike the per-state counts map of a suggestion list.
    qint64 open_suggestions = 0;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("automatic", &ImproveSettings::automatic),
                               wire::field("cadence_hours", &ImproveSettings::cadence_hours),
                               wire::field("last_run_at", &ImproveSettings::last_run_at),
                               wire::field("next_run_at", &ImproveSettings::next_run_at),
                               wire::field("open_suggestions", &ImproveSettings::open_suggestions));
    }
};

struct ImproveScanResult {
    qint64 sessions_scanned = 0;
    qint64 turns_observed = 0;
    qint64 signals_found = 0;
    qint64 suggestions_found = 0;
    // A plain string, always present, unlike the optional last_scan_at of the processing state.
    QString scanned_at;
    // A whole processing state, nested under the key "processing", so its nine keys sit one level
    // down.
    ImproveProcessing processing;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("sessions_scanned", &ImproveScanResult::sessions_scanned),
                               wire::field("turns_observed", &ImproveScanResult::turns_observed),
                               wire::field("signals_found", &ImproveScanResult::signals_found),
                               wire::field("suggestions_found", &ImproveScanResult::suggestions_found),
                               wire::field("scanned_at", &ImproveScanResult::scanned_at),
                               wire::field("processing", &ImproveScanResult::processing));
    }
};

/// One file a suggestion would write.
struct ImproveTarget {
    // Part of the identity made by id() below, together with path.
    QString agent;
    QString path;       // relative to the project folder
    QString artifact;   // "skill" for a new skill file, anything else for a rule in a guide file

    /// Identity in lists: agent, a middle dot (U+00B7), path.
    QString id() const { return agent + QChar(0x00B7) + path; }

    static constexpr auto wireFields()
    {
        // Three keys; id() is derived and has no key.
        return std::make_tuple(wire::field("agent", &ImproveTarget::agent), wire::field("path", &ImproveTarget::path),
                               wire::field("artifact", &ImproveTarget::artifact));
    }
};

/// One conversation turn in which the correction was seen.
struct ImproveEvidence {
    // The first half of the identity made by id() below.
    QString session_id;
    qint64 turn_index = 0;
    QString agent;
    // A list of kinds, so one turn can carry several.
    QList<QString> kinds;
    QString excerpt;
    QString observed_at;

    /// Identity in lists: "session_id#turn_index".
    QString id() const { return session_id + QLatin1Char('#') + QString::number(turn_index); }

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("session_id", &ImproveEvidence::session_id),
                               wire::field("turn_index", &ImproveEvidence::turn_index),
                               wire::field("agent", &ImproveEvidence::agent),
                               wire::field("kinds", &ImproveEvidence::kinds),
                               wire::field("excerpt", &ImproveEvidence::excerpt),
                               wire::field("observed_at", &ImproveEvidence::observed_at));
    }
};

/// The relay's record of one write the application reported; it echoes what the apply sent.
struct ImproveApplication {
    // Named on the wire as "id", like the suggestion's own id.
    QString id;
    QString suggestion_id;
    QString agent;
    QString artifact;
    QString path;
    QString resolved_path;
    // Together with content_sha256 and created_file, these are the values the apply reported.
    QString inserted_text;
    QString content_sha256;
    bool created_file = false;
    QString applied_at;
    // Read by liveApplications(): an entry with a value here is left out.
    std::optional<QString> undone_at;   // absent while the write stands

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &ImproveApplication::id),
                               wire::field("suggestion_id", &ImproveApplication::suggestion_id),
                               wire::field("agent", &ImproveApplication::agent),
                               wire::field("artifact", &ImproveApplication::artifact),
                               wire::field("path", &ImproveApplication::path),
                               wire::field("resolved_path", &ImproveApplication::resolved_path),
                               wire::field("inserted_text", &ImproveApplication::inserted_text),
                               wire::field("content_sha256", &ImproveApplication::content_sha256),
                               wire::field("created_file", &ImproveApplication::created_file),
                               wire::field("applied_at", &ImproveApplication::applied_at),
                               wire::field("undone_at", &ImproveApplication::undone_at));
    }
};

/// A reworded version of a suggestion.
struct ImproveDraft {
    QString suggestion_id;
    QString title;
    QString body;
    QString section;
    // Optional, unlike the four strings above it.
    std::optional<QString> model;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("suggestion_id", &ImproveDraft::suggestion_id),
                               wire::field("title", &ImproveDraft::title), wire::field("body", &ImproveDraft::body),
                               wire::field("section", &ImproveDraft::section),
                               wire::field("model", &ImproveDraft::model));
    }
};

// One suggestion with everything the relay sends about it, including its targets, evidence and
// applications.
struct ImproveSuggestion {
    QString id;
    QString kind;
    QString artifact;
    QString title;
    QString detail;
    QString body;
    QString slug;
    QList<QString> terms;
    QList<QString> patterns;
    QList<QString> agents;
    // Each target's id() tells it apart from the others in this list.
    QList<ImproveTarget> targets;
    QList<ImproveEvidence> evidence;
    // Stored as sent, not computed from the evidence list.
    qint64 turn_count = 0;
    qint64 session_count = 0;
    QString status;   // "open", "dismissed", "snoozed", ...
    QString stored_status;
    std::optional<QString> snoozed_until;
    bool stale = false;
    QString section;   // empty: no heading
    QList<ImproveApplication> applications;
    // A separate flag; nothing here ties it to the applications list.
    bool applied = false;
    QString created_at;
    QString updated_at;
    QString last_seen_at;

    /// The writes that still stand (not undone), in their order: the ones that can be undone.
    QList<ImproveApplication> liveApplications() const
    {
        // Copies each entry whose undone_at is absent and keeps the list's order. The result is
        // empty when there are no applications or all of them are undone.
        QList<ImproveApplication> live;
        for (const ImproveApplication &application : applications) {
            if (!application.undone_at)
                live.append(application);
        }
        return live;
    }

    // The nested lists are listed like plain members; each of their elements has its own
    // wireFields().
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &ImproveSuggestion::id), wire::field("kind", &ImproveSuggestion::kind),
                               wire::field("artifact", &ImproveSuggestion::artifact),
                               wire::field("title", &ImproveSuggestion::title),
                               wire::field("detail", &ImproveSuggestion::detail),
                               wire::field("body", &ImproveSuggestion::body),
                               wire::field("slug", &ImproveSuggestion::slug),
                               wire::field("terms", &ImproveSuggestion::terms),
                               wire::field("patterns", &ImproveSuggestion::patterns),
                               wire::field("agents", &ImproveSuggestion::agents),
                               wire::field("targets", &ImproveSuggestion::targets),
                               wire::field("evidence", &ImproveSuggestion::evidence),
                               wire::field("turn_count", &ImproveSuggestion::turn_count),
                               wire::field("session_count", &ImproveSuggestion::session_count),
                               wire::field("status", &ImproveSuggestion::status),
                               wire::field("stored_status", &ImproveSuggestion::stored_status),
                               wire::field("snoozed_until", &ImproveSuggestion::snoozed_until),
                               wire::field("stale", &ImproveSuggestion::stale),
                               wire::field("section", &ImproveSuggestion::section),
                               wire::field("applications", &ImproveSuggestion::applications),
                               wire::field("applied", &ImproveSuggestion::applied),
                               wire::field("created_at", &ImproveSuggestion::created_at),
                               wire::field("updated_at", &ImproveSuggestion::updated_at),
                               wire::field("last_seen_at", &ImproveSuggestion::last_seen_at));
    }
};

struct ImproveSuggestionList {
    // The suggestions sent in this answer.
    QList<ImproveSuggestion> suggestions;
    // A QMap, so its states are kept in key order.
    QMap<QString, qint64> counts;   // per state; a missing state counts as 0
    // A number of its own, not taken from the size of the suggestions list.
    qint64 total = 0;
    qint64 window_days = 0;
    // The same nested processing state as in a scan result, under the same key.
    ImproveProcessing processing;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("suggestions", &ImproveSuggestionList::suggestions),
                               wire::field("counts", &ImproveSuggestionList::counts),
                               wire::field("total", &ImproveSuggestionList::total),
                               wire::field("window_days", &ImproveSuggestionList::window_days),
                               wire::field("processing", &ImproveSuggestionList::processing));
    }
};

/// A write the application has made to the project for a suggestion, as it is reported; only ever
/// written.
struct ImproveApplyInput {
    // These six match ImproveApplication's members of the same names, so a reported write and the
    // relay's record of it share those keys.
    QString agent;
    QString path;
    QString resolved_path;
    QString inserted_text;
    QString content_sha256;
    bool created_file = false;
    // Unlike ImproveApplication, it has no id, suggestion_id, artifact, applied_at or undone_at.
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("agent", &ImproveApplyInput::agent),
                               wire::field("path", &ImproveApplyInput::path),
                               wire::field("resolved_path", &ImproveApplyInput::resolved_path),
                               wire::field("inserted_text", &ImproveApplyInput::inserted_text),
                               wire::field("content_sha256", &ImproveApplyInput::content_sha256),
                               wire::field("created_file", &ImproveApplyInput::created_file));
    }
};
