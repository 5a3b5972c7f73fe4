/*
 * Builds synthetic inventory entries that share capabilities, context window, costs, quality and
 * protocol, and differ only in names, latency and data policy.
 */
#pragma once

// The lanes the benchmarks put in a provider inventory: lane `i` of five vendors, every third one
// zero-data-retention.

#include "providers/ProviderProfile.h"

namespace bench {

inline ProviderProfile lane(int i)
{
    ProviderProfile l;
    // Vendor is i % 5, so lanes 3 and 8 share vendor-3's routing model, endpoint and key variable,
    // while the id stays unique through i.
    l.id = QStringLiteral("vendor-%1/model-%2").arg(i % 5).arg(i);
    l.routing_model = QStringLiteral("vendor-%1/model").arg(i % 5);
    l.service_tier = QStringLiteral("default");
    l.provider = QStringLiteral("vendor-%1").arg(i % 5);
    // Pads to two digits: lane 7 shows as Model 07.
    l.display_name = QStringLiteral("Model %1").arg(i, 2, 10, QLatin1Char('0'));
    l.capabilities = {QStringLiteral("reasoning"), QStringLiteral("structured_output")};
    l.context_window = 128000;
    l.latency_ms = 400 + i;
    l.input_cost_per_million = 1.25;
    l.output_cost_per_million = 10;
    l.quality = 80;
    l.protocol_name = GatewayProtocol::openAIChat;
    l.endpoint = QStringLiteral("https://api.vendor-%1.example/v1/chat/completions").arg(i % 5);
    l.api_key_env = QStringLiteral("VENDOR_%1_KEY").arg(i % 5);
    l.upstream_model = QStringLiteral("model-%1").arg(i);
    l.data_policy = i % 3 ? QStringLiteral("standard") : QStringLiteral("zdr");
    return l;
}

} // namespace bench
