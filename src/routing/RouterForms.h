#pragma once

// The router console's forms, checked as pure functions: the routing policy, the route preview
// request and the budget limit. The first failing rule gives the message shown; nothing is sent.

#include "relay/RouterCatalogRecords.h"

#include <QList>
#include <QString>

#include <optional>
#include <variant>

namespace routing {

/// The policy editor as the user left it, with the allowlist the load brought.
struct PolicyFields {
    QString strategy = QStringLiteral("balanced");
    QString maxCost;                       // as typed; empty: no cap
    bool fallbackEnabled = true;
    qint64 maxFallbacks = 2;
    QList<QString> allowedProviders;       // as loaded; the editor does not change it
};

/// The route preview request as typed.
struct PreviewFields {
    QString task = QStringLiteral("code");
    QString channel = QStringLiteral("any");
    QString inputTokens = QStringLiteral("8000");
    QString outputTokens = QStringLiteral("2000");
    QString latencyBudget;
    QString providerSort = QStringLiteral("router");
    QString sortPartition = QStringLiteral("model");
    QString preferredLatency;
    QString preferredThroughput;
    bool previewToolCall = true;
};

/// What the preview's checks read, kept for the request.
struct PreviewNumbers {
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    std::optional<qint64> latencyBudgetMs;
    std::optional<double> preferredLatency;
    std::optional<double> preferredThroughput;
};

namespace messages {
inline const QString tokens = QStringLiteral("Token estimates must be non-negative whole numbers.");
inline const QString latencyUnreadable = QStringLiteral("Preferred latency must be a number of seconds or blank.");
inline const QString throughputUnreadable = QStringLiteral("Preferred throughput must be tokens per second or blank.");
inline const QString latencyNegative = QStringLiteral("Preferred latency must be non-negative seconds or blank.");
inline const QString throughputNegative =
    QStringLiteral("Preferred throughput must be non-negative tokens per second or blank.");
inline const QString latencyBudget = QStringLiteral("Latency budget must be a whole number of milliseconds or blank.");
inline const QString costCap = QStringLiteral("Per-request cap must be a number of dollars or blank.");
inline const QString budget = QStringLiteral("Budget must be a positive dollar amount.");
} // namespace messages

/// The policy to save, or the message of a cap that does not read as a number.
std::variant<RouterPolicy, QString> policyFromFields(const PolicyFields &fields);

/// The preview's checks in order: the two token estimates, the latency budget, the two soft
/// preferences (readable, then finite and not negative).
std::variant<PreviewNumbers, QString> checkPreview(const PreviewFields &fields);

/// The request body from the fields as they stand and the numbers the checks read.
RoutePreviewInput previewInput(const PreviewFields &fields, const PreviewNumbers &numbers);

/// The budget limit: a number greater than zero ("inf" passes), else the message.
std::variant<double, QString> checkBudgetLimit(const QString &text);

/// The cap text the editor shows for a policy received from the relay.
QString capText(const RouterPolicy &policy);

} // namespace routing
