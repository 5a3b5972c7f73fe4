/*
 * Serves a loopback HTTP relay for tests, with a suggestion list that the test can edit and that
 * the handler also changes. The constructor fills list with numbered suggestions from
 * scriptedSuggestion and sets the processing totals. It then gives server a handler that sends
 * every request to answer. A GET of the list encodes a filtered, recounted copy of list. A POST to
 * dismiss, snooze or reopen edits the matching entry in place, so the next GET sees the change.
 * The handler captures this, so every answer reads and writes this object's list and statusError.
 */
#pragma once

// A scripted relay on loopback that answers the Improve list with as many suggestions as a test
// asks for (whatever limit the request names), and answers dismiss and snooze by changing its
// own list, or with an error the test sets.

#include "relay/ImproveRecords.h"
#include "relay/WireCodec.h"
#include "support/ScriptedHttpServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <optional>

// Builds suggestion number index, with the same number in its id, slug, title, body, evidence
// session and excerpt, so tests can address suggestions by index; index 3 gives id s-3 and slug
// rule-3. Status and stored_status are open, and the three timestamps share one value.
inline ImproveSuggestion scriptedSuggestion(int index)
{
    ImproveSuggestion suggestion;
    suggestion.id = QStringLiteral("s-%1").arg(index);
    suggestion.kind = QStringLiteral("correction");
    suggestion.artifact = QStringLiteral("rule");
    suggestion.title = QStringLiteral("Keep rule number %1 in mind").arg(index);
    suggestion.detail = QStringLiteral("Said in 2 conversations.");
    suggestion.body = QStringLiteral("- Keep rule number %1 in mind.").arg(index);
    suggestion.slug = QStringLiteral("rule-%1").arg(index);
    suggestion.targets = {ImproveTarget{QStringLiteral("claude"), QStringLiteral("CLAUDE.md"), QStringLiteral("rule")}};
    ImproveEvidence evidence;
    evidence.session_id = QStringLiteral("session-%1").arg(index);
    evidence.agent = QStringLiteral("claude");
    evidence.kinds = {QStringLiteral("correction")};
    evidence.excerpt = QStringLiteral("no, keep rule number %1 in mind").arg(index);
    evidence.observed_at = QStringLiteral("2026-03-07T14:05:09Z");
    suggestion.evidence = {evidence};
    suggestion.turn_count = 2;
    suggestion.session_count = 2;
    suggestion.status = QStringLiteral("open");
    suggestion.stored_status = QStringLiteral("open");
    suggestion.created_at = QStringLiteral("2026-03-07T14:05:09Z");
    suggestion.updated_at = suggestion.created_at;
    suggestion.last_seen_at = suggestion.created_at;
    return suggestion;
}

class ScriptedSuggestions {
public:
    // A count of zero or less leaves the list empty. The processing totals say every session has
    // been processed.
    explicit ScriptedSuggestions(int count)
    {
        for (int i = 0; i < count; ++i)
            list.suggestions.append(scriptedSuggestion(i));
        list.processing.sessions = 4;
        list.processing.sessions_processed = 4;
        list.processing.last_scan_at = QStringLiteral("2026-03-07T14:05:09Z");
        // Every request the server receives is answered by answer, including ones it does not
        // script.
        server.setHandler([this](const RecordedRequest &request) { return answer(request); });
    }

    QUrl baseUrl() const { return server.baseUrl(); }

    // Returns a pointer into list.suggestions to the first entry with this id, or nullptr. The
    // pointer holds only while list.suggestions is not resized or reassigned.
    ImproveSuggestion *find(const QString &id)
    {
        for (ImproveSuggestion &suggestion : list.suggestions) {
            if (suggestion.id == id)
                return &suggestion;
        }
        return nullptr;
    }

    // The relay's state. Tests may change it directly between requests, and answer reads it again
    // for every request.
    ImproveSuggestionList list;
    /// Answers every status change with this error text (a 500) while set.
    std::optional<QString> statusError;
    ScriptedHttpServer server;

private:
    ScriptedResponse answer(const RecordedRequest &request)
    {
        // Matching is by substring on the raw target, so a query parameter such as limit has no
        // effect, and any target containing this path text counts as the list.
        const QString target = QString::fromUtf8(request.target);
        if (request.method == "GET" && target.contains(QStringLiteral("v1/improve/suggestions"))) {
            const bool withDismissed = target.contains(QStringLiteral("include_dismissed=true"));
            ImproveSuggestionList answer = list;
            answer.suggestions.clear();
            // Counts start at zero for the three statuses, so each key is present even when no
            // suggestion has that status. The increment below adds a key for any other status.
            answer.counts = {{QStringLiteral("open"), 0}, {QStringLiteral("snoozed"), 0}, {QStringLiteral("dismissed"), 0}};
            for (const ImproveSuggestion &suggestion : std::as_const(list.suggestions)) {
                // Counts cover every suggestion, including dismissed ones left out of the answer.
                ++answer.counts[suggestion.status];
                if (withDismissed || suggestion.status != QLatin1String("dismissed"))
                    answer.suggestions.append(suggestion);
            }
            // total is the number returned, not the number held. With five suggestions, two of
            // them dismissed, and no include_dismissed, total is 3 while the dismissed count is
            // still 2.
            answer.total = answer.suggestions.size();
            return ScriptedResponse{200, wire::encode(answer)};
        }
        // The pattern is anchored at the end, so a query string or a trailing slash after the verb
        // prevents a match. The id capture cannot contain a slash.
        static const QRegularExpression change(QStringLiteral("suggestions/([^/]+)/(dismiss|snooze|reopen)$"));
        const QRegularExpressionMatch match = change.match(target);
        if (request.method == "POST" && match.hasMatch()) {
            // statusError is checked before the id is looked up, so while it is set even an
            // unknown id gets the 500.
            if (statusError)
                return ScriptedResponse{500, QJsonDocument(QJsonObject{{QStringLiteral("error"), *statusError}}).toJson()};
            ImproveSuggestion *suggestion = find(match.captured(1));
            if (!suggestion)
                return ScriptedResponse{404, R"({"error":"no such suggestion"})"};
            const QString verb = match.captured(2);
            // Any verb other than dismiss or snooze, which the pattern limits to reopen, sets the
            // status back to open.
            suggestion->status = verb == QLatin1String("dismiss") ? QStringLiteral("dismissed")
                                 : verb == QLatin1String("snooze") ? QStringLiteral("snoozed")
                                                                   : QStringLiteral("open");
            // Only snooze sets snoozed_until; dismiss and reopen clear it.
            suggestion->snoozed_until = verb == QLatin1String("snooze")
                                            ? std::optional<QString>(QStringLiteral("2026-03-14T14:05:09Z"))
                                            : std::nullopt;
            return ScriptedResponse{200, wire::encode(*suggestion)};
        }
        // Anything else, including a GET to a status-change path, gets a 404.
        return ScriptedResponse{404, R"({"error":"not scripted"})"};
    }
};
