/*
 * Wraps the relay's improvement-suggestion endpoints: scanning, listing, per-suggestion actions,
 * undoing an application, and reading or changing the settings. Each suggestion action posts to a
 * path built by suggestionPath, with an empty map as the body when the action takes no input.
 * Private structs give the JSON bodies for scan, snooze and settings. The list is the only call
 * that takes a stop token and sends its options in the query string.
 */
#include "relay/RelayClient.h"

#include "relay/OffThreadDecode.h"

namespace {

using EmptyBody = QMap<QString, QString>;

struct ScanBody {
    bool force = false;
    static constexpr auto wireFields() { return std::make_tuple(wire::field("force", &ScanBody::force)); }
};

struct SnoozeBody {
    qint64 days = 0;
    static constexpr auto wireFields() { return std::make_tuple(wire::field("days", &SnoozeBody::days)); }
};

// Both fields are optional, so a caller can change automatic, cadence_hours or both; a field left
// unset holds std::nullopt.
struct SettingsBody {
    std::optional<bool> automatic;
    std::optional<qint64> cadence_hours;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("automatic", &SettingsBody::automatic),
                               wire::field("cadence_hours", &SettingsBody::cadence_hours));
    }
};

// For id "s1" and action "snooze" the path is v1/improve/suggestions/s1/snooze. The action is read
// as a Latin-1 C string.
QString suggestionPath(const QString &id, const char *action)
{
    return QStringLiteral("v1/improve/suggestions/") + id + QLatin1Char('/') + QLatin1String(action);
}

} // namespace

QCoro::Task<ImproveScanResult> RelayClient::scanImprovements(bool force) const
{
    return callRaw<ImproveScanResult>(QStringLiteral("v1/improve/scan"), "POST", ScanBody{force});
}

QCoro::Task<ImproveSuggestionList> RelayClient::improveSuggestions(bool includeDismissed, qint64 limit,
                                                                   std::stop_token stop) const
{
    // With includeDismissed false and limit 20 the path is
    // v1/improve/suggestions?include_dismissed=false&limit=20. The limit is written as given, and
    // no bound is checked here.
    const QString path = QStringLiteral("v1/improve/suggestions?include_dismissed=")
                         + (includeDismissed ? QStringLiteral("true") : QStringLiteral("false"))
                         + QStringLiteral("&limit=") + QString::number(limit);
    return sendOffThread<ImproveSuggestionList>(request(path, "GET", true), std::move(stop));
}

QCoro::Task<ImproveSuggestion> RelayClient::dismissSuggestion(QString id) const
{
    return callRaw<ImproveSuggestion>(suggestionPath(id, "dismiss"), "POST", EmptyBody{});
}

QCoro::Task<ImproveSuggestion> RelayClient::snoozeSuggestion(QString id, qint64 days) const
{
    return callRaw<ImproveSuggestion>(suggestionPath(id, "snooze"), "POST", SnoozeBody{days});
}

QCoro::Task<ImproveSuggestion> RelayClient::reopenSuggestion(QString id) const
{
    return callRaw<ImproveSuggestion>(suggestionPath(id, "reopen"), "POST", EmptyBody{});
}

QCoro::Task<ImproveDraft> RelayClient::draftSuggestionWording(QString id) const
{
    return callRaw<ImproveDraft>(suggestionPath(id, "draft"), "POST", EmptyBody{});
}

QCoro::Task<ImproveSuggestion> RelayClient::applySuggestion(QString id, ImproveApplyInput input) const
{
    return callRaw<ImproveSuggestion>(suggestionPath(id, "apply"), "POST", std::move(input));
}

QCoro::Task<ImproveApplication> RelayClient::undoApplication(QString id) const
{
    // Undo goes to the application's own path rather than a suggestion path, for example
    // v1/improve/applications/a7/undo.
    return callRaw<ImproveApplication>(QStringLiteral("v1/improve/applications/") + id + QStringLiteral("/undo"),
                                       "POST", EmptyBody{});
}

QCoro::Task<ImproveSettings> RelayClient::improveSettings() const
{
    return get<ImproveSettings>(QStringLiteral("v1/improve/settings"));
}

QCoro::Task<ImproveSettings> RelayClient::setImproveSettings(std::optional<bool> automatic,
                                                             std::optional<qint64> cadenceHours) const
{
    return callRaw<ImproveSettings>(QStringLiteral("v1/improve/settings"), "POST", SettingsBody{automatic, cadenceHours});
}
