#pragma once

// The stand-in relay with the offline demo lane and one lane whose upstream always fails (so
// every completion falls back), signed in, with generations made through v1/complete.

#include "support/Await.h"
#include "support/RelayStandIn.h"

#include "relay/RelayClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>

#include <memory>

namespace routing_test {

inline QProcessEnvironment routerEnvironment()
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("TESK_RELAY_DEMO_LANE"), QStringLiteral("1"));
    env.insert(QStringLiteral("TESK_RELAY_FAIL_LANES"), QStringLiteral("flaky"));
    env.insert(QStringLiteral("FLAKY_KEY"), QStringLiteral("k"));
    env.insert(QStringLiteral("ROUTER_MODELS_JSON"), QStringLiteral(
        R"([{"id": "flaky", "provider": "flakyco", "display_name": "Flaky", "capabilities": ["chat", "tools"],
            "context_window": 64000, "latency_ms": 200, "input_cost_per_million": 0.01,
            "output_cost_per_million": 0.02, "quality": 50, "protocol": "openai_chat",
            "endpoint": "https://api.flaky.example/v1", "api_key_env": "FLAKY_KEY", "upstream_model": "flaky-1",
            "data_policy": "standard", "supported_parameters": ["tools"], "available": true}])"));
    return env;
}

struct RouterRelay {
    RouterRelay()
        : standIn(RelayStandIn::Options{true, routerEnvironment(), {}, 0})
    {
        started = standIn.start();
        if (started) {
            token = standIn.localToken();
            client = std::make_shared<RelayClient>(standIn.baseUrl(), token);
        }
    }

    /// A JSON request to the relay; gives the decoded answer (an object, or {} when none).
    QJsonObject call(const QByteArray &method, const QString &path, const QByteArray &body = {}, int *status = nullptr)
    {
        const auto [code, answer] = standIn.request(method, path, body, token);
        if (status)
            *status = code;
        return QJsonDocument::fromJson(answer).object();
    }

    /// One completion through v1/complete (the cheap failing lane first, then the demo lane).
    GatewayCompletion complete(const QString &input)
    {
        GatewayCompletionInput body;
        body.task = QStringLiteral("reason");
        body.input = input;
        body.model = QStringLiteral("auto");
        body.max_output_tokens = 400;
        return testing_support::await(client->complete(body));
    }

    RelayStandIn standIn;
    bool started = false;
    QString token;
    RelayClientPtr client;
};

} // namespace routing_test
