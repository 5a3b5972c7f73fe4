/*
 * Plain records for the relay's router: the catalog of lanes with their policy, provider health,
 * measured performance, tool-call quality and adapters; the decision made for one task; and the
 * input that describes a request to preview. Records nest by value, so a catalog or a decision is
 * one tree of structs. Each struct lists its members in a static constexpr wireFields() tuple,
 * where wire::field pairs a wire key with a member pointer. The key, not the member name, is what
 * travels: RouterAdapter::protocol_name goes as "protocol". Optional members stand for values the
 * wire may leave out, which is distinct from a zero.
 */
#pragma once

// Router catalog, routing policy and route preview records.

#include "relay/WireCodec.h"

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

/// One execution lane: a command-line agent lane or an API lane.
struct RouterModel {
    QString id;   // "claude-subscription" and "codex-subscription" are the command-line lanes
    QString routing_model;
    QString service_tier;
    QString endpoint_slug;
    QString provider;
    QString display_name;
    QList<QString> capabilities;
    // Numeric fields default to 0, so a record built locally and never filled reads as zero-sized,
    // free and instant rather than unknown.
    qint64 context_window = 0;
    qint64 latency_ms = 0;
    // Prices per million tokens: a request of 2,000 input tokens at 3.0 per million comes to 2000
    // × 3.0 / 1,000,000 = 0.006.
    double input_cost_per_million = 0;
    double output_cost_per_million = 0;
    qint64 quality = 0;
    QString channel;   // "cli" or "api"
    // Defaults to false, so a lane that has not been filled in counts as unavailable.
    bool available = false;

    // The defaulted comparison checks every member in declaration order, capabilities included as
    // an ordered list. The same capabilities in another order therefore compare unequal, and the
    // doubles must match exactly.
    bool operator==(const RouterModel &) const = default;
    static constexpr auto wireFields()
    {
        // Every key here equals its member name, and the tuple follows the declaration order.
        return std::make_tuple(wire::field("id", &RouterModel::id),
                               wire::field("routing_model", &RouterModel::routing_model),
                               wire::field("service_tier", &RouterModel::service_tier),
                               wire::field("endpoint_slug", &RouterModel::endpoint_slug),
                               wire::field("provider", &RouterModel::provider),
                               wire::field("display_name", &RouterModel::display_name),
                               wire::field("capabilities", &RouterModel::capabilities),
                               wire::field("context_window", &RouterModel::context_window),
                               wire::field("latency_ms", &RouterModel::latency_ms),
                               wire::field("input_cost_per_million", &RouterModel::input_cost_per_million),
                               wire::field("output_cost_per_million", &RouterModel::output_cost_per_million),
                               wire::field("quality", &RouterModel::quality),
                               wire::field("channel", &RouterModel::channel),
                               wire::field("available", &RouterModel::available));
    }
};

struct RouterPolicy {
    QString strategy;
    std::optional<double> max_cost_per_request;   // absent: no cap
    bool fallback_enabled = false;
    // Kept next to fallback_enabled on the wire; nothing in this record ties the two together.
    qint64 max_fallbacks = 0;
    QList<QString> allowed_providers;

    // A std::optional compares equal when both are empty or both hold equal values, so a missing
    // cap never equals a cap of 0.
    bool operator==(const RouterPolicy &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("strategy", &RouterPolicy::strategy),
                               wire::field("max_cost_per_request", &RouterPolicy::max_cost_per_request),
                               wire::field("fallback_enabled", &RouterPolicy::fallback_enabled),
                               wire::field("max_fallbacks", &RouterPolicy::max_fallbacks),
                               wire::field("allowed_providers", &RouterPolicy::allowed_providers));
    }
};

/// A percentile is absent when the relay has no value for it.
struct ModelPerformancePercentiles {
    // Each percentile may be present or absent independently, so p50 can be set while p99 is not.
    // A held 0.0 is a real value and differs from absent.
    std::optional<double> p50;
    std::optional<double> p75;
    std::optional<double> p90;
    std::optional<double> p99;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("p50", &ModelPerformancePercentiles::p50),
                               wire::field("p75", &ModelPerformancePercentiles::p75),
                               wire::field("p90", &ModelPerformancePercentiles::p90),
                               wire::field("p99", &ModelPerformancePercentiles::p99));
    }
};

struct ModelPerformance {
    qint64 sample_count = 0;
    qint64 window_seconds = 0;
    // The same percentile record serves both measures. The unit comes from the member name, not
    // from the type.
    ModelPerformancePercentiles latency_ms;
    ModelPerformancePercentiles throughput_tps;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("sample_count", &ModelPerformance::sample_count),
                               wire::field("window_seconds", &ModelPerformance::window_seconds),
                               wire::field("latency_ms", &ModelPerformance::latency_ms),
                               wire::field("throughput_tps", &ModelPerformance::throughput_tps));
    }
};

struct ToolCallQuality {
    qint64 sample_count = 0;
    qint64 valid_count = 0;
    qint64 invalid_count = 0;
    // Optional, unlike the counts beside it, so absent must not be read as a rate of 0.
    std::optional<double> valid_rate;
    double routing_score = 0;
    // QMap keeps its keys sorted, so iteration follows key order, not the order the relay sent
    // them in.
    QMap<QString, qint64> error_categories;
    qint64 window_seconds = 0;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("sample_count", &ToolCallQuality::sample_count),
                               wire::field("valid_count", &ToolCallQuality::valid_count),
                               wire::field("invalid_count", &ToolCallQuality::invalid_count),
                               wire::field("valid_rate", &ToolCallQuality::valid_rate),
                               wire::field("routing_score", &ToolCallQuality::routing_score),
                               wire::field("error_categories", &ToolCallQuality::error_categories),
                               wire::field("window_seconds", &ToolCallQuality::window_seconds));
    }
};

/// The adapter of one API lane.
struct RouterAdapter {
    QString model_id;
    QString routing_model;
    QString service_tier;
    QString endpoint_slug;
    QString protocol_name;   // travels as "protocol"
    QString data_policy;     // "standard" or "zdr"
    QList<QString> supported_parameters;
    bool ready = false;

    // Returns model_id, so an adapter's identity is the lane it serves, the same text as that
    // lane's RouterModel::id.
    QString id() const { return model_id; }
    bool operator==(const RouterAdapter &) const = default;

    // protocol_name is the one member of this record whose wire key differs from its name.
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("model_id", &RouterAdapter::model_id),
                               wire::field("routing_model", &RouterAdapter::routing_model),
                               wire::field("service_tier", &RouterAdapter::service_tier),
                               wire::field("endpoint_slug", &RouterAdapter::endpoint_slug),
                               wire::field("protocol", &RouterAdapter::protocol_name),
                               wire::field("data_policy", &RouterAdapter::data_policy),
                               wire::field("supported_parameters", &RouterAdapter::supported_parameters),
                               wire::field("ready", &RouterAdapter::ready));
    }
};

// No operator== here, unlike RouterModel and RouterPolicy, so two catalogs can't be compared
// directly.
struct RouterCatalog {
    QList<RouterModel> models;
    RouterPolicy policy;
    QMap<QString, double> provider_health;                   // by provider name, 1 = fully healthy
    QMap<QString, ModelPerformance> model_performance;       // by lane id
    QMap<QString, ToolCallQuality> tool_call_quality;        // by lane id
    // Adapters sit in their own list rather than inside each RouterModel. Their id() gives the
    // lane id used to match them to models.
    QList<RouterAdapter> adapters;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("models", &RouterCatalog::models),
                               wire::field("policy", &RouterCatalog::policy),
                               wire::field("provider_health", &RouterCatalog::provider_health),
                               wire::field("model_performance", &RouterCatalog::model_performance),
                               wire::field("tool_call_quality", &RouterCatalog::tool_call_quality),
                               wire::field("adapters", &RouterCatalog::adapters));
    }
};

/// One lane considered by a routing decision.
struct RouteCandidate {
    // A full copy of the lane rather than an id, so the decision keeps the lane's fields as they
    // were when it was scored.
    RouterModel model;
    double score = 0;
    // An estimate for this one request in dollars, unlike the per-million prices inside model.
    double estimated_cost_usd = 0;
    QList<QString> reasons;

    QString id() const { return model.id; }

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("model", &RouteCandidate::model),
                               wire::field("score", &RouteCandidate::score),
                               wire::field("estimated_cost_usd", &RouteCandidate::estimated_cost_usd),
                               wire::field("reasons", &RouteCandidate::reasons));
    }
};

struct RouteRejection {
    // Only the id travels, so the lane's details have to be looked up in the catalog.
    QString model_id;
    QString reason;

    QString id() const { return model_id; }

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("model_id", &RouteRejection::model_id),
                               wire::field("reason", &RouteRejection::reason));
    }
};

struct RouteDecision {
    QString id;
    QString created_at;
    QString task;
    QList<QString> required_capabilities;
    // A plain value, not an optional, so every decision has a primary; a default-built one has an
    // empty model id and a score of 0.
    RouteCandidate primary;
    QList<RouteCandidate> fallbacks;
    QList<RouteRejection> rejected;
    QString routed_because;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &RouteDecision::id),
                               wire::field("created_at", &RouteDecision::created_at),
                               wire::field("task", &RouteDecision::task),
                               wire::field("required_capabilities", &RouteDecision::required_capabilities),
                               wire::field("primary", &RouteDecision::primary),
                               wire::field("fallbacks", &RouteDecision::fallbacks),
                               wire::field("rejected", &RouteDecision::rejected),
                               wire::field("routed_because", &RouteDecision::routed_because));
    }
};

struct ProviderSortPreview {
    QString by;          // "price", "latency" or "throughput"
    QString partition;   // "model" or "none"

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("by", &ProviderSortPreview::by),
                               wire::field("partition", &ProviderSortPreview::partition));
    }
};

/// Provider preferences of a preview; with nothing set it is written as an empty object.
struct ProviderRoutingPreview {
    // The whole sort block is optional: when it is present, both of its text fields are sent.
    std::optional<ProviderSortPreview> sort;
    std::optional<double> preferred_max_latency;      // seconds, median
    std::optional<double> preferred_min_throughput;   // tokens per second, median

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("sort", &ProviderRoutingPreview::sort),
                               wire::field("preferred_max_latency", &ProviderRoutingPreview::preferred_max_latency),
                               wire::field("preferred_min_throughput",
                                           &ProviderRoutingPreview::preferred_min_throughput));
    }
};

struct RoutePreviewToolProperty {
    // A property carries only its type, here always "string" for the sample tool.
    QString type;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("type", &RoutePreviewToolProperty::type));
    }
};

/// A JSON Schema object; "additionalProperties" is the one mixed-case key of the relay API.
struct RoutePreviewToolSchema {
    QString type;
    QMap<QString, RoutePreviewToolProperty> properties;
    QList<QString> required;
    // Defaults to false, so a schema built without setting it does not allow extra properties.
    bool additionalProperties = false;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("type", &RoutePreviewToolSchema::type),
                               wire::field("properties", &RoutePreviewToolSchema::properties),
                               wire::field("required", &RoutePreviewToolSchema::required),
                               wire::field("additionalProperties", &RoutePreviewToolSchema::additionalProperties));
    }
};

struct RoutePreviewToolFunction {
    QString name;
    RoutePreviewToolSchema parameters;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("name", &RoutePreviewToolFunction::name),
                               wire::field("parameters", &RoutePreviewToolFunction::parameters));
    }
};

/// A tool offered by a described request, in the function-tool shape of chat completion APIs.
struct RoutePreviewTool {
    QString type;
    RoutePreviewToolFunction function;

    /// The one tool the system describes: "project_action" taking a required text "action".
    /// Built on first use (thread-safe) and read-only afterwards.
    static const RoutePreviewTool &sample()
    {
        static const RoutePreviewTool tool = [] {
            RoutePreviewTool t;
            t.type = QStringLiteral("function");
            t.function.name = QStringLiteral("project_action");
            t.function.parameters.type = QStringLiteral("object");
            // Inserted under the key "action", which must match the name listed in required below.
            t.function.parameters.properties.insert(QStringLiteral("action"),
                                                    RoutePreviewToolProperty{QStringLiteral("string")});
            t.function.parameters.required = {QStringLiteral("action")};
            // Same as the default; set explicitly so the sample states that no extra arguments are
            // allowed.
            t.function.parameters.additionalProperties = false;
            return t;
        }();
        // Returns a reference to the single static instance; putting it into a tools list stores a
        // copy.
        return tool;
    }

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("type", &RoutePreviewTool::type),
                               wire::field("function", &RoutePreviewTool::function));
    }
};

/// Describes a request for the router to place; only ever written.
struct RoutePreviewInput {
    QString task;
    qint64 input_tokens = 0;
    qint64 estimated_output_tokens = 0;
    // In milliseconds, whereas the provider preferences use seconds: a two-second budget is 2000
    // here but 2.0 in preferred_max_latency.
    std::optional<qint64> latency_budget_ms;
    std::optional<double> max_cost_usd;
    QString channel;   // "cli", "api" or "any"
    std::optional<ProviderRoutingPreview> provider;
    // An optional list, so leaving it out differs from sending an empty list; the usual content is
    // a list holding RoutePreviewTool::sample().
    std::optional<QList<RoutePreviewTool>> tools;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("task", &RoutePreviewInput::task),
                               wire::field("input_tokens", &RoutePreviewInput::input_tokens),
                               wire::field("estimated_output_tokens", &RoutePreviewInput::estimated_output_tokens),
                               wire::field("latency_budget_ms", &RoutePreviewInput::latency_budget_ms),
                               wire::field("max_cost_usd", &RoutePreviewInput::max_cost_usd),
                               wire::field("channel", &RoutePreviewInput::channel),
                               wire::field("provider", &RoutePreviewInput::provider),
                               wire::field("tools", &RoutePreviewInput::tools));
    }
};
