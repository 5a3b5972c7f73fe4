#pragma once

// One provider model lane: an executable model endpoint the local relay may route to. Credentials
// are never part of a lane; they live in the keychain under the lane's credential variable name.

#include "relay/WireCodec.h"

#include <QList>
#include <QString>

#include <array>
#include <optional>
#include <utility>

/// The upstream wire protocols, in the order they are offered.
enum class GatewayProtocol { openAIResponses, openAIChat, anthropicMessages };

template<>
struct wire::EnumTexts<GatewayProtocol> {
    static constexpr std::array<std::pair<GatewayProtocol, const char *>, 3> texts{{
        {GatewayProtocol::openAIResponses, "openai_responses"},
        {GatewayProtocol::openAIChat, "openai_chat"},
        {GatewayProtocol::anthropicMessages, "anthropic_messages"},
    }};
};

/// Every protocol, in the order above.
inline constexpr std::array<GatewayProtocol, 3> allGatewayProtocols{
    GatewayProtocol::openAIResponses, GatewayProtocol::openAIChat, GatewayProtocol::anthropicMessages};

/// The raw value, which is also what screens show.
inline QString gatewayProtocolText(GatewayProtocol protocol)
{
    return wire::enumText(protocol);
}

struct ProviderProfile {
    QString id;
    std::optional<QString> routing_model;   // absent: the lane id stands in
    std::optional<QString> service_tier;    // absent: "default"
    QString provider;
    QString display_name;
    QList<QString> capabilities;
    qint64 context_window = 0;
    qint64 latency_ms = 0;
    double input_cost_per_million = 0;
    double output_cost_per_million = 0;
    qint64 quality = 0;
    GatewayProtocol protocol_name = GatewayProtocol::openAIResponses;
    QString endpoint;
    QString api_key_env;
    QString upstream_model;
    QString data_policy;
    QList<QString> supported_parameters;
    bool available = true;

    bool operator==(const ProviderProfile &) const = default;

    /// The client model: `routing_model`, or the lane id when it is absent.
    QString clientModel() const { return routing_model.value_or(id); }
    QString tier() const { return service_tier.value_or(QStringLiteral("default")); }

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &ProviderProfile::id),
                               wire::field("routing_model", &ProviderProfile::routing_model),
                               wire::field("service_tier", &ProviderProfile::service_tier),
                               wire::field("provider", &ProviderProfile::provider),
                               wire::field("display_name", &ProviderProfile::display_name),
                               wire::field("capabilities", &ProviderProfile::capabilities),
                               wire::field("context_window", &ProviderProfile::context_window),
                               wire::field("latency_ms", &ProviderProfile::latency_ms),
                               wire::field("input_cost_per_million", &ProviderProfile::input_cost_per_million),
                               wire::field("output_cost_per_million", &ProviderProfile::output_cost_per_million),
                               wire::field("quality", &ProviderProfile::quality),
                               wire::field("protocol", &ProviderProfile::protocol_name),
                               wire::field("endpoint", &ProviderProfile::endpoint),
                               wire::field("api_key_env", &ProviderProfile::api_key_env),
                               wire::field("upstream_model", &ProviderProfile::upstream_model),
                               wire::field("data_policy", &ProviderProfile::data_policy),
                               wire::field("supported_parameters", &ProviderProfile::supported_parameters),
                               wire::field("available", &ProviderProfile::available));
    }
};

/// Every inventory failure the program detects itself; its description is the message.
class ProviderValidationError : public std::runtime_error {
public:
    explicit ProviderValidationError(const QString &message)
        : std::runtime_error(message.toStdString())
        , m_message(message)
    {}

    QString message() const { return m_message; }

private:
    QString m_message;
};
