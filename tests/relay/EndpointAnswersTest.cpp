// What the operations give back: wrapped lists unwrapped, bodies that cannot be written, and an
// abandoned completion.

#include "relay/RelayClient.h"

#include "RelayFixtures.h"
#include "support/Await.h"
#include "support/ScriptedHttpServer.h"
#include "support/Patience.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using relay_fixtures::compact;
using relay_fixtures::fixture;
using relay_fixtures::fixtureJson;
using testing_support::await;
using testing_support::errorOf;

namespace {

// Numbers that JSON cannot represent; each UnwritableBody row puts one into a request body.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Lists come wrapped in a data member and keep the relay's order; saves and designations answer
// with a single item inside data, built here from one fixture entry. Only the classification
// activity list comes as a bare array.
TEST(WrappedLists, PresetsAndClassifiersAreUnwrappedInTheRelaysOrder)
{
    ScriptedHttpServer server;
    RelayClient client(server.baseUrl(), QStringLiteral("t"));

    server.respond(200, fixture("presets.json"));
    const QList<InferencePreset> presets = await(client.inferencePresets());
    ASSERT_EQ(presets.size(), 2);
    EXPECT_EQ(presets[0].slug, "careful-reviewer");
    EXPECT_EQ(presets[1].slug, "scratch");

    // This one scripted answer serves both the save and the designation that follow.
    server.respond(200, "{\"data\":" + compact(fixtureJson("presets.json")["data"][1]) + "}");
    EXPECT_EQ(await(client.saveInferencePreset("scratch", PresetCaptureInput{})).id, "pre_2");
    EXPECT_EQ(await(client.designatePresetVersion("scratch", 1)).designated_version_id, "pv_9");

    server.respond(200, fixture("classifiers.json"));
    const QList<UsageClassifier> classifiers = await(client.usageClassifiers());
    ASSERT_EQ(classifiers.size(), 2);
    EXPECT_EQ(classifiers[1].id, "cls_2");

    server.respond(200, "{\"data\":" + compact(fixtureJson("classifiers.json")["data"][0]) + "}");
    EXPECT_EQ(await(client.saveUsageClassifier(std::nullopt, ClassifierInput{})).name, "Work type");

    server.respond(200, fixture("classification_activity.json"));
    EXPECT_EQ(await(client.classificationActivity()).size(), 3) << "the activity list comes bare";
}

// answer builds the body when the test runs, so fixtures are read then; call awaits one operation
// and throws if the read fails.
struct WrapCase {
    const char *name;
    std::function<QByteArray()> answer;
    std::function<void(const RelayClient &)> call;
};

void PrintTo(const WrapCase &c, std::ostream *os)
{
    *os << c.name;
}

class WrongWrapping : public ::testing::TestWithParam<WrapCase> {};

// Each row gives an operation the wrong wrapping, either a bare list or item where data is
// expected or data around a list that comes bare, or an object where a list is expected; every one
// must fail with a decode error instead of reading something.
TEST_P(WrongWrapping, FailsToRead)
{
    ScriptedHttpServer server;
    server.respond(200, GetParam().answer());
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    EXPECT_THROW(GetParam().call(client), wire::JsonDecodeError);
}

// The content of a fixture's data member, as compact JSON, for answers that drop the wrapping.
QByteArray inner(const char *file)
{
    return compact(fixtureJson(QString::fromLatin1(file))["data"]);
}

// The first entry of a fixture's data list, unwrapped.
QByteArray innerFirst(const char *file)
{
    return compact(fixtureJson(QString::fromLatin1(file))["data"][0]);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WrongWrapping,
    ::testing::Values(
        WrapCase{"bare_preset_list", [] { return inner("presets.json"); },
                 [](const RelayClient &c) { await(c.inferencePresets()); }},
        WrapCase{"bare_saved_preset", [] { return innerFirst("presets.json"); },
                 [](const RelayClient &c) { await(c.saveInferencePreset("s", PresetCaptureInput{})); }},
        WrapCase{"bare_designated_preset", [] { return innerFirst("presets.json"); },
                 [](const RelayClient &c) { await(c.designatePresetVersion("s", 2)); }},
        WrapCase{"bare_classifier_list", [] { return inner("classifiers.json"); },
                 [](const RelayClient &c) { await(c.usageClassifiers()); }},
        WrapCase{"bare_saved_classifier", [] { return innerFirst("classifiers.json"); },
                 [](const RelayClient &c) { await(c.saveUsageClassifier(QStringLiteral("cls_1"), ClassifierInput{})); }},
        WrapCase{"wrapped_activity",
                 [] { return "{\"data\":" + fixture("classification_activity.json") + "}"; },
                 [](const RelayClient &c) { await(c.classificationActivity()); }},
        WrapCase{"wrapped_projects", [] { return "{\"data\":" + fixture("projects.json") + "}"; },
                 [](const RelayClient &c) { await(c.projects()); }},
        WrapCase{"toolkits_as_object", [] { return QByteArray(R"({"github":{"slug":"github"}})"); },
                 [](const RelayClient &c) { await(c.composioToolkits()); }}),
    [](const auto &info) { return std::string(info.param.name); });

struct UnwritableCase {
    const char *name;
    std::function<void(const RelayClient &)> call;
};

void PrintTo(const UnwritableCase &c, std::ostream *os)
{
    *os << c.name;
}

// Starts from the task and channel a preview carries and lets the row change one field, so each
// preview row differs only by its unwritable number.
RoutePreviewInput previewWith(std::function<void(RoutePreviewInput &)> change)
{
    RoutePreviewInput input;
    input.task = QStringLiteral("chat");
    input.channel = QStringLiteral("api");
    change(input);
    return input;
}

class UnwritableBody : public ::testing::TestWithParam<UnwritableCase> {};

// Encoding fails before any connection is made: the server records no request at all.
TEST_P(UnwritableBody, FailsBeforeSendingAnything)
{
    ScriptedHttpServer server;
    server.respond(200, "{}");
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    EXPECT_THROW(GetParam().call(client), wire::JsonEncodeError);
    EXPECT_TRUE(server.requests().isEmpty());
}

// With no token the same calls fail with not signed in, so the token check comes before the body
// is encoded, and still nothing is sent.
TEST_P(UnwritableBody, AMissingTokenIsReportedFirst)
{
    ScriptedHttpServer server;
    RelayClient client(server.baseUrl(), std::nullopt);
    try {
        GetParam().call(client);
        FAIL() << "the call succeeded";
    } catch (const RelayError &error) {
        EXPECT_EQ(error.message(), "not signed in");
    }
    EXPECT_TRUE(server.requests().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnwritableBody,
    ::testing::Values(
        UnwritableCase{"budget_infinite", [](const RelayClient &c) { await(c.saveRouterBudget("monthly", kInfinity)); }},
        UnwritableCase{"budget_nan", [](const RelayClient &c) { await(c.saveRouterBudget("daily", kNaN)); }},
        UnwritableCase{"preview_latency_preference",
                       [](const RelayClient &c) {
                           await(c.previewRoute(previewWith([](RoutePreviewInput &i) {
                               // Infinity sits in the provider preview's middle member, nested
                               // inside the preview body.
                               i.provider = ProviderRoutingPreview{std::nullopt, kInfinity, std::nullopt};
                           })));
                       }},
        UnwritableCase{"preview_cost_cap",
                       [](const RelayClient &c) {
                           await(c.previewRoute(previewWith([](RoutePreviewInput &i) { i.max_cost_usd = kNaN; })));
                       }},
        UnwritableCase{"policy_cap",
                       [](const RelayClient &c) {
                           // Infinity as the policy's per-request cost cap, the second member.
                           await(c.saveRouterPolicy(RouterPolicy{"cost", kInfinity, true, 1, {}}));
                       }},
        UnwritableCase{"key_limit",
                       [](const RelayClient &c) {
                           // NaN as the key's spending limit, the member after the name, as the
                           // create-key rows in the request table show.
                           await(c.createGatewayAPIKey(
                               GatewayAPIKeyInput{"k", kNaN, "daily", std::nullopt, std::nullopt, {}, {}, {}, {},
                                                  std::nullopt}));
                       }},
        UnwritableCase{"classifier_rate",
                       [](const RelayClient &c) {
                           ClassifierInput input;
                           input.sampling_rate = kInfinity;
                           await(c.saveUsageClassifier(std::nullopt, input));
                       }},
        UnwritableCase{"preset_temperature",
                       [](const RelayClient &c) {
                           PresetCaptureInput input;
                           input.temperature = kNaN;
                           await(c.saveInferencePreset("s", input));
                       }}),
    [](const auto &info) { return std::string(info.param.name); });

// A completion input shared by the completion tests; the scripted answers do not depend on its
// values.
GatewayCompletionInput completionInput()
{
    GatewayCompletionInput input;
    input.task = QStringLiteral("reason");
    input.input = QStringLiteral("Plan the fix");
    input.model = QStringLiteral("auto");
    input.max_output_tokens = 4000;
    return input;
}

// The server stalls and never answers; the stop is requested from requestReceived, so it falls
// after the request has gone out, and the await must end with a cancelled TransportError well
// within the patience limit rather than waiting for the stalled answer.
TEST(Completion, StoppingAbandonsTheRequestUnderWay)
{
    ScriptedHttpServer server;
    ScriptedResponse stall;
    stall.stall = true;
    server.respond(stall);
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    std::stop_source stop;

    // requestReceived can only fire while await below runs the event loop, so connecting after
    // creating the task still catches the request.
    auto task = client.complete(completionInput(), stop.get_token());
    // Stopped once the request is under way: the server has it.
    QObject::connect(&server, &ScriptedHttpServer::requestReceived, [&] { stop.request_stop(); });
    QElapsedTimer elapsed;
    elapsed.start();
    try {
        await(std::move(task));
        FAIL() << "the completion finished";
    } catch (const TransportError &error) {
        EXPECT_TRUE(error.isCancelled());
    }
    EXPECT_LT(elapsed.elapsed(), testing_support::kPatienceMs) << "the stalled answer was not waited for";
    // Exactly one request reached the server, so the stop cut short a request already under way.
    ASSERT_EQ(server.requests().size(), 1) << "the request had gone out before it was abandoned";
    EXPECT_EQ(server.requests().front().target, "/v1/complete");
}

// A token stopped before the call cancels it even though the server has a good answer ready.
TEST(Completion, AStopRequestedBeforehandCancelsAtOnce)
{
    ScriptedHttpServer server;
    server.respond(200, fixture("gateway_completion.json"));
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    std::stop_source stop;
    stop.request_stop();
    try {
        await(client.complete(completionInput(), stop.get_token()));
        FAIL() << "the completion finished";
    } catch (const TransportError &error) {
        EXPECT_TRUE(error.isCancelled());
    }
}

TEST(Completion, AnUnstoppedCompletionGivesTheOutput)
{
    ScriptedHttpServer server;
    server.respond(200, fixture("gateway_completion.json"));
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    std::stop_source stop;
    const GatewayCompletion completion = await(client.complete(completionInput(), stop.get_token()));
    EXPECT_TRUE(completion.output.startsWith("1. Read"));
    EXPECT_EQ(completion.request_id, QStringLiteral("req_5521"));
}

// finish_reason may be absent and request_id null, both reading as nullopt; routed_because is
// required and removing it makes the read fail.
TEST(Completion, OneWithoutFinishReasonAndRequestIdReadsButNotOneWithoutItsExplanation)
{
    ScriptedHttpServer server;
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    QJsonObject answer = fixtureJson("gateway_completion.json").toObject();
    answer.remove(QStringLiteral("finish_reason"));
    answer.insert(QStringLiteral("request_id"), QJsonValue::Null);
    server.respond(200, compact(answer));
    const GatewayCompletion completion = await(client.complete(completionInput()));
    EXPECT_EQ(completion.finish_reason, std::nullopt);
    EXPECT_EQ(completion.request_id, std::nullopt);

    answer.remove(QStringLiteral("routed_because"));
    server.respond(200, compact(answer));
    EXPECT_THROW(await(client.complete(completionInput())), wire::JsonDecodeError);
}

// Error texts: the relay's message with its request id in parentheses when there is one, a plain
// error text as is, and for an empty 500 body only the status code.
TEST(RelayFailures, ReachTheCallerWithTheRelaysMessage)
{
    ScriptedHttpServer server;
    server.respond(409, R"({"error":{"message":"budget exhausted"},"request_id":"req_9"})");
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    EXPECT_EQ(errorOf(client.saveRouterBudget("daily", 1)), "budget exhausted (req_9)");
    server.respond(404, R"({"error":"no such key"})");
    EXPECT_EQ(errorOf(client.revokeGatewayAPIKey("gk_x")), "no such key");
    server.respond(500, "");
    EXPECT_EQ(errorOf(client.composioStatus()), "relay returned 500");
}

} // namespace
