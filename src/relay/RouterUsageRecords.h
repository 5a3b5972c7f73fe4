/*
 * Records for what the router has done and may spend: usage totals broken down by lane and by day,
 * hard spend budgets, and the generation ledger with the provider attempts behind each request. As
 * in the catalog records, each struct names its wire keys in wireFields(), and here every key
 * equals its member name. Several records lack a single id member, so their id() builds a text key
 * from their own fields for use in lists. Every count, rate and sum is stored as the relay sends
 * it; nothing here computes one from another.
 */
#pragma once

// Router usage totals, hard spend budgets and the generation ledger.

#include "relay/WireCodec.h"

#include <QList>
#include <QString>

#include <optional>

/// One lane's share of the usage.
struct RouterModelUsage {
    QString model_id;
    QString provider;
    QString service_tier;
    qint64 requests = 0;
    double spend = 0;
    double average_latency_ms = 0;

    /// Identity in lists: "model_id:provider:service_tier".
    QString id() const { return model_id + QLatin1Char(':') + provider + QLatin1Char(':') + service_tier; }

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("model_id", &RouterModelUsage::model_id),
                               wire::field("provider", &RouterModelUsage::provider),
                               wire::field("service_tier", &RouterModelUsage::service_tier),
                               wire::field("requests", &RouterModelUsage::requests),
                               wire::field("spend", &RouterModelUsage::spend),
                               wire::field("average_latency_ms", &RouterModelUsage::average_latency_ms));
    }
};

/// One day's usage.
struct RouterDailyUsage {
    QString day;   // as the relay sends it
    qint64 requests = 0;
    double spend = 0;

    // The day text alone is the identity, so two entries for the same day share an id.
    QString id() const { return day; }

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("day", &RouterDailyUsage::day),
                               wire::field("requests", &RouterDailyUsage::requests),
                               wire::field("spend", &RouterDailyUsage::spend));
    }
};

struct RouterUsage {
    qint64 requests = 0;
    qint64 succeeded = 0;
    qint64 failed = 0;
    double spend_usd = 0;
    qint64 input_tokens = 0;
    qint64 output_tokens = 0;
    qint64 fallbacks = 0;
    // Stored as received, not derived here from fallbacks and requests; the same holds for
    // cache_hit_rate.
    double fallback_rate = 0;
    qint64 cache_hits = 0;
    double cache_hit_rate = 0;
    qint64 insured_requests = 0;
    QList<RouterModelUsage> by_model;
    QList<RouterDailyUsage> daily;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("requests", &RouterUsage::requests),
                               wire::field("succeeded", &RouterUsage::succeeded),
                               wire::field("failed", &RouterUsage::failed),
                               wire::field("spend_usd", &RouterUsage::spend_usd),
                               wire::field("input_tokens", &RouterUsage::input_tokens),
                               wire::field("output_tokens", &RouterUsage::output_tokens),
                               wire::field("fallbacks", &RouterUsage::fallbacks),
                               wire::field("fallback_rate", &RouterUsage::fallback_rate),
                               wire::field("cache_hits", &RouterUsage::cache_hits),
                               wire::field("cache_hit_rate", &RouterUsage::cache_hit_rate),
                               wire::field("insured_requests", &RouterUsage::insured_requests),
                               wire::field("by_model", &RouterUsage::by_model),
                               wire::field("daily", &RouterUsage::daily));
    }
};

/// One hard spend budget, account-wide (no project) or for one project.
struct RouterBudget {
    std::optional<QString> project_id;
    QString period;
    double limit_usd = 0;
    double spent_usd = 0;
    // remaining_usd and utilization come from the relay alongside limit_usd and spent_usd, rather
    // than being computed from them here.
    double remaining_usd = 0;
    double utilization = 0;
    QString updated_at;

    /// Identity in lists: the project id, or "account" without one, then ":" and the period.
    QString id() const { return project_id.value_or(QStringLiteral("account")) + QLatin1Char(':') + period; }

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("project_id", &RouterBudget::project_id),
                               wire::field("period", &RouterBudget::period),
                               wire::field("limit_usd", &RouterBudget::limit_usd),
                               wire::field("spent_usd", &RouterBudget::spent_usd),
                               wire::field("remaining_usd", &RouterBudget::remaining_usd),
                               wire::field("utilization", &RouterBudget::utilization),
                               wire::field("updated_at", &RouterBudget::updated_at));
    }
};

/// One attempt at an upstream provider within a gateway request.
struct ProviderAttempt {
    QString provider;
    QString model_id;
    QString status;
    // Optional, like upstream_id, so a successful attempt can leave both out.
    std::optional<QString> error_code;
    qint64 latency_ms = 0;
    std::optional<QString> upstream_id;

    /// Identity in lists: "model_id:status:latency_ms".
    QString id() const
    {
        // For example, model "m1", status "ok" and 1200 ms give "m1:ok:1200". Provider, error_code
        // and upstream_id take no part in the identity.
        return model_id + QLatin1Char(':') + status + QLatin1Char(':') + QString::number(latency_ms);
    }

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("provider", &ProviderAttempt::provider),
                               wire::field("model_id", &ProviderAttempt::model_id),
                               wire::field("status", &ProviderAttempt::status),
                               wire::field("error_code", &ProviderAttempt::error_code),
                               wire::field("latency_ms", &ProviderAttempt::latency_ms),
                               wire::field("upstream_id", &ProviderAttempt::upstream_id));
    }
};

/// One entry of the generation ledger (no prompt, no output).
struct RouterGeneration {
    // A plain member here, unlike the records above, which build their identity in an id() method.
    QString id;
    std::optional<QString> project_id;
    QString route_decision_id;
    QString task;
    // model_id and provider are optional, while service_tier is always text, possibly empty.
    std::optional<QString> model_id;
    std::optional<QString> provider;
    QString status;
    qint64 input_tokens = 0;
    qint64 output_tokens = 0;
    double cost_usd = 0;
    qint64 latency_ms = 0;
    bool fell_back = false;
    bool cache_hit = false;
    bool zero_completion_insured = false;
    QString service_tier;
    // The whole attempt list travels inside the entry, each attempt with its own provider and
    // model.
    QList<ProviderAttempt> attempts;
    std::optional<QString> error_code;
    QString request_id;
    // Kept as text exactly as the relay sends it; it is not parsed here.
    QString created_at;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &RouterGeneration::id),
                               wire::field("project_id", &RouterGeneration::project_id),
                               wire::field("route_decision_id", &RouterGeneration::route_decision_id),
                               wire::field("task", &RouterGeneration::task),
                               wire::field("model_id", &RouterGeneration::model_id),
                               wire::field("provider", &RouterGeneration::provider),
                               wire::field("status", &RouterGeneration::status),
                               wire::field("input_tokens", &RouterGeneration::input_tokens),
                               wire::field("output_tokens", &RouterGeneration::output_tokens),
                               wire::field("cost_usd", &RouterGeneration::cost_usd),
                               wire::field("latency_ms", &RouterGeneration::latency_ms),
                               wire::field("fell_back", &RouterGeneration::fell_back),
                               wire::field("cache_hit", &RouterGeneration::cache_hit),
                               wire::field("zero_completion_insured", &RouterGeneration::zero_completion_insured),
                               wire::field("service_tier", &RouterGeneration::service_tier),
                               wire::field("attempts", &RouterGeneration::attempts),
                               wire::field("error_code", &RouterGeneration::error_code),
                               wire::field("request_id", &RouterGeneration::request_id),
                               wire::field("created_at", &RouterGeneration::created_at));
    }
};
