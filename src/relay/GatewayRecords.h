/*
 * Gateway records: the body and result of a completion, the result of a provider probe, and
 * gateway API keys as listed, as created and as asked for. Results are read through wireFields,
 * while GatewayCompletionInput is only written. Moments in a listed key use EpochSeconds, whose
 * optional codec turns out-of-range numbers into no moment. GatewayAPIKeyCreated extends the
 * listed key by appending the secret to its fields, and GatewayAPIKeyInput declares no wireFields
 * at all.
 */
#pragma once

// Gateway completion, provider probe and gateway API key records.

#include "relay/RouterUsageRecords.h"
#include "relay/WireCodec.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace wire {

/// A moment the relay gives as seconds since 1970-01-01 UTC; it reads and converts as a double.
struct EpochSeconds {
    // A distinct type, so the codec below can be specialised for moments without changing how
    // other doubles are read.
    double value = 0;
    // The constructor and the conversion are both implicit, so an EpochSeconds and a double turn
    // into each other without casts; the default is 0, the epoch itself.
    EpochSeconds(double seconds = 0) : value(seconds) {}
    operator double() const { return value; }
};

/// An optional moment is read only within the years 1970 to 9999: a number outside that range (a
/// relay's 1e20, say) is read as no moment, so it can never turn into a nonsense date.
template<>
struct Codec<std::optional<EpochSeconds>> {
    static constexpr double latest = 253402300799.0;   // 9999-12-31T23:59:59Z
    static std::optional<EpochSeconds> read(const QJsonValue &v, const QString &path)
    {
        // Null and an absent key both mean no moment, before any number is read.
        if (v.isNull() || v.isUndefined())
            return std::nullopt;
        const double seconds = Codec<double>::read(v, path);
        // Written as a negation so that NaN, which fails every comparison, is also rejected: -1
        // and 1e20 give no moment, while 0 and 253402300799 are kept.
        if (!(seconds >= 0 && seconds <= latest))
            return std::nullopt;
        return EpochSeconds(seconds);
    }
    static QJsonValue write(const std::optional<EpochSeconds> &v, const QString &path)
    {
        // No moment writes an explicit JSON null; a present value is written as it is, with no
        // range check.
        return v ? Codec<double>::write(v->value, path) : QJsonValue(QJsonValue::Null);
    }
};

} // namespace wire

/// Body of a completion request; only ever written.
struct GatewayCompletionInput {
    QString task;
    QString input;
    // instructions, project_id, model and preset are optional, unlike task and input.
    std::optional<QString> instructions;
    std::optional<QString> project_id;
    std::optional<QString> model;   // a model id, or "auto" to let the router choose
    std::optional<QString> preset;
    qint64 max_output_tokens = 0;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("task", &GatewayCompletionInput::task),
                               wire::field("input", &GatewayCompletionInput::input),
                               wire::field("instructions", &GatewayCompletionInput::instructions),
                               wire::field("project_id", &GatewayCompletionInput::project_id),
                               wire::field("model", &GatewayCompletionInput::model),
                               wire::field("preset", &GatewayCompletionInput::preset),
                               wire::field("max_output_tokens", &GatewayCompletionInput::max_output_tokens));
    }
};

struct GatewayCompletionUsage {
    qint64 input_tokens = 0;
    qint64 output_tokens = 0;
    // cost_usd is a double, the token counts whole numbers.
    double cost_usd = 0;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("input_tokens", &GatewayCompletionUsage::input_tokens),
                               wire::field("output_tokens", &GatewayCompletionUsage::output_tokens),
                               wire::field("cost_usd", &GatewayCompletionUsage::cost_usd));
    }
};

struct GatewayCompletion {
    QString id;
    QString output;
    QString model;
    QString provider;
    QString upstream_model;
    std::optional<QString> finish_reason;
    GatewayCompletionUsage usage;
    qint64 latency_ms = 0;
    // fell_back is a flag beside attempts, which lists ProviderAttempt records from
    // RouterUsageRecords.h.
    bool fell_back = false;
    QList<ProviderAttempt> attempts;
    QString route_decision_id;
    QString routed_because;
    // finish_reason and request_id are the only optional fields of a completion.
    std::optional<QString> request_id;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &GatewayCompletion::id),
                               wire::field("output", &GatewayCompletion::output),
                               wire::field("model", &GatewayCompletion::model),
                               wire::field("provider", &GatewayCompletion::provider),
                               wire::field("upstream_model", &GatewayCompletion::upstream_model),
                               wire::field("finish_reason", &GatewayCompletion::finish_reason),
                               wire::field("usage", &GatewayCompletion::usage),
                               wire::field("latency_ms", &GatewayCompletion::latency_ms),
                               wire::field("fell_back", &GatewayCompletion::fell_back),
                               wire::field("attempts", &GatewayCompletion::attempts),
                               wire::field("route_decision_id", &GatewayCompletion::route_decision_id),
                               wire::field("routed_because", &GatewayCompletion::routed_because),
                               wire::field("request_id", &GatewayCompletion::request_id));
    }
};

struct ProviderProbeResult {
    // ok starts false, as every other flag in these records does.
    bool ok = false;
    QString generation_id;
    QString model;
    QString provider;
    qint64 latency_ms = 0;
    double cost_usd = 0;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("ok", &ProviderProbeResult::ok),
                               wire::field("generation_id", &ProviderProbeResult::generation_id),
                               wire::field("model", &ProviderProbeResult::model),
                               wire::field("provider", &ProviderProbeResult::provider),
                               wire::field("latency_ms", &ProviderProbeResult::latency_ms),
                               wire::field("cost_usd", &ProviderProbeResult::cost_usd));
    }
};

/// One content filter of a gateway key; the relay applies the pattern.
struct GatewayContentFilter {
    QString name;
    QString pattern;
    QString action;   // "block" or "redact"

    // Filters compare member by member, which lets the key records holding them use a defaulted
    // comparison too.
    bool operator==(const GatewayContentFilter &) const = default;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("name", &GatewayContentFilter::name),
                               wire::field("pattern", &GatewayContentFilter::pattern),
                               wire::field("action", &GatewayContentFilter::action));
    }
};

struct GatewayGuardrailEventCounts {
    // The two counters are named like the two filter actions, block and redact.
    qint64 block = 0;
    qint64 redact = 0;

    bool operator==(const GatewayGuardrailEventCounts &) const = default;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("block", &GatewayGuardrailEventCounts::block),
                               wire::field("redact", &GatewayGuardrailEventCounts::redact));
    }
};

/// A gateway API key as listed; the secret itself is never listed.
struct GatewayAPIKey {
    QString id;
    QString name;
    QString prefix;
    // limit_usd, remaining_usd and the two per-minute rates are optional, while spent_usd and
    // lifetime_spent_usd always hold a number.
    std::optional<double> limit_usd;
    QString reset_interval;
    std::optional<qint64> requests_per_minute;
    std::optional<qint64> tokens_per_minute;
    double spent_usd = 0;
    double lifetime_spent_usd = 0;
    std::optional<double> remaining_usd;
    // allowed_models and allowed_providers keep the relay's order as lists of texts.
    QList<QString> allowed_models;
    QList<QString> allowed_providers;
    QList<GatewayContentFilter> content_filters;
    GatewayGuardrailEventCounts guardrail_events;
    // One flag per group, matching the five group names GatewayAPIKeyInput::enforceZDRGroups can
    // hold.
    bool enforce_zdr_anthropic = false;
    bool enforce_zdr_openai = false;
    bool enforce_zdr_google = false;
    bool enforce_zdr_xai = false;
    bool enforce_zdr_other = false;
    // created_at stays as text, while expires_at and last_used_at go through the range-checked
    // EpochSeconds codec.
    QString created_at;
    // An expiry outside 1970 to 9999 reads as no expiry moment at all, the same as a null.
    std::optional<wire::EpochSeconds> expires_at;
    std::optional<wire::EpochSeconds> last_used_at;   // seconds since 1970-01-01 UTC, range-checked
    QString status;

    // The defaulted comparison needs every member, GatewayContentFilter and
    // GatewayGuardrailEventCounts included, to be comparable.
    bool operator==(const GatewayAPIKey &) const = default;

    static constexpr auto wireFields()
    {
        // All twenty-three members are listed, each under its own name.
        return std::make_tuple(wire::field("id", &GatewayAPIKey::id),
                               wire::field("name", &GatewayAPIKey::name),
                               wire::field("prefix", &GatewayAPIKey::prefix),
                               wire::field("limit_usd", &GatewayAPIKey::limit_usd),
                               wire::field("reset_interval", &GatewayAPIKey::reset_interval),
                               wire::field("requests_per_minute", &GatewayAPIKey::requests_per_minute),
                               wire::field("tokens_per_minute", &GatewayAPIKey::tokens_per_minute),
                               wire::field("spent_usd", &GatewayAPIKey::spent_usd),
                               wire::field("lifetime_spent_usd", &GatewayAPIKey::lifetime_spent_usd),
                               wire::field("remaining_usd", &GatewayAPIKey::remaining_usd),
                               wire::field("allowed_models", &GatewayAPIKey::allowed_models),
                               wire::field("allowed_providers", &GatewayAPIKey::allowed_providers),
                               wire::field("content_filters", &GatewayAPIKey::content_filters),
                               wire::field("guardrail_events", &GatewayAPIKey::guardrail_events),
                               wire::field("enforce_zdr_anthropic", &GatewayAPIKey::enforce_zdr_anthropic),
                               wire::field("enforce_zdr_openai", &GatewayAPIKey::enforce_zdr_openai),
                               wire::field("enforce_zdr_google", &GatewayAPIKey::enforce_zdr_google),
                               wire::field("enforce_zdr_xai", &GatewayAPIKey::enforce_zdr_xai),
                               wire::field("enforce_zdr_other", &GatewayAPIKey::enforce_zdr_other),
                               wire::field("created_at", &GatewayAPIKey::created_at),
                               wire::field("expires_at", &GatewayAPIKey::expires_at),
                               wire::field("last_used_at", &GatewayAPIKey::last_used_at),
                               wire::field("status", &GatewayAPIKey::status));
    }
};

/// The answer to a key creation: the listed fields plus the complete secret `key`, which the
/// relay hands out only here.
struct GatewayAPIKeyCreated : GatewayAPIKey {
    // key is the only member added to the listed fields.
    QString key;

    static constexpr auto wireFields()
    {
        // tuple_cat puts the twenty-three listed fields first and key last, so a field added to
        // GatewayAPIKey::wireFields is read here too.
        return std::tuple_cat(GatewayAPIKey::wireFields(),
                              std::make_tuple(wire::field("key", &GatewayAPIKeyCreated::key)));
    }
};

/// What a new gateway key is created with; only ever written (as the relay's create body).
struct GatewayAPIKeyInput {
    // Unlike the other records, the members use camelCase and no wireFields is declared here.
    QString name;
    // The limit and the two per-minute rates are optional, as on the listed key.
    std::optional<double> limitUSD;
    QString resetInterval;
    std::optional<qint64> requestsPerMinute;
    std::optional<qint64> tokensPerMinute;
    QList<QString> allowedModels;
    // allowedModels and allowedProviders are ordered lists, whereas enforceZDRGroups below is a
    // set, holding each group at most once and in no order.
    QList<QString> allowedProviders;
    /// Zero data retention is enforced exactly for the groups held here: "anthropic", "openai",
    /// "google", "xai" or "other".
    QSet<QString> enforceZDRGroups;
    QList<GatewayContentFilter> contentFilters;
    // expiresInDays is an optional count of days, where the listed key gives expires_at as a
    // moment.
    std::optional<qint64> expiresInDays;
};
