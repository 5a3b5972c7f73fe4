/*
 * Checks the text helpers that turn router usage, lanes, budgets, route decisions and generations
 * into console strings. Each test builds fixture values, calls one formatter and compares its
 * exact output. The expectations pin down rounding and decimal places, upper-casing, the " · "
 * separator, singular and plural wording, and which parts are left out when a value is empty or
 * absent.
 */
#include "RouterFixtures.h"
#include "routing/RouterTexts.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace routing;
using namespace fixtures;

TEST(ConsoleTexts, OverviewTiles)
{
    const QList<RouterModel> models = {model(QStringLiteral("a")), model(QStringLiteral("b"), QStringLiteral("API")),
                                       model(QStringLiteral("c"), QStringLiteral("api"), false),
                                       model(QStringLiteral("d"), QStringLiteral("cli"))};
    // Without usage, every usage-based tile shows a dash. The lane count still comes from the
    // models: only one of these four counts as an API lane, and neither the one built with false
    // nor the cli one is among them.
    const auto before = overviewTiles(std::nullopt, models);
    ASSERT_EQ(before.size(), 6);
    QStringList labels, values;
    for (const auto &tile : before) {
        labels << tile.label;
        values << tile.value;
    }
    EXPECT_EQ(labels, (QStringList{"REQUESTS", "SPEND", "FALLBACKS", "CACHE HITS", "API LANES", "PROTECTED"}));
    EXPECT_EQ(values, (QStringList{"—", "—", "—", "—", "1", "—"}));

    RouterUsage u = usage(42, 0.125, 0, 7);
    u.spend_usd = 12.345678;
    u.cache_hit_rate = 1.0;
    values.clear();
    for (const auto &tile : overviewTiles(u, {}))
        values << tile.value;
    // A spend of 12.345678 is kept to four decimals as $12.3457. A fallback rate of 0.125 shows as
    // 12%, and a cache rate of 1.0 as 100%. The empty model list gives 0 API lanes.
    EXPECT_EQ(values, (QStringList{"42", "$12.3457", "12%", "100%", "0", "7"}));
}

TEST(ConsoleTexts, ExecutionLanes)
{
    QList<RouterModel> models = {model(QStringLiteral("a")), model(QStringLiteral("b"), QStringLiteral("api"), false),
                                 model(QStringLiteral("c"), QStringLiteral("api"), false),
                                 model(QStringLiteral("d"), QStringLiteral("cli")), model(QStringLiteral("e"), QStringLiteral("cli"), false)};
    // Only a and d are built without the false flag, so two of the five lanes are counted; an
    // empty list reads 0/0.
    EXPECT_EQ(lanesTitle(models), QStringLiteral("execution lanes 2/5"));
    EXPECT_EQ(lanesTitle({}), QStringLiteral("execution lanes 0/0"));

    RouterModel lane = model(QStringLiteral("fast"));
    lane.capabilities = {QStringLiteral("chat"), QStringLiteral("tools")};
    EXPECT_EQ(laneRouteLine(lane), QStringLiteral("FAST-ENDPOINT · FAST · CHAT, TOOLS"));
    lane.capabilities.clear();
    // With no capabilities the last segment is empty, but the separator before it stays.
    EXPECT_EQ(laneRouteLine(lane), QStringLiteral("FAST-ENDPOINT · FAST · "));

    RouterAdapter adapter;
    adapter.protocol_name = QStringLiteral("anthropic_messages");
    adapter.service_tier = QStringLiteral("default");
    adapter.data_policy = QStringLiteral("zdr");
    adapter.supported_parameters = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    EXPECT_EQ(adapterLine(adapter), QStringLiteral("ANTHROPIC MESSAGES · DEFAULT · ZDR · 3 PARAMS"));

    // 812.5 ms rounds to 813MS and 42.27 tok/s to 42.3, and a count of 1 takes the singular
    // SAMPLE.
    EXPECT_EQ(performanceText(performance(1, 812.5, {}, 42.27)), QStringLiteral("1 SAMPLE / 5M · P50 813MS · P50 42.3 TOK/S"));
    // Absent latency and throughput drop their segments entirely, leaving only the sample count.
    EXPECT_EQ(performanceText(performance(12, {}, {}, {})), QStringLiteral("12 SAMPLES / 5M"));

    ToolCallQuality q = quality(23, 22, 0.957);
    q.error_categories = {{QStringLiteral("timeout"), 1}, {QStringLiteral("bad_json"), 4}};
    // 0.957 is expected as 95%, so the rate is cut down rather than rounded. Of the two error
    // categories only bad_json 4 appears, not timeout 1.
    EXPECT_EQ(toolQualityText(q), QStringLiteral("VEDI DODUZA · 95% VALID · 23 TOOL REQUESTS / 32D · BAD_JSON 4"));
    // An absent valid rate reads as 0%, a single request takes the singular, and with no error
    // categories there is no trailing segment.
    EXPECT_EQ(toolQualityText(quality(1, 1, std::nullopt)), QStringLiteral("VEDI DODUZA · 0% VALID · 1 TOOL REQUEST / 32D"));

    const RouterModel m = model(QStringLiteral("m"));
    // A health value keyed by the endpoint slug (0.4) is preferred over the provider's (0.9).
    EXPECT_EQ(healthText(m, {{m.endpoint_slug, 0.4}, {m.provider, 0.9}}), QStringLiteral("40% HEALTH"));
    // 0.999 shows as 99%, cut down rather than rounded up to 100%.
    EXPECT_EQ(healthText(m, {{m.provider, 0.999}}), QStringLiteral("99% HEALTH"));
    // When neither the endpoint slug nor the provider is a key, there is no health text at all.
    EXPECT_EQ(healthText(m, {{QStringLiteral("other"), 0.5}}), std::nullopt);
}

TEST(ConsoleTexts, Budgets)
{
    RouterBudget b = budget(QStringLiteral("monthly"), 0.06);
    b.spent_usd = 1.5;
    EXPECT_EQ(budgetTitle(b), QStringLiteral("MONTHLY · ACCOUNT"));
    // Spent is shown with four decimals and the limit with two.
    EXPECT_EQ(budgetAmounts(b), QStringLiteral("$1.5000 / $25.00"));
    b.spent_usd = 0;
    EXPECT_EQ(budgetAmounts(b), QStringLiteral("$0.0000 / $25.00"));
    // A third argument scopes the budget to a project instead of the account.
    EXPECT_EQ(budgetTitle(budget(QStringLiteral("daily"), 0, QStringLiteral("p7"))), QStringLiteral("DAILY · PROJECT"));
    EXPECT_EQ(budgetTitle(budget(QStringLiteral("lifetime"), 0)), QStringLiteral("LIFETIME · ACCOUNT"));
    // The fill is clamped to [0, 1], and NaN counts as 0.
    EXPECT_EQ(budgetFill(0), 0);
    EXPECT_EQ(budgetFill(0.5), 0.5);
    EXPECT_EQ(budgetFill(1.2), 1);
    EXPECT_EQ(budgetFill(-0.3), 0);
    EXPECT_EQ(budgetFill(std::nan("")), 0);
}

TEST(ConsoleTexts, DecisionAndLedger)
{
    // Scores are rounded to one decimal, so 0.87 becomes 0.9.
    EXPECT_EQ(candidateScore(12.345), QStringLiteral("12.3"));
    EXPECT_EQ(candidateScore(0.87), QStringLiteral("0.9"));
    RouteCandidate candidate;
    candidate.reasons = {QStringLiteral("quality 80"), QStringLiteral("p50 latency 300 ms")};
    EXPECT_EQ(candidateReasons(candidate), QStringLiteral("QUALITY 80 · P50 LATENCY 300 MS"));
    RouteDecision decision;
    decision.rejected = {{QStringLiteral("a"), QStringLiteral("x")}, {QStringLiteral("b"), QStringLiteral("y")},
                         {QStringLiteral("c"), QStringLiteral("z")}};
    EXPECT_EQ(rejectedTitle(decision), QStringLiteral("3 REJECTED LANE(S)"));
    decision.rejected.resize(1);
    // The count always carries "(S)"; there is no singular form.
    EXPECT_EQ(rejectedTitle(decision), QStringLiteral("1 REJECTED LANE(S)"));
    EXPECT_EQ(rejectionLine(decision.rejected[0]), QStringLiteral("A — X"));

    RouterGeneration g;
    g.task = QStringLiteral("code");
    g.service_tier = QStringLiteral("default");
    g.latency_ms = 842;
    g.input_tokens = 1200;
    g.output_tokens = 334;
    g.fell_back = true;
    // With neither a model id nor an error code set, the title falls back to NO MODEL.
    EXPECT_EQ(generationTitle(g), QStringLiteral("NO MODEL · CODE"));
    // Tokens are input plus output: 1200 + 334 = 1534.
    EXPECT_EQ(generationDetail(g), QStringLiteral("DEFAULT · 842MS · 1534 TOKENS · FELL BACK"));
    g.error_code = QStringLiteral("budget_exceeded");
    // An error code takes the place of NO MODEL, but it is shown as it is, underscores kept.
    EXPECT_EQ(generationTitle(g), QStringLiteral("BUDGET_EXCEEDED · CODE"));
    g.model_id = QStringLiteral("alpha");
    // A model id outranks the error code.
    EXPECT_EQ(generationTitle(g), QStringLiteral("ALPHA · CODE"));
    g.fell_back = false;
    g.cache_hit = g.zero_completion_insured = true;
    g.fell_back = true;
    g.request_id = QStringLiteral("req_0123456789abcdef0123456789");
    // Flags follow in a fixed order, and the request id keeps its case but is cut to its first 12
    // characters.
    EXPECT_EQ(generationDetail(g), QStringLiteral("DEFAULT · 842MS · 1534 TOKENS · FELL BACK · CACHE HIT · "
                                                  "ZERO-COMPLETION PROTECTED · req_01234567"));
    g.fell_back = g.cache_hit = g.zero_completion_insured = false;
    g.request_id = QStringLiteral("req_1");
    EXPECT_EQ(generationDetail(g), QStringLiteral("DEFAULT · 842MS · 1534 TOKENS · req_1"));
    g.request_id = QStringLiteral("e\u0301").repeated(13);   // an accented letter, two code points each
    // Thirteen accented letters of two code points each are cut to twelve whole letters, so the
    // cut counts visible characters and never splits a letter from its accent.
    EXPECT_EQ(generationDetail(g), QStringLiteral("DEFAULT · 842MS · 1534 TOKENS · ") + QStringLiteral("e\u0301").repeated(12));
    g.input_tokens = std::numeric_limits<qint64>::max();
    // Adding 334 output tokens to qint64's maximum is expected to stop at that maximum rather than
    // wrap around.
    EXPECT_TRUE(generationDetail(g).contains(QStringLiteral("9223372036854775807 TOKENS")));
    g.cost_usd = 0.0012345;
    // Costs get five decimals, so 0.0012345 shows as $0.00123.
    EXPECT_EQ(generationCost(g), QStringLiteral("$0.00123"));
    g.cost_usd = 0;
    EXPECT_EQ(generationCost(g), QStringLiteral("$0.00000"));
}
