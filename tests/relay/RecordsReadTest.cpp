// Reading and writing the gateway, router, improve, preset, classifier, project and connected-apps
// records against realistic relay answers.

#include "relay/RelayClient.h"

#include "RelayFixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

using relay_fixtures::fixtureJson;
using relay_fixtures::json;

namespace {

using Reader = std::function<void(const QJsonValue &)>;
using RoundTrip = std::function<QJsonValue(const QJsonValue &)>;

// Builds a Reader that decodes its value as T and throws the result away, so the only thing a
// caller can observe is whether the decode throws; the key tests below rely on that alone.
template<class T>
Reader reader()
{
    return [](const QJsonValue &v) { (void)wire::fromJson<T>(v); };
}

// Builds a RoundTrip that decodes as T and encodes the result straight back, so whatever the
// writer leaves out or spells differently shows up as a difference from the input.
template<class T>
RoundTrip roundTrip()
{
    return [](const QJsonValue &v) { return wire::toJson(wire::fromJson<T>(v)); };
}

// Every fixture here is loaded by file name through relay_fixtures::fixtureJson; the names are
// plain ASCII, so the Latin-1 conversion keeps them unchanged.
QJsonValue at(const char *file)
{
    return fixtureJson(QString::fromLatin1(file));
}

/// `v` with one more key.
QJsonValue with(const QJsonValue &v, const char *key, const QJsonValue &value)
{
    // QJsonValue::toObject gives an empty object for a non-object, so with() on anything else
    // yields an object holding just the one key.
    QJsonObject object = v.toObject();
    // insert replaces an existing key of the same name, so with() also overrides a value. The
    // table uses it to give an optional key a non-null value (error_code "none" on the second
    // attempt), so that the other-type check below, which skips null values, covers that key too.
    object.insert(QLatin1String(key), value);
    return object;
}

// One row of the key table: a record type, a realistic sample of it and the keys it may go
// without.
struct RecordCase {
    const char *name;
    // A function rather than a value, so the fixture is only read when the test body calls it, not
    // when the table is built at instantiation.
    std::function<QJsonValue()> sample;   // one realistic object of the record
    Reader read;
    // Keys whose absence or null must be accepted; every other key of the sample must be rejected
    // when missing or null. Each listed key must also appear in the sample, or its cases would
    // never run.
    std::set<QString> optional;           // keys that may be missing or null
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const RecordCase &c, std::ostream *os)
{
    *os << c.name;
}

/// A value of another JSON type than `v`.
QJsonValue otherType(const QJsonValue &v)
{
    // Maps each JSON type to a value of a different type. Number becomes the text "5" and bool the
    // text "true", so a reader that coerces numeric or boolean text is caught. Array and object
    // swap. Null and undefined fall to the default and get an array, though null sample values
    // skip this check.
    switch (v.type()) {
    case QJsonValue::String: return 5;
    case QJsonValue::Double: return QStringLiteral("5");
    case QJsonValue::Bool: return QStringLiteral("true");
    case QJsonValue::Array: return QJsonObject();
    case QJsonValue::Object: return QJsonArray();
    default: return QJsonArray();
    }
}

// One entry per record type. Most samples pick a nested element of a larger fixture (the third
// model of the catalog, the second attempt of a completion), so each record is checked against the
// shape the relay really nests it in.
std::vector<RecordCase> records()
{
    return {
        {"GatewayCompletion", [] { return at("gateway_completion.json"); }, reader<GatewayCompletion>(),
         {"finish_reason", "request_id"}},
        {"GatewayCompletionUsage", [] { return at("gateway_completion.json")["usage"]; }, reader<GatewayCompletionUsage>(), {}},
        {"ProviderAttempt", [] { return with(at("gateway_completion.json")["attempts"][1], "error_code", "none"); }, reader<ProviderAttempt>(),
         {"error_code", "upstream_id"}},
        {"ProviderProbeResult", [] { return at("provider_probe.json"); }, reader<ProviderProbeResult>(), {}},
        {"GatewayAPIKey", [] { return at("gateway_api_keys.json")[0]; }, reader<GatewayAPIKey>(),
         {"limit_usd", "requests_per_minute", "tokens_per_minute", "remaining_usd", "expires_at", "last_used_at"}},
        {"GatewayContentFilter", [] { return at("gateway_api_keys.json")[0]["content_filters"][0]; },
         reader<GatewayContentFilter>(), {}},
        {"GatewayGuardrailEventCounts", [] { return at("gateway_api_keys.json")[0]["guardrail_events"]; },
         reader<GatewayGuardrailEventCounts>(), {}},
        {"GatewayAPIKeyCreated", [] { return with(at("gateway_api_key_created.json"), "last_used_at", 1769850000.0); }, reader<GatewayAPIKeyCreated>(),
         {"limit_usd", "requests_per_minute", "tokens_per_minute", "remaining_usd", "expires_at", "last_used_at"}},

        {"RouterCatalog", [] { return at("router_catalog.json"); }, reader<RouterCatalog>(), {}},
        {"RouterModel", [] { return at("router_catalog.json")["models"][2]; }, reader<RouterModel>(), {}},
        {"RouterPolicy", [] { return at("router_catalog.json")["policy"]; }, reader<RouterPolicy>(),
         {"max_cost_per_request"}},
        {"ModelPerformance", [] { return at("router_catalog.json")["model_performance"]["gpt-4.1-mini"]; },
         reader<ModelPerformance>(), {}},
        {"ModelPerformancePercentiles",
         [] { return at("router_catalog.json")["model_performance"]["gpt-4.1-mini"]["latency_ms"]; },
         reader<ModelPerformancePercentiles>(), {"p50", "p75", "p90", "p99"}},
        {"ToolCallQuality", [] { return at("router_catalog.json")["tool_call_quality"]["gpt-4.1-mini"]; },
         reader<ToolCallQuality>(), {"valid_rate"}},
        {"RouterAdapter", [] { return at("router_catalog.json")["adapters"][0]; }, reader<RouterAdapter>(), {}},
        {"RouteDecision", [] { return at("route_decision.json"); }, reader<RouteDecision>(), {}},
        {"RouteCandidate", [] { return at("route_decision.json")["primary"]; }, reader<RouteCandidate>(), {}},
        {"RouteRejection", [] { return at("route_decision.json")["rejected"][0]; }, reader<RouteRejection>(), {}},

        {"RouterUsage", [] { return at("router_usage.json"); }, reader<RouterUsage>(), {}},
        {"RouterModelUsage", [] { return at("router_usage.json")["by_model"][1]; }, reader<RouterModelUsage>(), {}},
        {"RouterDailyUsage", [] { return at("router_usage.json")["daily"][0]; }, reader<RouterDailyUsage>(), {}},
        {"RouterBudget", [] { return at("router_budgets.json")[1]; }, reader<RouterBudget>(), {"project_id"}},
        {"RouterGeneration", [] { return with(at("router_generations.json")[0], "error_code", "partial"); }, reader<RouterGeneration>(),
         {"project_id", "model_id", "provider", "error_code"}},

        {"ImproveSuggestionList", [] { return at("improve_suggestions.json"); }, reader<ImproveSuggestionList>(), {}},
        {"ImproveSuggestion", [] { return at("improve_suggestions.json")["suggestions"][1]; }, reader<ImproveSuggestion>(),
         {"snoozed_until"}},
        {"ImproveTarget", [] { return at("improve_suggestions.json")["suggestions"][0]["targets"][0]; },
         reader<ImproveTarget>(), {}},
        {"ImproveEvidence", [] { return at("improve_suggestions.json")["suggestions"][0]["evidence"][1]; },
         reader<ImproveEvidence>(), {}},
        {"ImproveApplication", [] { return at("improve_suggestions.json")["suggestions"][0]["applications"][0]; },
         reader<ImproveApplication>(), {"undone_at"}},
        {"ImproveProcessing", [] { return at("improve_suggestions.json")["processing"]; }, reader<ImproveProcessing>(),
         {"last_scan_at", "next_run_at"}},
        {"ImproveScanResult", [] { return at("improve_scan.json"); }, reader<ImproveScanResult>(), {}},
        {"ImproveDraft", [] { return at("improve_draft.json"); }, reader<ImproveDraft>(), {"model"}},
        {"ImproveSettings", [] { return at("improve_settings.json"); }, reader<ImproveSettings>(),
         {"last_run_at", "next_run_at"}},

        {"InferencePreset", [] { return at("presets.json")["data"][0]; }, reader<InferencePreset>(), {}},
        {"PresetVersion", [] { return at("presets.json")["data"][0]["designated_version"]; }, reader<PresetVersion>(), {}},
        {"PresetConfig", [] { return at("presets.json")["data"][0]["designated_version"]["config"]; },
         reader<PresetConfig>(),
         {"model", "models", "provider", "service_tier", "max_output_tokens", "temperature", "top_p", "plugins",
          "response_format"}},
        {"PresetStoredProvider", [] { return at("presets.json")["data"][0]["designated_version"]["config"]["provider"]; },
         reader<PresetStoredProvider>(), {"sort"}},
        {"PresetPlugin", [] { return at("presets.json")["data"][0]["designated_version"]["config"]["plugins"][0]; },
         reader<PresetPlugin>(), {"enabled"}},
        {"PresetResponseFormat",
         [] { return at("presets.json")["data"][0]["designated_version"]["config"]["response_format"]; },
         reader<PresetResponseFormat>(), {}},

        {"UsageClassifier", [] { return at("classifiers.json")["data"][0]; }, reader<UsageClassifier>(), {}},
        {"ClassifierDimension", [] { return at("classifiers.json")["data"][0]["dimensions"][0]; },
         reader<ClassifierDimension>(), {}},
        {"ClassificationActivity", [] { return with(at("classification_activity.json")[0], "error_code", "late"); }, reader<ClassificationActivity>(),
         {"error_code", "model_id", "provider"}},

        {"TeskProject", [] { return at("projects.json")[0]; }, reader<TeskProject>(), {}},
        {"ProjectContextItem", [] { return at("context_items.json")[0]; }, reader<ProjectContextItem>(), {}},
        {"ContextPack", [] { return at("context_pack.json"); }, reader<ContextPack>(), {}},

        {"ComposioStatus", [] { return at("composio_status.json"); }, reader<ComposioStatus>(), {}},
        {"ComposioToolkit", [] { return at("composio_toolkits.json")[0]; }, reader<ComposioToolkit>(), {}},
        {"ComposioConnection", [] { return at("composio_connections.json")[0]; }, reader<ComposioConnection>(),
         {"created_at"}},
        {"ComposioLink", [] { return at("composio_link.json"); }, reader<ComposioLink>(), {"connected_account_id"}},
        {"InsightSuggestion", [] { return at("insights.json")["suggestions"][0]; }, reader<InsightSuggestion>(), {}},
        {"Insights", [] { return at("insights.json"); }, reader<Insights>(), {}},
    };
}

// Parameterised over RecordCase, one instance per table row.
class RecordKeys : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordKeys, RequiredKeysMustBeThereOptionalOnesMayBeMissingOrNullAndTypesMustMatch)
{
    const RecordCase &c = GetParam();
    // A sample that is not an object turns into an empty object here, and the assertion on the
    // next line stops the case before the per-key loop silently does nothing.
    const QJsonObject sample = c.sample().toObject();
    ASSERT_FALSE(sample.isEmpty());
    // The untouched sample must read; otherwise every failure below would be meaningless.
    ASSERT_NO_THROW(c.read(sample));
    // Guards the table itself: an optional key absent from the sample would never have its missing
    // or null variant tried.
    for (const QString &key : c.optional)
        EXPECT_TRUE(sample.contains(key)) << "the sample should hold " << key.toStdString();

    // For each key, three variants of the sample are built: without the key, with it null, and
    // with it of another type. All other keys stay as in the sample, so any failure points at that
    // one key.
    for (auto it = sample.begin(); it != sample.end(); ++it) {
        const std::string key = it.key().toStdString();
        const bool optional = c.optional.count(it.key()) > 0;
        // QJsonObject copies are implicitly shared and detach on write, so editing each variant
        // leaves the sample and the other variants untouched.
        QJsonObject missing = sample;
        missing.remove(it.key());
        QJsonObject null = sample;
        null.insert(it.key(), QJsonValue::Null);
        QJsonObject wrong = sample;
        wrong.insert(it.key(), otherType(it.value()));
        // Optional keys must read both when missing and when null, which means the reader treats
        // the two the same; required keys must raise JsonDecodeError in both cases rather than
        // defaulting.
        if (optional) {
            EXPECT_NO_THROW(c.read(missing)) << key << " missing";
            EXPECT_NO_THROW(c.read(null)) << key << " null";
        } else {
            EXPECT_THROW(c.read(missing), wire::JsonDecodeError) << key << " missing";
            EXPECT_THROW(c.read(null), wire::JsonDecodeError) << key << " null";
        }
        // The type check holds for optional and required keys alike; it is skipped only where the
        // sample value is null, since there is no real type to differ from.
        if (!it.value().isNull()) {
            EXPECT_THROW(c.read(wrong), wire::JsonDecodeError) << key << " of another type";
        }
    }
}

// The test name comes from the row's name, so names must stay letters, digits and underscores and
// be unique across the table.
INSTANTIATE_TEST_SUITE_P(Table, RecordKeys, ::testing::ValuesIn(records()),
                         [](const auto &info) { return std::string(info.param.name); });

// One fixture file and the decode-and-encode pass for its top-level type; files holding a bare
// array use the QList of the record.
struct RoundTripCase {
    const char *name;
    const char *file;
    RoundTrip roundTrip;
};

// Prints the case by name in failure output.
void PrintTo(const RoundTripCase &c, std::ostream *os)
{
    *os << c.name;
}

// Parameterised over RoundTripCase, one instance per fixture file.
class RecordRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// A realistic answer read and written again gives the same JSON (nulls aside): every key is
// spelled as the relay spells it, in both directions.
TEST_P(RecordRoundTrip, WritesBackWhatItRead)
{
    const RoundTripCase &c = GetParam();
    const QJsonValue original = at(c.file);
    // The comparison below is deep; QJsonObject equality ignores key order, so only names, types
    // and values must match. The failure message shows the written JSON in compact form.
    const QJsonValue written = c.roundTrip(original);
    EXPECT_EQ(written, relay_fixtures::withoutNulls(original))
        << "written " << relay_fixtures::compact(written).constData();
}

// Classifier fixtures wrap their list in a "data" key, so they are not in this table and are
// checked separately below.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordRoundTrip,
    ::testing::Values(
        RoundTripCase{"completion", "gateway_completion.json", roundTrip<GatewayCompletion>()},
        RoundTripCase{"probe", "provider_probe.json", roundTrip<ProviderProbeResult>()},
        RoundTripCase{"api_keys", "gateway_api_keys.json", roundTrip<QList<GatewayAPIKey>>()},
        RoundTripCase{"api_key_created", "gateway_api_key_created.json", roundTrip<GatewayAPIKeyCreated>()},
        RoundTripCase{"catalog", "router_catalog.json", roundTrip<RouterCatalog>()},
        RoundTripCase{"decision", "route_decision.json", roundTrip<RouteDecision>()},
        RoundTripCase{"usage", "router_usage.json", roundTrip<RouterUsage>()},
        RoundTripCase{"budgets", "router_budgets.json", roundTrip<QList<RouterBudget>>()},
        RoundTripCase{"generations", "router_generations.json", roundTrip<QList<RouterGeneration>>()},
        RoundTripCase{"suggestions", "improve_suggestions.json", roundTrip<ImproveSuggestionList>()},
        RoundTripCase{"scan", "improve_scan.json", roundTrip<ImproveScanResult>()},
        RoundTripCase{"draft", "improve_draft.json", roundTrip<ImproveDraft>()},
        RoundTripCase{"settings", "improve_settings.json", roundTrip<ImproveSettings>()},
        RoundTripCase{"activity", "classification_activity.json", roundTrip<QList<ClassificationActivity>>()},
        RoundTripCase{"projects", "projects.json", roundTrip<QList<TeskProject>>()},
        RoundTripCase{"context_items", "context_items.json", roundTrip<QList<ProjectContextItem>>()},
        RoundTripCase{"context_pack", "context_pack.json", roundTrip<ContextPack>()},
        RoundTripCase{"composio_status", "composio_status.json", roundTrip<ComposioStatus>()},
        RoundTripCase{"toolkits", "composio_toolkits.json", roundTrip<QList<ComposioToolkit>>()},
        RoundTripCase{"connections", "composio_connections.json", roundTrip<QList<ComposioConnection>>()},
        RoundTripCase{"link", "composio_link.json", roundTrip<ComposioLink>()},
        RoundTripCase{"insights", "insights.json", roundTrip<Insights>()}),
    [](const auto &info) { return std::string(info.param.name); });

// The classifier list keeps its wrapper here: the wrapper is the client's, the records are not.
TEST(RecordRoundTrip, ClassifiersWriteBackWhatTheyRead)
{
    // Only the "data" array is decoded. It is compared with the array as it stands, not with
    // withoutNulls, so the written array must match it key for key, including any nulls it holds.
    const QJsonValue list = at("classifiers.json")["data"];
    EXPECT_EQ(wire::toJson(wire::fromJson<QList<UsageClassifier>>(list)), list);
}

TEST(GatewayRecords, CompletionReadsItsAttemptsInOrder)
{
    // Attempts keep the order of the fixture: the first is the rate-limited one with no upstream
    // id (read as nullopt), the second the succeeded one.
    const auto completion = wire::fromJson<GatewayCompletion>(at("gateway_completion.json"));
    EXPECT_EQ(completion.output, "1. Read src/relay/RelayClient.cpp\n2. Add the missing time-out\n3. Run the tests");
    // EXPECT_DOUBLE_EQ allows for the last bits of a decimal cost read as a double.
    EXPECT_DOUBLE_EQ(completion.usage.cost_usd, 0.000587);
    ASSERT_EQ(completion.attempts.size(), 2);
    EXPECT_EQ(completion.attempts[0].error_code, QStringLiteral("rate_limited"));
    EXPECT_EQ(completion.attempts[0].upstream_id, std::nullopt);
    // An attempt's identity joins model id, status and latency with colons, as the identity table
    // below shows with "m1:s1:1200".
    EXPECT_EQ(completion.attempts[1].id(), "gpt-4.1-mini:succeeded:1631");
}

TEST(GatewayRecords, TheCreationAnswerNeedsTheSecretWhichTheListNeverHas)
{
    // The creation answer carries the one-time secret under "key"; it is compared but never needs
    // to be read by a maintainer.
    QJsonObject created = at("gateway_api_key_created.json").toObject();
    EXPECT_EQ(wire::fromJson<GatewayAPIKeyCreated>(created).key, "orv_live_b81d2c6e0f7a4d1e9c3b5a8f6e2d4c1b");
    // Without "key" the created record fails, while the same object still reads as a plain
    // GatewayAPIKey, so the list record does not demand the secret.
    created.remove(QStringLiteral("key"));
    EXPECT_THROW(wire::fromJson<GatewayAPIKeyCreated>(created), wire::JsonDecodeError);
    EXPECT_NO_THROW(wire::fromJson<GatewayAPIKey>(created));
}

TEST(GatewayRecords, NullLimitsReadAsAbsentAndOneBadKeyFailsTheList)
{
    // The fixture holds two keys: the first with every limit set, the second with its limits null.
    const auto keys = wire::fromJson<QList<GatewayAPIKey>>(at("gateway_api_keys.json"));
    ASSERT_EQ(keys.size(), 2);
    EXPECT_EQ(keys[0].limit_usd, 25.5);
    EXPECT_EQ(keys[0].last_used_at, 1769850123.5);
    // Null limits and times read as nullopt, not as zero, so "no limit" stays distinct from a
    // limit of zero.
    EXPECT_EQ(keys[1].limit_usd, std::nullopt);
    EXPECT_EQ(keys[1].remaining_usd, std::nullopt);
    EXPECT_EQ(keys[1].expires_at, std::nullopt);
    EXPECT_EQ(keys[1].last_used_at, std::nullopt);
    EXPECT_EQ(keys[1].requests_per_minute, std::nullopt);

    // Drops a required key from the second entry only. The whole list read must then throw; no
    // partial list of the entries that did read comes back.
    QJsonArray broken = at("gateway_api_keys.json").toArray();
    QJsonObject second = broken[1].toObject();
    second.remove(QStringLiteral("guardrail_events"));
    broken[1] = second;
    EXPECT_THROW(wire::fromJson<QList<GatewayAPIKey>>(broken), wire::JsonDecodeError);
}

TEST(RouterRecords, CatalogKeepsLanesWithoutEntriesAndEntriesWithoutLanes)
{
    // The catalog lists three models, and the second is marked unavailable.
    const auto catalog = wire::fromJson<RouterCatalog>(at("router_catalog.json"));
    ASSERT_EQ(catalog.models.size(), 3);
    EXPECT_FALSE(catalog.models[1].available);
    // Performance entries are kept by name even when no listed model carries that name, and a
    // model with no entry is simply absent from the map.
    EXPECT_TRUE(catalog.model_performance.contains("retired-lane")) << "an entry that names no lane stays";
    EXPECT_FALSE(catalog.model_performance.contains("claude-subscription"));
    // QMap/QHash value() returns a default-constructed value for a missing name, so this read only
    // means something because the name is present in the fixture.
    const ModelPerformancePercentiles throughput = catalog.model_performance.value("gpt-4.1-mini").throughput_tps;
    EXPECT_EQ(throughput.p50, 96.2);
    EXPECT_EQ(throughput.p75, 81.0);
    // Percentiles the relay sends as null read as nullopt.
    EXPECT_EQ(throughput.p90, std::nullopt);
    EXPECT_EQ(throughput.p99, std::nullopt);
    // A tool-quality entry may exist with its rate null.
    EXPECT_EQ(catalog.tool_call_quality.value("claude-subscription").valid_rate, std::nullopt);
    EXPECT_EQ(catalog.tool_call_quality.value("gpt-4.1-mini").error_categories.value("missing_required"), 4);
    EXPECT_DOUBLE_EQ(catalog.provider_health.value("openai"), 0.875);
    EXPECT_EQ(catalog.policy.max_cost_per_request, 0.05);
    ASSERT_EQ(catalog.adapters.size(), 1);
    EXPECT_EQ(catalog.adapters[0].protocol_name, "openai_responses");
    // The adapter's identity is the lane name it serves, not its protocol.
    EXPECT_EQ(catalog.adapters[0].id(), "gpt-4.1-mini");
}

TEST(RouterRecords, TheAdapterProtocolTravelsAsProtocolOnly)
{
    QJsonObject adapter = at("router_catalog.json")["adapters"][0].toObject();
    // The C++ field is protocol_name, but the wire key written is "protocol", and only that key.
    const QJsonObject written = wire::toJson(wire::fromJson<RouterAdapter>(adapter)).toObject();
    EXPECT_EQ(written.value("protocol"), "openai_responses");
    EXPECT_FALSE(written.contains("protocol_name"));

    // take() removes "protocol" and returns its value, so the adapter now has only the snake-case
    // field name. Reading a whole catalog with it must fail, which shows an error in a nested
    // adapter fails the outer record.
    adapter.insert(QStringLiteral("protocol_name"), adapter.take(QStringLiteral("protocol")));
    QJsonObject catalog = at("router_catalog.json").toObject();
    catalog.insert(QStringLiteral("adapters"), QJsonArray{adapter});
    EXPECT_THROW(wire::fromJson<RouterCatalog>(catalog), wire::JsonDecodeError);
}

TEST(RouterRecords, TheSampleToolIsBuiltOnceAndWritesItsSchemaInMixedCase)
{
    // The same address on both calls shows sample() hands back one shared object rather than
    // building a new one each time.
    EXPECT_EQ(&RoutePreviewTool::sample(), &RoutePreviewTool::sample());
    const QJsonValue expected = json(R"({"type":"function","function":{"name":"project_action","parameters":{
        "type":"object","properties":{"action":{"type":"string"}},"required":["action"],"additionalProperties":false}}})");
    // The schema's "additionalProperties" is written in camel case, unlike the snake-case keys
    // elsewhere in the relay records.
    EXPECT_EQ(wire::toJson(RoutePreviewTool::sample()), expected);

    // Read back, an open schema keeps its flag under the same key.
    QJsonObject open = expected["function"]["parameters"].toObject();
    // An open schema, with the flag set to true, reads back as true under the same camel-case key.
    open.insert(QStringLiteral("additionalProperties"), true);
    EXPECT_TRUE(wire::fromJson<RoutePreviewToolSchema>(open).additionalProperties);
    open.remove(QStringLiteral("additionalProperties"));
    // With only the snake-case spelling present, the read fails instead of defaulting the flag.
    open.insert(QStringLiteral("additional_properties"), true);
    EXPECT_THROW(wire::fromJson<RoutePreviewToolSchema>(open), wire::JsonDecodeError);
}

TEST(RouterRecords, ModelsDifferingOnlyInAvailabilityDiffer)
{
    // The third catalog model is copied and then only `available` is flipped, so the inequality
    // can only come from that field being part of equality.
    RouterModel a = wire::fromJson<RouterModel>(at("router_catalog.json")["models"][2]);
    RouterModel b = a;
    EXPECT_EQ(a, b);
    b.available = !b.available;
    EXPECT_NE(a, b);
}

TEST(RouterRecords, DecisionWithoutFallbacksOrRejectedFailsButEmptyListsRead)
{
    // The fixture holds an empty fallbacks list, which reads to an empty list. An empty list is
    // accepted where a missing key is not.
    QJsonObject decision = at("route_decision.json").toObject();
    EXPECT_TRUE(wire::fromJson<RouteDecision>(decision).fallbacks.isEmpty());
    EXPECT_EQ(wire::fromJson<RouteDecision>(decision).primary.id(), "claude-subscription");
    // Without "rejected" the decision fails.
    decision.remove(QStringLiteral("rejected"));
    EXPECT_THROW(wire::fromJson<RouteDecision>(decision), wire::JsonDecodeError);
}

TEST(RouterRecords, GenerationsReadTheirOptionalsAsAbsent)
{
    // The second generation in the ledger has its project, model and provider null. These read as
    // nullopt, while its error code, empty attempt list and insurance flag still come through.
    const auto ledger = wire::fromJson<QList<RouterGeneration>>(at("router_generations.json"));
    ASSERT_EQ(ledger.size(), 2);
    EXPECT_EQ(ledger[1].project_id, std::nullopt);
    EXPECT_EQ(ledger[1].model_id, std::nullopt);
    EXPECT_EQ(ledger[1].provider, std::nullopt);
    EXPECT_EQ(ledger[1].error_code, QStringLiteral("upstream_timeout"));
    EXPECT_TRUE(ledger[1].attempts.isEmpty());
    EXPECT_TRUE(ledger[1].zero_completion_insured);
}

// One expected identity string. The function builds the record only when the test runs, so fixture
// reads happen inside the test.
struct IdentityCase {
    const char *name;
    std::function<QString()> identity;
    QString expected;
};

// Prints the case by name in failure output.
void PrintTo(const IdentityCase &c, std::ostream *os)
{
    *os << c.name;
}

// Parameterised over IdentityCase.
class ListIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(ListIdentity, IsBuiltFromItsFields)
{
    EXPECT_EQ(GetParam().identity(), GetParam().expected);
}

// Sets only project and period, the two fields the budget identity is built from; the rest keep
// their defaults.
RouterBudget budget(std::optional<QString> project, QString period)
{
    RouterBudget b;
    b.project_id = std::move(project);
    b.period = std::move(period);
    return b;
}

// Fixes model and status so that only the latency varies between identity cases.
ProviderAttempt attempt(qint64 latency)
{
    ProviderAttempt a;
    a.model_id = QStringLiteral("m1");
    a.status = QStringLiteral("s1");
    a.latency_ms = latency;
    return a;
}

// Budgets join the project or "account" with the period. A project literally named "account" gives
// the same identity as the account-wide budget, and a null project read from the fixture is
// treated as account-wide. Negative numbers keep their minus sign. A target joins its first two
// fields with a two-byte separator and leaves out the third. Evidence joins session and turn with
// "#".
INSTANTIATE_TEST_SUITE_P(
    Table, ListIdentity,
    ::testing::Values(
        IdentityCase{"budget_account", [] { return budget(std::nullopt, "monthly").id(); }, "account:monthly"},
        IdentityCase{"budget_project", [] { return budget(QStringLiteral("p7"), "monthly").id(); }, "p7:monthly"},
        IdentityCase{"budget_project_named_account", [] { return budget(QStringLiteral("account"), "monthly").id(); },
                     "account:monthly"},
        IdentityCase{"budget_null_project_read",
                     [] { return wire::fromJson<RouterBudget>(at("router_budgets.json")[2]).id(); }, "account:weekly"},
        IdentityCase{"attempt", [] { return attempt(1200).id(); }, "m1:s1:1200"},
        IdentityCase{"attempt_negative_latency", [] { return attempt(-5).id(); }, "m1:s1:-5"},
        IdentityCase{"model_usage",
                     [] { return wire::fromJson<RouterModelUsage>(at("router_usage.json")["by_model"][0]).id(); },
                     "gpt-4.1-mini:openai:flex"},
        IdentityCase{"daily_usage", [] { return RouterDailyUsage{"2026-01-31", 1, 2}.id(); }, "2026-01-31"},
        IdentityCase{"candidate",
                     [] { return wire::fromJson<RouteCandidate>(at("route_decision.json")["primary"]).id(); },
                     "claude-subscription"},
        IdentityCase{"rejection", [] { return RouteRejection{"codex-subscription", "down"}.id(); }, "codex-subscription"},
        IdentityCase{"improve_target", [] { return ImproveTarget{"claude", "CLAUDE.md", "rule"}.id(); },
                     QString::fromUtf8("claude\xC2\xB7" "CLAUDE.md")},
        IdentityCase{"improve_evidence",
                     [] {
                         // Only session and turn are set; the identity uses nothing else.
                         ImproveEvidence e;
                         e.session_id = QStringLiteral("s1");
                         e.turn_index = 3;
                         return e.id();
                     },
                     "s1#3"},
        IdentityCase{"improve_evidence_negative_turn",
                     [] {
                         ImproveEvidence e;
                         e.session_id = QStringLiteral("s1");
                         e.turn_index = -3;
                         return e.id();
                     },
                     "s1#-3"},
        IdentityCase{"toolkit", [] { return ComposioToolkit{"gmail", "Gmail", ""}.id(); }, "gmail"},
        IdentityCase{"dimension", [] { return ClassifierDimension{"risk", "Risk", {}}.id(); }, "risk"}),
    [](const auto &info) { return std::string(info.param.name); });

// Compares raw UTF-8 bytes, so the separator must be exactly those two bytes with no padding
// around them, not a similar-looking character or a string with spaces.
TEST(ImproveRecords, TheTargetIdentityIsTheTwoByteMiddleDotWithoutSpaces)
{
    EXPECT_EQ((ImproveTarget{"claude", "CLAUDE.md", "rule"}.id().toUtf8()), QByteArray("claude\xC2\xB7" "CLAUDE.md"));
}

// Builds an application with only its id and undo time set.
ImproveApplication application(QString id, std::optional<QString> undone)
{
    ImproveApplication a;
    a.id = std::move(id);
    a.undone_at = std::move(undone);
    return a;
}

TEST(ImproveRecords, LiveApplicationsAreTheOnesNotUndoneInTheirOrder)
{
    // Four applications: one never undone, one undone at a time, one never undone, and one with an
    // empty undo text.
    ImproveSuggestion suggestion;
    suggestion.applications = {application("a", std::nullopt), application("b", QStringLiteral("2026-01-30T11:05:00Z")),
                               application("c", std::nullopt), application("d", QString())};
    // Live means undone_at holds no value at all. An empty string still holds a value, so "d"
    // counts as undone. Order is kept, and a suggestion with no applications gives an empty list.
    const QList<ImproveApplication> live = suggestion.liveApplications();
    ASSERT_EQ(live.size(), 2) << "an empty undo time still counts as undone";
    EXPECT_EQ(live[0].id, "a");
    EXPECT_EQ(live[1].id, "c");
    EXPECT_TRUE(ImproveSuggestion{}.liveApplications().isEmpty());

    // In the fixture's first suggestion exactly one application is live.
    const auto read = wire::fromJson<ImproveSuggestion>(at("improve_suggestions.json")["suggestions"][0]);
    ASSERT_EQ(read.liveApplications().size(), 1);
    EXPECT_EQ(read.liveApplications()[0].id, "app_2");
}

TEST(ImproveRecords, CountsMayLackAStateButASuggestionMayNotLackItsSection)
{
    QJsonObject list = at("improve_suggestions.json").toObject();
    const auto read = wire::fromJson<ImproveSuggestionList>(list);
    // The counts map only holds the states the relay sent. value() with a default of 0 is how a
    // caller reads a missing state.
    EXPECT_FALSE(read.counts.contains("dismissed"));
    EXPECT_EQ(read.counts.value("dismissed", 0), 0);
    EXPECT_EQ(read.suggestions[1].snoozed_until, QStringLiteral("2026-02-07T09:00:00Z"));
    EXPECT_EQ(read.suggestions[0].snoozed_until, std::nullopt);

    QJsonArray suggestions = list.value("suggestions").toArray();
    QJsonObject second = suggestions[1].toObject();
    // Removing "section" from just the second suggestion must fail the whole list.
    second.remove(QStringLiteral("section"));
    suggestions[1] = second;
    list.insert(QStringLiteral("suggestions"), suggestions);
    EXPECT_THROW(wire::fromJson<ImproveSuggestionList>(list), wire::JsonDecodeError);
}

// One stored-sort input as raw JSON and the expected outcome.
struct SortCase {
    const char *name;
    QByteArray provider;                     // a PresetStoredProvider object
    // Three outcomes in one type: outer nullopt means the read must throw, inner nullopt means the
    // sort reads as absent, and otherwise the expected sort text.
    std::optional<std::optional<QString>> expected;   // outer nullopt: the read fails
};

void PrintTo(const SortCase &c, std::ostream *os)
{
    *os << c.name;
}

class PresetStoredSortRead : public ::testing::TestWithParam<SortCase> {};

TEST_P(PresetStoredSortRead, ReadsATextOrAnObjectOfTexts)
{
    const SortCase &c = GetParam();
    if (!c.expected) {
        // decode() takes raw bytes, so parsing and reading happen in one call, and the error must
        // be a JsonDecodeError either way.
        EXPECT_THROW(wire::decode<PresetStoredProvider>(c.provider), wire::JsonDecodeError);
        return;
    }
    const PresetStoredProvider provider = wire::decode<PresetStoredProvider>(c.provider);
    if (!*c.expected) {
        EXPECT_EQ(provider.sort, std::nullopt);
    } else {
        ASSERT_TRUE(provider.sort.has_value());
        // Only the sort's text is compared. Whether it came from a text or an object is not kept.
        EXPECT_EQ(provider.sort->value, **c.expected);
    }
}

// A text is kept as is, even when empty. An object gives its "by" text, or "balanced" when it has
// none. Null and missing read as absent. A number, a list, an object holding any non-text member
// such as "weight":2, or a non-text "by" all fail.
INSTANTIATE_TEST_SUITE_P(
    Table, PresetStoredSortRead,
    ::testing::Values(
        SortCase{"text", R"({"sort":"price"})", std::optional<QString>(QStringLiteral("price"))},
        SortCase{"object_with_by", R"({"sort":{"by":"latency","partition":"model"}})",
                 std::optional<QString>(QStringLiteral("latency"))},
        SortCase{"empty_object", R"({"sort":{}})", std::optional<QString>(QStringLiteral("balanced"))},
        SortCase{"object_without_by", R"({"sort":{"partition":"none"}})",
                 std::optional<QString>(QStringLiteral("balanced"))},
        SortCase{"empty_text_kept", R"({"sort":""})", std::optional<QString>(QString())},
        SortCase{"null", R"({"sort":null})", std::optional<QString>()},
        SortCase{"missing", R"({})", std::optional<QString>()},
        SortCase{"number", R"({"sort":5})", std::nullopt},
        SortCase{"list", R"({"sort":["price"]})", std::nullopt},
        SortCase{"object_with_number", R"({"sort":{"by":"price","weight":2}})", std::nullopt},
        SortCase{"by_not_text", R"({"sort":{"by":1}})", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PresetRecords, TheSortIsAlwaysWrittenAsAText)
{
    // An object sort is written back as the plain text of its "by", so the "partition" member
    // would not survive a round trip.
    const auto provider = wire::decode<PresetStoredProvider>(R"({"sort":{"by":"throughput"}})");
    EXPECT_EQ(wire::toJson(provider), json(R"({"sort":"throughput"})"));
    // A default provider writes an empty object: an absent sort is left out, not written as null.
    EXPECT_EQ(wire::toJson(PresetStoredProvider{}), json("{}"));
}

TEST(PresetRecords, ListReadsVersionsAndConfigsAsStored)
{
    // The first preset's designated version is its third listed version, number 3, and equals it
    // field for field; the second and third listed versions differ.
    const auto presets = wire::fromJson<QList<InferencePreset>>(at("presets.json")["data"]);
    ASSERT_EQ(presets.size(), 2);
    const InferencePreset &reviewer = presets[0];
    EXPECT_EQ(reviewer.designated_version.version, 3);
    EXPECT_EQ(reviewer.designated_version, reviewer.versions[2]);
    EXPECT_NE(reviewer.versions[1], reviewer.versions[2]);
    const PresetConfig &config = reviewer.designated_version.config;
    EXPECT_EQ(config.models, (QList<QString>{"claude-sonnet-api", "gpt-4.1-mini"}));
    // config.provider is optional and is dereferenced here, so the fixture must hold a provider in
    // this version.
    EXPECT_EQ(config.provider->sort, PresetStoredSort{"latency"});
    EXPECT_EQ(config.max_output_tokens, 4000);
    ASSERT_TRUE(config.plugins.has_value());
    EXPECT_EQ(config.plugins->at(1), (PresetPlugin{"response-healing", std::nullopt}));
    EXPECT_EQ(reviewer.versions[1].config.provider->sort, PresetStoredSort{"price"});
    // A temperature of zero is present and reads as 0.0, distinct from an absent temperature.
    EXPECT_EQ(reviewer.versions[1].config.temperature, 0.0);

    // An empty config object reads with every optional absent and writes back as {}.
    EXPECT_EQ(reviewer.versions[0].config, PresetConfig{}) << "an empty config has every setting absent";
    EXPECT_EQ(wire::toJson(reviewer.versions[0].config), json("{}"));
    EXPECT_TRUE(presets[1].versions.isEmpty());
    // Comparing the optional with a value is true only when it holds one, so the second preset's
    // designated config carries a provider with no sort.
    EXPECT_EQ(presets[1].designated_version.config.provider, PresetStoredProvider{});
}

TEST(PresetRecords, APluginWithoutEnabledIsWrittenWithoutIt)
{
    // An enabled flag that is absent is left out of the output, while false is written explicitly,
    // so "not set" and "off" stay apart on the wire.
    EXPECT_EQ(wire::toJson(PresetPlugin{"response-healing", std::nullopt}), json(R"({"id":"response-healing"})"));
    EXPECT_EQ(wire::toJson(PresetPlugin{"response-healing", false}),
              json(R"({"id":"response-healing","enabled":false})"));
}

TEST(ClassifierRecords, CoverageAndTagsReadAsMaps)
{
    // Coverage is a map of state to count. The second classifier has none, and value() with a
    // default gives 0 for it.
    const auto classifiers = wire::fromJson<QList<UsageClassifier>>(at("classifiers.json")["data"]);
    ASSERT_EQ(classifiers.size(), 2);
    EXPECT_EQ(classifiers[0].coverage.value("failed"), 7);
    EXPECT_TRUE(classifiers[1].coverage.isEmpty());
    EXPECT_EQ(classifiers[1].coverage.value("succeeded", 0), 0);
    EXPECT_EQ(classifiers[0].dimensions[1], (ClassifierDimension{"risk", "Risk", {"low", "high"}}));

    QJsonObject textCount = at("classifiers.json")["data"][0].toObject();
    // A count sent as numeric text is rejected, not converted.
    textCount.insert(QStringLiteral("coverage"), QJsonObject{{"succeeded", "412"}});
    EXPECT_THROW(wire::fromJson<UsageClassifier>(textCount), wire::JsonDecodeError);

    // Activity tags read as a map of name to text. The second entry has an error and no model; the
    // third has no provider and no tags.
    const auto activity = wire::fromJson<QList<ClassificationActivity>>(at("classification_activity.json"));
    ASSERT_EQ(activity.size(), 3);
    EXPECT_EQ(activity[0].tags.value("work"), "bugfix");
    EXPECT_EQ(activity[1].error_code, QStringLiteral("invalid_json"));
    EXPECT_EQ(activity[1].model_id, std::nullopt);
    EXPECT_EQ(activity[2].provider, std::nullopt);
    EXPECT_TRUE(activity[2].tags.isEmpty());
}

TEST(ConnectedAppsRecords, InsightsReadNestedMapsAndAWholeZeroSpend)
{
    QJsonObject object = at("insights.json").toObject();
    const auto insights = wire::fromJson<Insights>(object);
    // Tags are a map of classifier to a map of tag to count, and a classifier may map to an empty
    // map.
    EXPECT_EQ(insights.classification_tags.value("cls_1").value("bugfix"), 201);
    EXPECT_TRUE(insights.classification_tags.value("cls_2").isEmpty());
    EXPECT_EQ(insights.suggestions[0].priority, "warning");
    // The integer 0 is stored as a JSON number, which a double field accepts, so a whole-number
    // spend reads as 0.0.
    object.insert(QStringLiteral("gateway_spend_usd"), 0);
    EXPECT_EQ(wire::fromJson<Insights>(object).gateway_spend_usd, 0.0);
    // A count given as text inside the nested map fails the whole Insights read.
    object.insert(QStringLiteral("classification_tags"), QJsonObject{{"cls_1", QJsonObject{{"bugfix", "1"}}}});
    EXPECT_THROW(wire::fromJson<Insights>(object), wire::JsonDecodeError);
}

TEST(ProjectRecords, AProjectWithoutARootPathStillReads)
{
    // The second project has no root path; it reads as an empty text rather than failing.
    const auto projects = wire::fromJson<QList<TeskProject>>(at("projects.json"));
    ASSERT_EQ(projects.size(), 2);
    EXPECT_TRUE(projects[1].root_path.isEmpty());
    // An empty JSON array decodes to an empty list.
    EXPECT_TRUE(wire::decode<QList<TeskProject>>("[]").isEmpty());
    const auto pack = wire::fromJson<ContextPack>(at("context_pack.json"));
    EXPECT_EQ(pack.character_count, 55);
    // The pack's first item equals the first item of the standalone context-item list, so both
    // answers read items the same way.
    EXPECT_EQ(pack.items.front(), wire::fromJson<QList<ProjectContextItem>>(at("context_items.json")).front());
}

} // namespace
