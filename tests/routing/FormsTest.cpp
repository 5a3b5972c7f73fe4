/*
 * Tests the pure form helpers that turn text fields into request values. checkPreview parses
 * preview fields into PreviewNumbers or an error message, and previewInput builds the request from
 * the fields and those numbers. policyFromFields and capText convert between the policy form and
 * RouterPolicy, and checkBudgetLimit parses a budget limit. Each check returns a std::variant
 * holding either the parsed value or the message for the user. Request bodies are inspected after
 * wire::encode, so the tests see exactly which keys are written.
 */
#include "routing/RouterForms.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

using namespace routing;

namespace {

// Encodes and re-parses, so assertions see exactly the keys the codec writes.
QJsonObject written(const RoutePreviewInput &input)
{
    return QJsonDocument::fromJson(wire::encode(input)).object();
}

} // namespace

// Token counts must be plain non-negative integers: a comma, a leading space, a decimal point,
// empty text or a minus fails, yet "-0" and "+7" pass. The latency budget must be an integer but
// may be negative. Preferred latency and throughput take decimals but reject negatives, inf and
// nan, with separate messages for unreadable and negative values. When several fields fail, the
// earlier check wins, so latency is reported before throughput.
TEST(PreviewForm, ChecksInOrderWithTheirMessages)
{
    struct Case {
        const char *name;
        PreviewFields fields;
        QString message;   // empty: passes
    };
    auto with = [](auto change) {
        PreviewFields f;
        change(f);
        return f;
    };
    const Case cases[] = {
        {"defaults", PreviewFields{}, {}},
        {"grouping comma", with([](auto &f) { f.inputTokens = QStringLiteral("8,000"); }), messages::tokens},
        {"space before", with([](auto &f) { f.inputTokens = QStringLiteral(" 8000"); }), messages::tokens},
        {"decimal point", with([](auto &f) { f.inputTokens = QStringLiteral("80.0"); }), messages::tokens},
        {"empty input", with([](auto &f) { f.inputTokens.clear(); }), messages::tokens},
        {"negative input", with([](auto &f) { f.inputTokens = QStringLiteral("-1"); }), messages::tokens},
        {"negative output", with([](auto &f) { f.outputTokens = QStringLiteral("-5"); }), messages::tokens},
        {"minus zero and plus", with([](auto &f) { f.inputTokens = QStringLiteral("-0"); f.outputTokens = QStringLiteral("+7"); }), {}},
        {"latency budget letters", with([](auto &f) { f.latencyBudget = QStringLiteral("fast"); }), messages::latencyBudget},
        {"latency budget 1.5", with([](auto &f) { f.latencyBudget = QStringLiteral("1.5"); }), messages::latencyBudget},
        {"negative latency budget", with([](auto &f) { f.latencyBudget = QStringLiteral("-100"); }), {}},
        {"latency not a number, throughput negative",
         with([](auto &f) { f.preferredLatency = QStringLiteral("soon"); f.preferredThroughput = QStringLiteral("-1"); }),
         messages::latencyUnreadable},
        {"spaces only", with([](auto &f) { f.preferredThroughput = QStringLiteral("  "); }), messages::throughputUnreadable},
        {"latency inf", with([](auto &f) { f.preferredLatency = QStringLiteral("inf"); }), messages::latencyNegative},
        {"latency nan", with([](auto &f) { f.preferredLatency = QStringLiteral("nan"); }), messages::latencyNegative},
        {"latency minus zero", with([](auto &f) { f.preferredLatency = QStringLiteral("-0"); }), {}},
        {"throughput negative", with([](auto &f) { f.preferredThroughput = QStringLiteral("-2"); }), messages::throughputNegative},
        {"throughput inf", with([](auto &f) { f.preferredThroughput = QStringLiteral("INF"); }), messages::throughputNegative},
    };
    // A passing case must hold PreviewNumbers, and a failing one must hold exactly the expected
    // message.
    for (const Case &c : cases) {
        const auto result = checkPreview(c.fields);
        if (c.message.isEmpty())
            EXPECT_TRUE(std::holds_alternative<PreviewNumbers>(result)) << c.name;
        else
            EXPECT_EQ(std::get_if<QString>(&result) ? *std::get_if<QString>(&result) : QString(), c.message) << c.name;
    }
    EXPECT_EQ(messages::tokens, QStringLiteral("Token estimates must be non-negative whole numbers."));
    EXPECT_EQ(messages::budget, QStringLiteral("Budget must be a positive dollar amount."));
}

// The default fields give five keys: the code task, 8000 and 2000 tokens, channel any, and one
// tool whose schema is compared byte for byte.
TEST(PreviewForm, RequestBody)
{
    PreviewFields fields;
    PreviewNumbers numbers = std::get<PreviewNumbers>(checkPreview(fields));
    QJsonObject body = written(previewInput(fields, numbers));
    EXPECT_EQ(body.keys(), (QStringList{"channel", "estimated_output_tokens", "input_tokens", "task", "tools"}));
    EXPECT_EQ(body[QStringLiteral("task")], QStringLiteral("code"));
    EXPECT_EQ(body[QStringLiteral("input_tokens")].toInteger(), 8000);
    EXPECT_EQ(body[QStringLiteral("estimated_output_tokens")].toInteger(), 2000);
    EXPECT_EQ(body[QStringLiteral("channel")], QStringLiteral("any"));
    const QJsonObject tool = body[QStringLiteral("tools")].toArray()[0].toObject();
    EXPECT_EQ(QJsonDocument(tool).toJson(QJsonDocument::Compact),
              QByteArray(R"({"function":{"name":"project_action","parameters":{"additionalProperties":false,"properties":{"action":{"type":"string"}},"required":["action"],"type":"object"}},"type":"function"})"));

    fields.channel = QStringLiteral("cli");   // the checkbox keeps its tick but sends nothing
    EXPECT_FALSE(written(previewInput(fields, numbers)).contains(QStringLiteral("tools")));
    // On the api channel the tool is sent only while previewToolCall is set.
    fields.channel = QStringLiteral("api");
    fields.previewToolCall = false;
    EXPECT_FALSE(written(previewInput(fields, numbers)).contains(QStringLiteral("tools")));

    // A preferred latency on its own is sent under provider as preferred_max_latency, written as
    // the integer 2.
    fields.preferredLatency = QStringLiteral("2");
    numbers = std::get<PreviewNumbers>(checkPreview(fields));
    body = written(previewInput(fields, numbers));
    EXPECT_EQ(QJsonDocument(body[QStringLiteral("provider")].toObject()).toJson(QJsonDocument::Compact),
              QByteArray(R"({"preferred_max_latency":2})"));

    fields.preferredLatency.clear();
    fields.providerSort = QStringLiteral("price");
    fields.sortPartition = QStringLiteral("none");
    // The negative latency budget is passed through unchanged as latency_budget_ms. With no cap on
    // this form, max_cost_usd is left out.
    fields.latencyBudget = QStringLiteral("-100");
    numbers = std::get<PreviewNumbers>(checkPreview(fields));
    body = written(previewInput(fields, numbers));
    EXPECT_EQ(QJsonDocument(body[QStringLiteral("provider")].toObject()).toJson(QJsonDocument::Compact),
              QByteArray(R"({"sort":{"by":"price","partition":"none"}})"));
    EXPECT_EQ(body[QStringLiteral("latency_budget_ms")].toInteger(), -100);
    EXPECT_FALSE(body.contains(QStringLiteral("max_cost_usd")));

    // A sort of "router" with no preferences sends no provider object, and an empty latency budget
    // drops its key.
    fields.providerSort = QStringLiteral("router");
    fields.latencyBudget.clear();
    numbers = std::get<PreviewNumbers>(checkPreview(fields));
    body = written(previewInput(fields, numbers));
    EXPECT_FALSE(body.contains(QStringLiteral("provider")));
    EXPECT_FALSE(body.contains(QStringLiteral("latency_budget_ms")));
}

// An empty cap means no cap, and its key is left out. Any readable number, including zero and
// negatives, is sent as given. Letters or surrounding spaces are reported with messages::costCap.
// The allowlist passes through unchanged.
TEST(PolicyForm, CapAndAllowlist)
{
    struct Case {
        const char *cap;
        std::optional<double> sent;
        bool reported;
    };
    const Case cases[] = {{"", std::nullopt, false},   {"0.05", 0.05, false}, {"-1", -1.0, false},
                          {"0", 0.0, false},           {"1e-3", 0.001, false}, {"abc", std::nullopt, true},
                          {" 0.05", std::nullopt, true}, {"0.05 ", std::nullopt, true}};
    for (const Case &c : cases) {
        PolicyFields fields;
        fields.maxCost = QString::fromLatin1(c.cap);
        fields.allowedProviders = {QStringLiteral("openai")};
        const auto result = policyFromFields(fields);
        if (c.reported) {
            EXPECT_EQ(std::get<QString>(result), messages::costCap) << c.cap;
            continue;
        }
        const RouterPolicy policy = std::get<RouterPolicy>(result);
        EXPECT_EQ(policy.max_cost_per_request, c.sent) << c.cap;
        EXPECT_EQ(policy.allowed_providers, QList<QString>{QStringLiteral("openai")});
        const QJsonObject body = QJsonDocument::fromJson(wire::encode(policy)).object();
        EXPECT_EQ(body.contains(QStringLiteral("max_cost_per_request")), c.sent.has_value()) << c.cap;
    }
    PolicyFields fresh;
    // A fresh form encodes to the default policy. QJsonObject keeps its keys sorted, which fixes
    // the compared byte order.
    const QJsonObject body = QJsonDocument::fromJson(wire::encode(std::get<RouterPolicy>(policyFromFields(fresh)))).object();
    EXPECT_EQ(QJsonDocument(body).toJson(QJsonDocument::Compact),
              QByteArray(R"({"allowed_providers":[],"fallback_enabled":true,"max_fallbacks":2,"strategy":"balanced"})"));

    RouterPolicy received;
    received.max_cost_per_request = 1;
    // capText writes 1 as "1.0", a very small cap in exponent form, and no cap as empty text.
    EXPECT_EQ(capText(received), QStringLiteral("1.0"));
    received.max_cost_per_request = 0.00001;
    EXPECT_EQ(capText(received), QStringLiteral("1e-05"));
    received.max_cost_per_request.reset();
    EXPECT_EQ(capText(received), QString());
}

// A limit must be a positive, fully numeric amount. Exponent form is accepted, while spaces,
// units, zero, negatives and nan are refused. Infinity passes this check, so a save of "inf" fails
// only when it is encoded.
TEST(BudgetForm, LimitTable)
{
    const struct {
        const char *text;
        std::optional<double> limit;
    } cases[] = {{"25", 25},   {"0.01", 0.01}, {"1e3", 1000}, {"0", {}},     {"-5", {}},
                 {"ten", {}},  {"5USD", {}},   {" 5", {}},    {"", {}},      {"nan", {}}};
    for (const auto &c : cases) {
        const auto result = checkBudgetLimit(QString::fromLatin1(c.text));
        if (c.limit)
            EXPECT_EQ(std::get<double>(result), *c.limit) << c.text;
        else
            EXPECT_EQ(std::get<QString>(result), messages::budget) << c.text;
    }
    EXPECT_TRUE(std::isinf(std::get<double>(checkBudgetLimit(QStringLiteral("inf")))));
}
