#pragma once

// The gateway key sheet's rules as pure functions: the creation form's checks in their order and
// the request they give, the guardrail choices and the eligibility preview, the key list's lines,
// the gateway's base URL and the client snippets.

#include "relay/GatewayRecords.h"
#include "relay/RouterCatalogRecords.h"

#include <QList>
#include <QLocale>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <QUrl>
#include <QUuid>

#include <optional>
#include <variant>

namespace routing {

namespace gateway {
inline const QStringList expiries = {QStringLiteral("never"), QStringLiteral("30"), QStringLiteral("90"),
                                     QStringLiteral("365")};
inline const QStringList resetIntervals = {QStringLiteral("daily"), QStringLiteral("weekly"),
                                           QStringLiteral("monthly"), QStringLiteral("lifetime")};
inline const QStringList zdrGroups = {QStringLiteral("anthropic"), QStringLiteral("openai"), QStringLiteral("google"),
                                      QStringLiteral("xai"), QStringLiteral("other")};
inline const QString defaultName = QStringLiteral("Local SDK");
constexpr qsizetype maxContentFilters = 100;
} // namespace gateway

namespace gatewayMessages {
inline const QString spendLimit = QStringLiteral("Spend limit must be a positive number or left blank.");
inline const QString requests =
    QStringLiteral("Requests per minute must be a positive integer up to 1,000,000 or left blank.");
inline const QString tokens =
    QStringLiteral("Tokens per minute must be a positive integer up to 1,000,000,000 or left blank.");
inline const QString filterFields = QStringLiteral("Every content filter needs a name and regex pattern.");
inline const QString filterNames = QStringLiteral("Content filter names must be unique.");
} // namespace gatewayMessages

/// The creation form as typed; the texts are read only when the key is created.
struct KeyFormFields {
    QString name = gateway::defaultName;
    QString limit;
    QString resetInterval = QStringLiteral("lifetime");
    QString requestsPerMinute = QStringLiteral("60");
    QString tokensPerMinute = QStringLiteral("100000");
    QString expiry = QStringLiteral("90");
};

/// One editable content filter row.
struct ContentFilterDraft {
    QUuid id = QUuid::createUuid();
    QString name;
    QString pattern;
    QString action = QStringLiteral("block");
};

/// The key's guardrails as chosen.
struct GuardrailSelection {
    QSet<QString> selectedModels;
    QSet<QString> selectedProviders;
    QSet<QString> enforceZDRGroups;
    QList<ContentFilterDraft> contentFilters;
};

/// A rate field: blank is no limit; otherwise an integer from 1 to the maximum, white space
/// around it allowed.
struct PositiveInteger {
    bool valid = true;
    std::optional<qint64> value;   // none: no limit
};
PositiveInteger positiveInteger(const QString &text, qint64 maximum);

/// Trimmed of white space and line breaks at both ends.
QString trimmedText(const QString &text);

/// The form's checks in order (spend limit, requests, tokens, filter fields, filter names): the
/// request to send, or the first failing check's message.
std::variant<GatewayAPIKeyInput, QString> checkKeyForm(const KeyFormFields &fields, const GuardrailSelection &selection);

// Guardrail choices, recomputed from the catalog as last loaded.
QList<RouterModel> apiModels(const QList<RouterModel> &models);
/// Providers and endpoint slugs of the API lanes, repeats dropped, sorted by code point.
QStringList availableProviders(const QList<RouterModel> &models);
/// Routing models of the API lanes, repeats dropped, sorted by code point.
QStringList modelChoices(const QList<RouterModel> &models);
/// "anthropic", "openai", "google", "xai" or "other", from the lane's provider and id.
QString guardrailGroup(const RouterModel &model);
QList<RouterModel> eligibleModels(const QList<RouterModel> &models, const QMap<QString, RouterAdapter> &adapters,
                                  const GuardrailSelection &selection);
bool hasGuardrails(const GuardrailSelection &selection);
QString guardrailSelectionSummary(const QList<RouterModel> &models, const QMap<QString, RouterAdapter> &adapters,
                                  const GuardrailSelection &selection);
QString eligibilityText(const QList<RouterModel> &models, const QMap<QString, RouterAdapter> &adapters,
                        const GuardrailSelection &selection);

// The key list's lines.
QString usageText(const GatewayAPIKey &key);
QString rateLimitText(const GatewayAPIKey &key, const QLocale &locale = QLocale());
QString guardrailText(const GatewayAPIKey &key);
/// "AUDIT · 2 BLOCK · 0 REDACT", or nothing while no guardrail has fired.
std::optional<QString> auditText(const GatewayAPIKey &key);
QString lastUsedText(const GatewayAPIKey &key, const QLocale &locale = QLocale(),
                     const QTimeZone &zone = QTimeZone::systemTimeZone());

// The endpoint section.
/// "v1" resolved against the relay's base URL, less one trailing "/".
QString gatewayBaseURL(const QUrl &relayBaseURL);
/// The gateway base URL less its final "v1" segment: the relay's root.
QString gatewayRootURL(const QString &gatewayBaseURL);
/// Both take the gateway base URL; the OpenAI client is given it as it is, the Anthropic
/// client (which adds "/v1/messages" itself) its root.
QString openAISnippet(const QString &baseURL);
QString anthropicSnippet(const QString &baseURL);

} // namespace routing
