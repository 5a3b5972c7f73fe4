/*
 * Builders that fill the router records with fixed defaults, so a test sets only the fields its
 * rule reads. They are plain inline functions with no shared state.
 */
#pragma once

// Small builders of the relay's router records for the console's tests.

#include "relay/RouterCatalogRecords.h"
#include "relay/RouterUsageRecords.h"

#include <optional>

namespace fixtures {

// Routing model, endpoint and provider all derive from id. An empty displayName falls back to the
// id uppercased, so model("claude") shows as "CLAUDE".
inline RouterModel model(QString id, QString channel = QStringLiteral("api"), bool available = true,
                         QString displayName = {})
{
    RouterModel m;
    m.id = id;
    m.routing_model = id;
    m.service_tier = QStringLiteral("default");
    m.endpoint_slug = id + QStringLiteral("-endpoint");
    m.provider = id + QStringLiteral("-provider");
    m.display_name = displayName.isEmpty() ? id.toUpper() : displayName;
    m.channel = channel;
    m.available = available;
    return m;
}

inline RouterUsage usage(qint64 requests, double fallbackRate = 0, qint64 cacheHits = 0, qint64 insured = 0)
{
    RouterUsage u;
    u.requests = requests;
    u.fallback_rate = fallbackRate;
    u.cache_hits = cacheHits;
    u.insured_requests = insured;
    return u;
}

// Every budget has a 25-dollar limit. Leaving project unset makes it an account budget rather than
// a project one.
inline RouterBudget budget(QString period, double utilization, std::optional<QString> project = std::nullopt)
{
    RouterBudget b;
    b.project_id = project;
    b.period = period;
    b.limit_usd = 25;
    b.utilization = utilization;
    return b;
}

inline ModelPerformance performance(qint64 samples, std::optional<double> latencyP50, std::optional<double> latencyP90,
                                    std::optional<double> throughputP50)
{
    ModelPerformance p;
    p.sample_count = samples;
    p.window_seconds = 300;
    p.latency_ms.p50 = latencyP50;
    p.latency_ms.p90 = latencyP90;
    p.throughput_tps.p50 = throughputP50;
    return p;
}

// The invalid count is derived as samples minus valid, so the three counts agree. The window is 32
// days in seconds.
inline ToolCallQuality quality(qint64 samples, qint64 valid, std::optional<double> rate)
{
    ToolCallQuality q;
    q.sample_count = samples;
    q.valid_count = valid;
    q.invalid_count = samples - valid;
    q.valid_rate = rate;
    q.window_seconds = 32 * 86400;
    return q;
}

} // namespace fixtures
