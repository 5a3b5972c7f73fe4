// The exact request of every gateway, router, improve, preset, classifier, project and
// connected-apps operation, each answered with a realistic answer that must read.

#include "relay/RelayClient.h"

#include "RelayFixtures.h"
#include "support/Await.h"
#include "support/ScriptedHttpServer.h"

#include <gtest/gtest.h>

#include <functional>

using relay_fixtures::fixture;
using relay_fixtures::fixtureJson;
using testing_support::await;

namespace {

// One element of an array held under key in a fixture, compacted, for answers that are a single
// listed item.
QByteArray part(const char *file, const char *key, int index)
{
    return relay_fixtures::compact(fixtureJson(QString::fromLatin1(file))[QLatin1String(key)][index]);
}

// One element of a fixture that is a top-level array, compacted.
QByteArray element(const char *file, int index)
{
    return relay_fixtures::compact(fixtureJson(QString::fromLatin1(file))[index]);
}

// Wraps an item in a data member, the shape preset and classifier saves answer with.
QByteArray wrapped(const QByteArray &inner)
{
    return "{\"data\":" + inner + "}";
}

// One table row: the answer to script, the call to make, and the request that call must produce.
struct RequestCase {
    const char *name;
    std::function<QByteArray()> answer;
    std::function<void(const RelayClient &)> call;
    // The HTTP method the request must use.
    QByteArray method;
    // The request target, path and query exactly as sent; ids are expected in it unescaped.
    QByteArray target;
    std::optional<QByteArray> body;   // JSON the request must carry; nullopt: no body at all
    // Whether a Bearer token is expected; it also decides whether a client without a token must
    // refuse the call.
    bool auth = true;
    // The scripted status; removal rows answer 204 with an empty body.
    int status = 200;
};

void PrintTo(const RequestCase &c, std::ostream *os)
{
    *os << c.name;
}

// Captures the name pointer, which the table only fills with string literals, and reads the
// fixture when the answer is needed.
std::function<QByteArray()> file(const char *name)
{
    return [name] { return fixture(QString::fromLatin1(name)); };
}

// A fixed answer body, copied into the lambda.
std::function<QByteArray()> text(QByteArray body)
{
    return [body] { return body; };
}

// The one content filter used by the full create-key row; it appears in the body with name,
// pattern and action.
GatewayContentFilter awsFilter()
{
    return {QStringLiteral("aws keys"), QStringLiteral("AKIA[0-9A-Z]{16}"), QStringLiteral("block")};
}

// Only the four fields a preview needs, so its expected body shows that unset optional fields are
// left out.
RoutePreviewInput minimalPreview()
{
    RoutePreviewInput input;
    input.task = QStringLiteral("code");
    input.input_tokens = 1;
    input.estimated_output_tokens = 4000;
    input.channel = QStringLiteral("cli");
    return input;
}

// An empty provider preview writes as an empty object, and the sample tool must write as kTool.
RoutePreviewInput previewWithTools()
{
    RoutePreviewInput input;
    input.task = QStringLiteral("chat");
    input.input_tokens = 1200;
    input.estimated_output_tokens = 800;
    input.latency_budget_ms = 2000;
    input.channel = QStringLiteral("api");
    input.provider = ProviderRoutingPreview{};
    input.tools = QList<RoutePreviewTool>{RoutePreviewTool::sample()};
    return input;
}

// Only sort and preferred_max_latency set: the other provider preferences stay out of the body.
RoutePreviewInput previewWithPreferences()
{
    RoutePreviewInput input;
    input.task = QStringLiteral("summarise");
    input.input_tokens = 300;
    input.estimated_output_tokens = 100;
    input.channel = QStringLiteral("any");
    ProviderRoutingPreview provider;
    provider.sort = ProviderSortPreview{QStringLiteral("latency"), QStringLiteral("none")};
    provider.preferred_max_latency = 1.5;
    input.provider = provider;
    return input;
}

// The smallest capture; its expected body still carries the clear-fields list, as an empty array.
PresetCaptureInput minimalCapture()
{
    PresetCaptureInput input;
    input.model = QStringLiteral("gpt-4.1-mini");
    input.messages = {{QStringLiteral("system"), QStringLiteral("Be brief.")}};
    return input;
}

// Sets every capture field the body can hold, mapping to the full save row's expected body key by
// key.
PresetCaptureInput fullCapture()
{
    PresetCaptureInput input;
    input.model = QStringLiteral("claude-sonnet-api");
    input.models = QList<QString>{QStringLiteral("claude-sonnet-api"), QStringLiteral("gpt-4.1-mini")};
    input.service_tier = QStringLiteral("priority");
    input.max_tokens = 4000;
    input.temperature = 0.2;
    input.provider = PresetCaptureProvider{QStringLiteral("latency")};
    input.plugins = QList<PresetPlugin>{{QStringLiteral("context-compression"), true},
                                        {QStringLiteral("response-healing"), true}};
    input.response_format = PresetResponseFormat{QStringLiteral("json_object")};
    input.messages = {{QStringLiteral("system"), QStringLiteral("Review the diff.")}};
    input.orvanta_base_version = 3;
    input.orvanta_clear_fields = {QStringLiteral("top_p")};
    return input;
}

// An empty capture provider writes as an empty object, next to a clear-fields entry naming its
// sort.
PresetCaptureInput captureWithEmptyProvider()
{
    PresetCaptureInput input = minimalCapture();
    input.provider = PresetCaptureProvider{};
    input.orvanta_clear_fields = {QStringLiteral("provider.sort")};
    return input;
}

// Name, model, sampling rate, prompt, the given dimensions and active true, in the order of the
// expected classifier bodies.
ClassifierInput classifierInput(QList<ClassifierDimension> dimensions)
{
    return {QStringLiteral("Work type"), QStringLiteral("gpt-4.1-mini"), 0.25, QStringLiteral("Tag the work."),
            std::move(dimensions), true};
}

// A cost policy with no fallbacks; a nullopt cap leaves max_cost_per_request out of the body
// entirely.
RouterPolicy policy(std::optional<double> cap)
{
    return {QStringLiteral("cost"), cap, false, 0, {}};
}

// The JSON the sample preview tool must write as.
const QByteArray kTool = R"({"type":"function","function":{"name":"project_action","parameters":{"type":"object",
    "properties":{"action":{"type":"string"}},"required":["action"],"additionalProperties":false}}})";

// All five zero-retention flags false, spliced into the body of a key that asks for none.
const QByteArray kZdrOff = R"("enforce_zdr_anthropic":false,"enforce_zdr_openai":false,"enforce_zdr_google":false,
    "enforce_zdr_xai":false,"enforce_zdr_other":false)";

std::vector<RequestCase> cases()
{
    // Rows also pin down edge cases: ids with a slash or a query go into the target as given, an
    // empty classifier id still uses PUT with a trailing slash, negative numbers such as limit -5
    // and version -2 go out unchanged, and an improve-settings call sends only the values it is
    // given, an empty object when neither.
    return {
        // Gateway
        {"complete", file("gateway_completion.json"),
         [](const RelayClient &c) {
             // Setting a preset and a model puts both into the body; the row after it leaves them
             // unset and they are left out.
             GatewayCompletionInput input;
             input.task = "reason";
             input.input = "Plan the fix";
             input.model = "auto";
             input.preset = "careful-reviewer";
             input.max_output_tokens = 4000;
             await(c.complete(input));
         },
         "POST", "/v1/complete",
         R"({"task":"reason","input":"Plan the fix","model":"auto","preset":"careful-reviewer","max_output_tokens":4000})"},
        {"complete_without_model", file("gateway_completion.json"),
         [](const RelayClient &c) { await(c.complete(GatewayCompletionInput{"reason", "p", {}, {}, {}, {}, 4000})); },
         "POST", "/v1/complete", R"({"task":"reason","input":"p","max_output_tokens":4000})"},
        {"probe", file("provider_probe.json"), [](const RelayClient &c) { await(c.probeProvider("gpt-4.1-mini")); },
         "POST", "/v1/router/probe", R"({"model_id":"gpt-4.1-mini"})"},
        {"api_keys", file("gateway_api_keys.json"), [](const RelayClient &c) { await(c.gatewayAPIKeys()); }, "GET",
         "/v1/router/api-keys", std::nullopt},
        {"create_key_every_key", file("gateway_api_key_created.json"),
         [](const RelayClient &c) {
             // The zero-retention list turns into flags: other and anthropic give
             // enforce_zdr_other and enforce_zdr_anthropic true and the three others false, and
             // the body has no list of its own for it.
             await(c.createGatewayAPIKey(GatewayAPIKeyInput{"Local SDK", 25.5, "monthly", 60, 100000,
                                                            {"claude-sonnet-api", "gpt-4.1-mini"}, {"anthropic", "openai"},
                                                            {"other", "anthropic"}, {awsFilter()}, 90}));
         },
         "POST", "/v1/router/api-keys",
         R"({"name":"Local SDK","limit_usd":25.5,"reset_interval":"monthly","requests_per_minute":60,
             "tokens_per_minute":100000,"allowed_models":["claude-sonnet-api","gpt-4.1-mini"],
             "allowed_providers":["anthropic","openai"],
             "content_filters":[{"name":"aws keys","pattern":"AKIA[0-9A-Z]{16}","action":"block"}],
             "enforce_zdr_anthropic":true,"enforce_zdr_openai":false,"enforce_zdr_google":false,
             "enforce_zdr_xai":false,"enforce_zdr_other":true,"expires_in_days":90})"},
        {"create_key_nothing_optional", file("gateway_api_key_created.json"),
         [](const RelayClient &c) {
             // Unrecognised names and the capitalised Anthropic switch on no flag, so all five are
             // false as in kZdrOff; empty lists are still written as [] while nullopt numbers are
             // left out.
             await(c.createGatewayAPIKey(GatewayAPIKeyInput{"CI", std::nullopt, "lifetime", std::nullopt, std::nullopt, {},
                                                            {}, {"bogus", "Anthropic"}, {}, std::nullopt}));
         },
         "POST", "/v1/router/api-keys",
         R"({"name":"CI","reset_interval":"lifetime","allowed_models":[],"allowed_providers":[],"content_filters":[],)"
             + kZdrOff + "}"},
        {"revoke_key", text(""), [](const RelayClient &c) { await(c.revokeGatewayAPIKey("gk_01")); }, "DELETE",
         "/v1/router/api-keys/gk_01", std::nullopt, true, 204},
        {"revoke_key_id_with_slash_and_query", text("not json"),
         [](const RelayClient &c) { await(c.revokeGatewayAPIKey("a/b?c=d")); }, "DELETE", "/v1/router/api-keys/a/b?c=d",
         std::nullopt},

        // Router catalog, policy, preview
        {"catalog", file("router_catalog.json"), [](const RelayClient &c) { await(c.routerCatalog()); }, "GET",
         "/v1/router/catalog", std::nullopt},
        {"preview_four_keys", file("route_decision.json"), [](const RelayClient &c) { await(c.previewRoute(minimalPreview())); },
         "POST", "/v1/router/preview",
         R"({"task":"code","input_tokens":1,"estimated_output_tokens":4000,"channel":"cli"})"},
        {"preview_with_tool_and_empty_provider", file("route_decision.json"),
         [](const RelayClient &c) { await(c.previewRoute(previewWithTools())); }, "POST", "/v1/router/preview",
         R"({"task":"chat","input_tokens":1200,"estimated_output_tokens":800,"latency_budget_ms":2000,"channel":"api",
             "provider":{},"tools":[)" + kTool + "]}"},
        {"preview_with_sort_and_one_preference", file("route_decision.json"),
         [](const RelayClient &c) { await(c.previewRoute(previewWithPreferences())); }, "POST", "/v1/router/preview",
         R"({"task":"summarise","input_tokens":300,"estimated_output_tokens":100,"channel":"any",
             "provider":{"sort":{"by":"latency","partition":"none"},"preferred_max_latency":1.5}})"},
        {"save_policy_without_cap",
         [] { return relay_fixtures::compact(fixtureJson("router_catalog.json")["policy"]); },
         [](const RelayClient &c) { await(c.saveRouterPolicy(policy(std::nullopt))); }, "POST", "/v1/router/policy",
         R"({"strategy":"cost","fallback_enabled":false,"max_fallbacks":0,"allowed_providers":[]})"},
        {"save_policy_with_cap",
         [] { return relay_fixtures::compact(fixtureJson("router_catalog.json")["policy"]); },
         [](const RelayClient &c) { await(c.saveRouterPolicy(policy(0.05))); }, "POST", "/v1/router/policy",
         R"({"strategy":"cost","max_cost_per_request":0.05,"fallback_enabled":false,"max_fallbacks":0,
             "allowed_providers":[]})"},

        // Router usage, generations, budgets
        {"usage", file("router_usage.json"), [](const RelayClient &c) { await(c.routerUsage()); }, "GET",
         "/v1/router/usage", std::nullopt},
        {"generations", file("router_generations.json"), [](const RelayClient &c) { await(c.routerGenerations()); },
         "GET", "/v1/router/generations", std::nullopt},
        {"budgets", file("router_budgets.json"), [](const RelayClient &c) { await(c.routerBudgets()); }, "GET",
         "/v1/router/budgets", std::nullopt},
        {"save_budget", [] { return element("router_budgets.json", 2); },
         [](const RelayClient &c) { await(c.saveRouterBudget("weekly", 25)); }, "POST", "/v1/router/budgets",
         R"({"period":"weekly","limit_usd":25})"},

        // Improve
        {"scan", file("improve_scan.json"), [](const RelayClient &c) { await(c.scanImprovements(false)); }, "POST",
         "/v1/improve/scan", R"({"force":false})"},
        {"suggestions_with_dismissed", file("improve_suggestions.json"),
         [](const RelayClient &c) { await(c.improveSuggestions(true, 20)); }, "GET",
         "/v1/improve/suggestions?include_dismissed=true&limit=20", std::nullopt},
        {"suggestions_without_dismissed", file("improve_suggestions.json"),
         [](const RelayClient &c) { await(c.improveSuggestions(false, -5)); }, "GET",
         "/v1/improve/suggestions?include_dismissed=false&limit=-5", std::nullopt},
        {"dismiss", [] { return part("improve_suggestions.json", "suggestions", 0); },
         [](const RelayClient &c) { await(c.dismissSuggestion("abc")); }, "POST", "/v1/improve/suggestions/abc/dismiss",
         "{}"},
        {"snooze", [] { return part("improve_suggestions.json", "suggestions", 1); },
         [](const RelayClient &c) { await(c.snoozeSuggestion("abc", 7)); }, "POST", "/v1/improve/suggestions/abc/snooze",
         R"({"days":7})"},
        {"reopen", [] { return part("improve_suggestions.json", "suggestions", 0); },
         [](const RelayClient &c) { await(c.reopenSuggestion("abc")); }, "POST", "/v1/improve/suggestions/abc/reopen",
         "{}"},
        {"draft", file("improve_draft.json"), [](const RelayClient &c) { await(c.draftSuggestionWording("abc")); },
         "POST", "/v1/improve/suggestions/abc/draft", "{}"},
        {"apply_all_six_keys", [] { return part("improve_suggestions.json", "suggestions", 0); },
         [](const RelayClient &c) {
             // The six input members map in order to agent, path, resolved_path, inserted_text,
             // content_sha256 and created_file in the body.
             await(c.applySuggestion("sug_21",
                                     ImproveApplyInput{"claude", "CLAUDE.md", "/home/dev/Orvanta/CLAUDE.md", "- Run ctest.\n",
                                                       "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752",
                                                       false}));
         },
         "POST", "/v1/improve/suggestions/sug_21/apply",
         R"({"agent":"claude","path":"CLAUDE.md","resolved_path":"/home/dev/Orvanta/CLAUDE.md",
             "inserted_text":"- Run ctest.\n",
             "content_sha256":"60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752","created_file":false})"},
        {"undo", [] { return relay_fixtures::compact(fixtureJson("improve_suggestions.json")["suggestions"][0]["applications"][1]); },
         [](const RelayClient &c) { await(c.undoApplication("app_2")); }, "POST", "/v1/improve/applications/app_2/undo",
         "{}"},
        {"settings", file("improve_settings.json"), [](const RelayClient &c) { await(c.improveSettings()); }, "GET",
         "/v1/improve/settings", std::nullopt},
        {"settings_automatic_only", file("improve_settings.json"),
         [](const RelayClient &c) { await(c.setImproveSettings(true, std::nullopt)); }, "POST", "/v1/improve/settings",
         R"({"automatic":true})"},
        {"settings_cadence_only", file("improve_settings.json"),
         [](const RelayClient &c) { await(c.setImproveSettings(std::nullopt, 6)); }, "POST", "/v1/improve/settings",
         R"({"cadence_hours":6})"},
        {"settings_neither", file("improve_settings.json"),
         [](const RelayClient &c) { await(c.setImproveSettings(std::nullopt, std::nullopt)); }, "POST",
         "/v1/improve/settings", "{}"},

        // Presets
        {"presets", file("presets.json"), [](const RelayClient &c) { await(c.inferencePresets()); }, "GET",
         "/v1/presets", std::nullopt},
        {"save_preset_minimal", [] { return wrapped(part("presets.json", "data", 1)); },
         [](const RelayClient &c) { await(c.saveInferencePreset("scratch", minimalCapture())); }, "POST",
         "/v1/presets/scratch/chat/completions",
         R"({"model":"gpt-4.1-mini","messages":[{"role":"system","content":"Be brief."}],"orvanta_clear_fields":[]})"},
        {"save_preset_full", [] { return wrapped(part("presets.json", "data", 0)); },
         [](const RelayClient &c) { await(c.saveInferencePreset("careful-reviewer", fullCapture())); }, "POST",
         "/v1/presets/careful-reviewer/chat/completions",
         R"({"model":"claude-sonnet-api","models":["claude-sonnet-api","gpt-4.1-mini"],"service_tier":"priority",
             "max_tokens":4000,"temperature":0.2,"provider":{"sort":"latency"},
             "plugins":[{"id":"context-compression","enabled":true},{"id":"response-healing","enabled":true}],
             "response_format":{"type":"json_object"},"messages":[{"role":"system","content":"Review the diff."}],
             "orvanta_base_version":3,"orvanta_clear_fields":["top_p"]})"},
        {"save_preset_provider_without_sort", [] { return wrapped(part("presets.json", "data", 1)); },
         [](const RelayClient &c) { await(c.saveInferencePreset("scratch", captureWithEmptyProvider())); }, "POST",
         "/v1/presets/scratch/chat/completions",
         R"({"model":"gpt-4.1-mini","provider":{},"messages":[{"role":"system","content":"Be brief."}],
             "orvanta_clear_fields":["provider.sort"]})"},
        {"designate", [] { return wrapped(part("presets.json", "data", 0)); },
         [](const RelayClient &c) { await(c.designatePresetVersion("careful-reviewer", 3)); }, "POST",
         "/v1/presets/careful-reviewer/versions/3/designate", "{}"},
        {"designate_negative_version", [] { return wrapped(part("presets.json", "data", 0)); },
         [](const RelayClient &c) { await(c.designatePresetVersion("careful-reviewer", -2)); }, "POST",
         "/v1/presets/careful-reviewer/versions/-2/designate", "{}"},
        {"delete_preset", text(""), [](const RelayClient &c) { await(c.deleteInferencePreset("scratch")); }, "DELETE",
         "/v1/presets/scratch", std::nullopt, true, 204},

        // Classifiers
        {"classifiers", file("classifiers.json"), [](const RelayClient &c) { await(c.usageClassifiers()); }, "GET",
         "/v1/classifiers", std::nullopt},
        {"activity", file("classification_activity.json"), [](const RelayClient &c) { await(c.classificationActivity()); },
         "GET", "/v1/classifiers/activity", std::nullopt},
        {"create_classifier", [] { return wrapped(part("classifiers.json", "data", 0)); },
         [](const RelayClient &c) {
             // A dimension is key, label and values, written as an object with those three
             // members.
             await(c.saveUsageClassifier(std::nullopt, classifierInput({{"work", "Work", {"bugfix", "feature"}}})));
         },
         "POST", "/v1/classifiers",
         R"({"name":"Work type","model":"gpt-4.1-mini","sampling_rate":0.25,"prompt":"Tag the work.",
             "dimensions":[{"key":"work","label":"Work","values":["bugfix","feature"]}],"active":true})"},
        {"update_classifier", [] { return wrapped(part("classifiers.json", "data", 0)); },
         [](const RelayClient &c) { await(c.saveUsageClassifier(QStringLiteral("cls_1"), classifierInput({}))); }, "PUT",
         "/v1/classifiers/cls_1",
         R"({"name":"Work type","model":"gpt-4.1-mini","sampling_rate":0.25,"prompt":"Tag the work.",
             "dimensions":[],"active":true})"},
        {"update_classifier_empty_id", [] { return wrapped(part("classifiers.json", "data", 1)); },
         [](const RelayClient &c) { await(c.saveUsageClassifier(QString(), classifierInput({}))); }, "PUT",
         "/v1/classifiers/",
         R"({"name":"Work type","model":"gpt-4.1-mini","sampling_rate":0.25,"prompt":"Tag the work.",
             "dimensions":[],"active":true})"},
        {"delete_classifier", text(""), [](const RelayClient &c) { await(c.deleteUsageClassifier("cls_2")); }, "DELETE",
         "/v1/classifiers/cls_2", std::nullopt, true, 204},

        // Projects and context
        {"projects", file("projects.json"), [](const RelayClient &c) { await(c.projects()); }, "GET", "/v1/projects",
         std::nullopt},
        {"upsert_project", [] { return element("projects.json", 0); },
         [](const RelayClient &c) { await(c.upsertProject("Orvanta", "/home/dev/Orvanta/")); }, "POST", "/v1/projects",
         R"({"name":"Orvanta","root_path":"/home/dev/Orvanta/"})"},
        {"context_items", file("context_items.json"), [](const RelayClient &c) { await(c.contextItems("p7")); }, "GET",
         "/v1/projects/p7/context", std::nullopt},
        {"save_memory_with_empty_source", [] { return element("context_items.json", 1); },
         [](const RelayClient &c) { await(c.saveContext("p7", ContextItemInput{"Release freeze", "No merges on Fridays.", ""})); }, "POST",
         "/v1/projects/p7/context", R"({"title":"Release freeze","content":"No merges on Fridays.","source":""})"},
        {"context_pack_empty_query", file("context_pack.json"),
         [](const RelayClient &c) { await(c.contextPack("p7", "", 24000)); }, "POST", "/v1/projects/p7/context/pack",
         R"({"query":"","character_budget":24000})"},
        {"delete_context", text(""), [](const RelayClient &c) { await(c.deleteContext("p7", "ctx_2")); }, "DELETE",
         "/v1/projects/p7/context/ctx_2", std::nullopt, true, 204},
        {"delete_context_ids_unchanged", text("{}"), [](const RelayClient &c) { await(c.deleteContext("p/7", "x?y=1")); },
         "DELETE", "/v1/projects/p/7/context/x?y=1", std::nullopt},

        // Connected apps and insights
        {"composio_status_without_auth", file("composio_status.json"), [](const RelayClient &c) { await(c.composioStatus()); },
         "GET", "/v1/composio/status", std::nullopt, false},
        {"toolkits", file("composio_toolkits.json"), [](const RelayClient &c) { await(c.composioToolkits()); }, "GET",
         "/v1/composio/toolkits", std::nullopt},
        {"connections", file("composio_connections.json"), [](const RelayClient &c) { await(c.composioConnections()); },
         "GET", "/v1/composio/connections", std::nullopt},
        {"connect", file("composio_link.json"), [](const RelayClient &c) { await(c.createComposioConnection("mail")); },
         "POST", "/v1/composio/connections", R"({"toolkit":"mail"})"},
        {"insights", file("insights.json"), [](const RelayClient &c) { await(c.insights()); }, "GET", "/v1/insights",
         std::nullopt},
    };
}

class EndpointRequest : public ::testing::TestWithParam<RequestCase> {};

// One scripted answer and one call; the recorded request must match the method and target, carry a
// JSON content type even when it has no body, carry Authorization only when auth is set, and have
// a body equal to the expected JSON or none at all.
TEST_P(EndpointRequest, SendsExactlyThisRequestAndReadsTheAnswer)
{
    const RequestCase &c = GetParam();
    ScriptedHttpServer server;
    server.respond(c.status, c.answer());
    RelayClient client(server.baseUrl(), QStringLiteral("tok"));

    // ASSERT stops the case here if the call throws, such as when the answer does not read, before
    // requests are inspected.
    ASSERT_NO_THROW(c.call(client));

    // Exactly one request: no retries and no extra calls behind the operation.
    ASSERT_EQ(server.requests().size(), 1);
    const RecordedRequest &r = server.requests().front();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    // The content type is expected on every request, GET and DELETE included.
    EXPECT_EQ(r.headers.value("content-type"), "application/json");
    if (c.auth)
        EXPECT_EQ(r.headers.value("authorization"), "Bearer tok");
    else
        EXPECT_FALSE(r.headers.contains("authorization"));
    if (c.body) {
        // Both texts go through relay_fixtures::json before comparing, so the expected texts can
        // be laid out over several lines.
        EXPECT_EQ(relay_fixtures::json(r.body), relay_fixtures::json(*c.body))
            << "sent " << r.body.constData() << "\nexpected " << c.body->constData();
        // The check is on the raw text, so a body with null anywhere in it fails.
        EXPECT_FALSE(r.body.contains("null")) << "absent values are left out, never written as null";
    } else {
        EXPECT_TRUE(r.body.isEmpty()) << r.body.constData();
    }
}

// With no token every authenticated call throws not signed in and sends nothing; only the
// connected-apps status call goes out, still without an Authorization header.
TEST_P(EndpointRequest, WithoutATokenOnlyTheUnauthenticatedCallIsSent)
{
    const RequestCase &c = GetParam();
    ScriptedHttpServer server;
    server.respond(c.status, c.answer());
    RelayClient client(server.baseUrl(), std::nullopt);

    // Stays empty when the call throws nothing, which the unauthenticated row expects.
    std::string error;
    try {
        c.call(client);
    } catch (const std::exception &e) {
        error = e.what();
    }
    if (c.auth) {
        EXPECT_EQ(error, "not signed in");
        EXPECT_TRUE(server.requests().isEmpty());
    } else {
        EXPECT_EQ(error, "");
        ASSERT_EQ(server.requests().size(), 1);
        EXPECT_FALSE(server.requests().front().headers.contains("authorization"));
    }
}

// A URL that cannot be parsed must be reported before the missing token, for every row, the
// unauthenticated one included.
TEST_P(EndpointRequest, AnUnusableBaseURLComesBeforeTheMissingToken)
{
    const RequestCase &c = GetParam();
    RelayClient client(QUrl(QStringLiteral("http://[bad")), std::nullopt);
    std::string error;
    try {
        c.call(client);
    } catch (const std::exception &e) {
        error = e.what();
    }
    EXPECT_EQ(error, "invalid relay URL");
}

// An object with only ok matches none of the answer shapes, so every call that reads its answer
// throws a decode error.
TEST_P(EndpointRequest, AnAnswerOfAnotherShapeFailsEveryCallThatReadsOne)
{
    const RequestCase &c = GetParam();
    ScriptedHttpServer server;
    server.respond(200, R"({"ok":true})");
    RelayClient client(server.baseUrl(), QStringLiteral("tok"));
    // Keyed on the method: every DELETE row must ignore the answer, as the rows answering not json
    // or {} with status 200 also show.
    if (c.method == "DELETE")
        EXPECT_NO_THROW(c.call(client)) << "a removal never reads its answer";
    else
        EXPECT_THROW(c.call(client), wire::JsonDecodeError);
}

// cases() builds the table once at registration; each test is named after its row's name.
INSTANTIATE_TEST_SUITE_P(Table, EndpointRequest, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
