#pragma once

// What the router console shows, computed from the relay's figures: the smart suggestions and
// every line of the overview, lanes, budgets, decision and ledger sections. Pure functions, so
// that each rule and format is tested without a window.

#include "relay/RouterCatalogRecords.h"
#include "relay/RouterUsageRecords.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace routing {

/// The console's figures that the suggestions and lane rows read.
struct RouterFigures {
    QList<RouterModel> models;
    std::optional<RouterUsage> usage;
    QMap<QString, double> providerHealth;
    QList<RouterBudget> budgets;
    QMap<QString, ModelPerformance> modelPerformance;
    QMap<QString, ToolCallQuality> toolCallQuality;
};

/// Advice lines, at most one per rule, in rule order (no API lane, fallbacks, cache, insurance,
/// health, budgets, throughput, tail latency, tool calls).
QStringList routerSuggestions(const RouterFigures &figures);

/// Models whose channel is exactly "api" and that are available.
qint64 readyApiLaneCount(const QList<RouterModel> &models);

/// One tile of the gateway activity row.
struct OverviewTile {
    QString value;
    QString label;
};
/// The six tiles: REQUESTS, SPEND, FALLBACKS, CACHE HITS, API LANES, PROTECTED.
QList<OverviewTile> overviewTiles(const std::optional<RouterUsage> &usage, const QList<RouterModel> &models);

// Execution lanes
QString lanesTitle(const QList<RouterModel> &models);                 // "execution lanes 2/5"
QString laneRouteLine(const RouterModel &model);                     // endpoint · routing model · capabilities
QString adapterLine(const RouterAdapter &adapter);
QString performanceText(const ModelPerformance &performance);
QString toolQualityText(const ToolCallQuality &quality);
/// "40% HEALTH" from the endpoint's entry, else the provider's; nothing without either.
std::optional<QString> healthText(const RouterModel &model, const QMap<QString, double> &providerHealth);

// Budgets
QString budgetTitle(const RouterBudget &budget);                     // "MONTHLY · ACCOUNT"
QString budgetAmounts(const RouterBudget &budget);                   // "$1.5000 / $25.00"
/// The share of the bar to fill: utilization held within 0 to 1 (NaN fills nothing).
double budgetFill(double utilization);

// Decision
QString candidateScore(double score);                                // "%.1f"
QString candidateReasons(const RouteCandidate &candidate);
QString rejectedTitle(const RouteDecision &decision);                // "3 REJECTED LANE(S)"
QString rejectionLine(const RouteRejection &rejection);

// Recent gateway runs
QString generationTitle(const RouterGeneration &generation);
QString generationDetail(const RouterGeneration &generation);
QString generationCost(const RouterGeneration &generation);

} // namespace routing
