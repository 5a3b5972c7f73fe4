/*
 * Sends gateway completions, provider probes and API key list, create and revoke requests to the
 * relay. Two private bodies shape the outgoing JSON: a probe carries only the model id, and key
 * creation copies the caller's input field by field into snake_case names. Key creation also turns
 * the set of ZDR group names into one boolean per group. Completions and the key list accept a
 * stop token, and revocation ignores the answer.
 */
#include "relay/RelayClient.h"

#include "relay/OffThreadDecode.h"

namespace {

struct ProbeBody {
    QString model_id;
    static constexpr auto wireFields() { return std::make_tuple(wire::field("model_id", &ProbeBody::model_id)); }
};

// Each member has one wire field, in the order wireFields lists them. The five enforce_zdr flags
// default to false, so a group missing from the input goes out as false.
struct CreateKeyBody {
    QString name;
    std::optional<double> limit_usd;
    QString reset_interval;
    std::optional<qint64> requests_per_minute;
    std::optional<qint64> tokens_per_minute;
    QList<QString> allowed_models;
    QList<QString> allowed_providers;
    QList<GatewayContentFilter> content_filters;
    bool enforce_zdr_anthropic = false;
    bool enforce_zdr_openai = false;
    bool enforce_zdr_google = false;
    bool enforce_zdr_xai = false;
    bool enforce_zdr_other = false;
    std::optional<qint64> expires_in_days;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("name", &CreateKeyBody::name),
                               wire::field("limit_usd", &CreateKeyBody::limit_usd),
                               wire::field("reset_interval", &CreateKeyBody::reset_interval),
                               wire::field("requests_per_minute", &CreateKeyBody::requests_per_minute),
                               wire::field("tokens_per_minute", &CreateKeyBody::tokens_per_minute),
                               wire::field("allowed_models", &CreateKeyBody::allowed_models),
                               wire::field("allowed_providers", &CreateKeyBody::allowed_providers),
                               wire::field("content_filters", &CreateKeyBody::content_filters),
                               wire::field("enforce_zdr_anthropic", &CreateKeyBody::enforce_zdr_anthropic),
                               wire::field("enforce_zdr_openai", &CreateKeyBody::enforce_zdr_openai),
                               wire::field("enforce_zdr_google", &CreateKeyBody::enforce_zdr_google),
                               wire::field("enforce_zdr_xai", &CreateKeyBody::enforce_zdr_xai),
                               wire::field("enforce_zdr_other", &CreateKeyBody::enforce_zdr_other),
                               wire::field("expires_in_days", &CreateKeyBody::expires_in_days));
    }
};

} // namespace

QCoro::Task<GatewayCompletion> RelayClient::complete(GatewayCompletionInput input, std::stop_token stop) const
{
    // The caller's stop token is handed on together with the moved input. This call and the key
    // list are the only calls here that take one.
    return callRaw<GatewayCompletion>(QStringLiteral("v1/complete"), "POST", std::move(input), true, std::move(stop));
}

QCoro::Task<ProviderProbeResult> RelayClient::probeProvider(QString modelId) const
{
    return callRaw<ProviderProbeResult>(QStringLiteral("v1/router/probe"), "POST", ProbeBody{std::move(modelId)});
}

QCoro::Task<QList<GatewayAPIKey>> RelayClient::gatewayAPIKeys(std::stop_token stop) const
{
    return sendOffThread<QList<GatewayAPIKey>>(request(QStringLiteral("v1/router/api-keys"), "GET", true), std::move(stop));
}

QCoro::Task<GatewayAPIKeyCreated> RelayClient::createGatewayAPIKey(GatewayAPIKeyInput input) const
{
    CreateKeyBody body;
    body.name = std::move(input.name);
    // Optional limits that the input leaves unset stay std::nullopt in the body rather than
    // turning into zero.
    body.limit_usd = input.limitUSD;
    body.reset_interval = std::move(input.resetInterval);
    body.requests_per_minute = input.requestsPerMinute;
    body.tokens_per_minute = input.tokensPerMinute;
    body.allowed_models = std::move(input.allowedModels);
    body.allowed_providers = std::move(input.allowedProviders);
    body.content_filters = std::move(input.contentFilters);
    // Only these five exact lowercase names are tested. For example, {"openai", "mistral"} sets
    // only enforce_zdr_openai, and "mistral" does not set enforce_zdr_other.
    const QSet<QString> &zdr = input.enforceZDRGroups;
    body.enforce_zdr_anthropic = zdr.contains(QStringLiteral("anthropic"));
    body.enforce_zdr_openai = zdr.contains(QStringLiteral("openai"));
    body.enforce_zdr_google = zdr.contains(QStringLiteral("google"));
    body.enforce_zdr_xai = zdr.contains(QStringLiteral("xai"));
    body.enforce_zdr_other = zdr.contains(QStringLiteral("other"));
    body.expires_in_days = input.expiresInDays;
    return callRaw<GatewayAPIKeyCreated>(QStringLiteral("v1/router/api-keys"), "POST", std::move(body));
}

QCoro::Task<void> RelayClient::revokeGatewayAPIKey(QString id) const
{
    // This sends DELETE v1/router/api-keys/<id>, and the relay's answer is not decoded.
    return sendIgnoringAnswer(QStringLiteral("v1/router/api-keys/") + id, "DELETE", std::nullopt);
}
