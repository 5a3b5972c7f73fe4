#pragma once

// A scripted relay for the orchestrator: a catalog, a route preview, projects, context packs and
// presets as the test sets them, plus the run store's records, all answered from records written
// by the one codec. Every request is recorded.

#include "relay/PresetRecords.h"
#include "relay/ProjectRecords.h"
#include "relay/RouterCatalogRecords.h"
#include "relay/WireCodec.h"
#include "support/ScriptedHttpServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace agents_test {

inline RouterModel model(const QString &id, const QString &channel, bool available)
{
    RouterModel m;
    m.id = id;
    m.routing_model = id;
    m.service_tier = QStringLiteral("default");
    m.endpoint_slug = id;
    m.provider = QStringLiteral("provider-") + id;
    m.display_name = id;
    m.capabilities = {QStringLiteral("code")};
    m.quality = 80;
    m.channel = channel;
    m.available = available;
    return m;
}

inline InferencePreset preset(const QString &slug, qint64 version)
{
    InferencePreset p;
    p.id = QStringLiteral("pre_") + slug;
    p.name = slug;
    p.slug = slug;
    p.status = QStringLiteral("active");
    p.designated_version.version = version;
    p.versions = {p.designated_version};
    return p;
}

struct PresetList {
    QList<InferencePreset> data;
    static constexpr auto wireFields() { return std::make_tuple(wire::field("data", &PresetList::data)); }
};

class ScriptedRelay {
public:
    ScriptedRelay()
    {
        server.setHandler([this](const RecordedRequest &request) { return answer(request); });
    }

    QUrl baseUrl() const { return server.baseUrl(); }

    /// "METHOD /path" of every request the orchestrator made (the run store's records left out).
    QStringList orchestratorRequests() const
    {
        QStringList lines;
        for (const RecordedRequest &request : server.requests()) {
            if (request.target.startsWith("/v1/events") || request.target.startsWith("/v1/terminal")
                || request.target.startsWith("/v1/complete") || request.target.startsWith("/v1/router/health"))
                continue;
            lines << QString::fromUtf8(request.method + ' ' + request.target);
        }
        return lines;
    }

    /// The body of the first request to `target`, as an object.
    QJsonObject bodyOf(const QByteArray &target) const
    {
        for (const RecordedRequest &request : server.requests()) {
            if (request.target == target)
                return QJsonDocument::fromJson(request.body).object();
        }
        return {};
    }

    ScriptedResponse answer(const RecordedRequest &request)
    {
        const QByteArray target = request.target;
        if (target == failingTarget)
            return {failingStatus, R"({"error":{"message":"scripted failure"}})"};
        ScriptedResponse response;
        if (target == "/v1/router/catalog") {
            RouterCatalog catalog;
            catalog.models = models;
            response.body = wire::encode(catalog);
        } else if (target == "/v1/router/preview") {
            RouteDecision decision;
            decision.id = QStringLiteral("rd_1");
            decision.primary.model = model(primary, QStringLiteral("cli"), true);
            response.body = wire::encode(decision);
            response.delayMs = previewDelayMs;
        } else if (target == "/v1/projects") {
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            TeskProject project{QStringLiteral("prj_1"), body.value(QStringLiteral("name")).toString(),
                                body.value(QStringLiteral("root_path")).toString(), QString(), QString()};
            response.body = wire::encode(project);
        } else if (target == "/v1/projects/prj_1/context/pack") {
            ContextPack pack;
            pack.content = packContent;
            pack.character_count = packContent.size();
            response.body = wire::encode(pack);
        } else if (target == "/v1/presets") {
            response.body = wire::encode(PresetList{presets});
        } else if (target == "/v1/events") {
            response.body = R"({"accepted":true})";
        } else if (target == "/v1/terminal/sessions") {
            response.status = 201;
            response.body = R"({"id":"ts_1","started_at":"2026-01-01T00:00:00Z"})";
        } else if (target.startsWith("/v1/terminal/sessions/ts_1/events")) {
            response.body = R"({"accepted":1})";
        } else if (target.startsWith("/v1/terminal/sessions/ts_1/end")) {
            response.body = R"({"id":"ts_1"})";
        } else if (target == "/v1/complete") {
            response.body = R"({"id":"gen_1","output":"scripted answer","model":"m","provider":"p",)"
                            R"("upstream_model":"u","usage":{"input_tokens":1,"output_tokens":1,"cost_usd":0},)"
                            R"("latency_ms":1,"fell_back":false,"attempts":[],"route_decision_id":"rd_1",)"
                            R"("routed_because":"test"})";
        } else if (target == "/v1/router/health") {
            response.body = R"({"provider":"p","health":1})";
        } else {
            response.status = 404;
            response.body = R"({"error":{"message":"not scripted"}})";
        }
        return response;
    }

    ScriptedHttpServer server;
    QList<RouterModel> models;
    QString primary = QStringLiteral("claude-subscription");
    int previewDelayMs = 0;
    QString packContent;
    QList<InferencePreset> presets;
    QByteArray failingTarget;
    int failingStatus = 500;
};

} // namespace agents_test
