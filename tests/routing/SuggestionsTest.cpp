/*
 * Tables the rules by which routerSuggestions turns RouterFigures into lines of advice. Each case
 * gives figures that should make one rule speak, or none, and compares the whole list of lines.
 * quiet() keeps the budget rule silent so it does not add a line to every case. A second test
 * checks the order of the lines when several rules speak at once.
 */
#include "RouterFixtures.h"
#include "routing/RouterTexts.h"

#include <gtest/gtest.h>

using namespace routing;
using namespace fixtures;

namespace {

// The expected texts are exact, so changing a suggestion's wording breaks these tests.
const QString noBudget =
    QStringLiteral("No hard spend budget is set. Add one below before enabling unattended API agents.");
const QString noApiLane = QStringLiteral(
    "No API lane is execution-ready. Add an adapter endpoint and its named credential to the relay inventory.");

/// Figures with one budget far from its limit, so only the rule under test speaks.
RouterFigures quiet()
{
    // One budget at 10%, far below the 0.8 warning, so neither the missing-budget line nor a
    // near-limit line appears.
    RouterFigures f;
    f.budgets = {budget(QStringLiteral("monthly"), 0.1)};
    return f;
}

struct Case {
    const char *name;
    RouterFigures figures;
    QStringList expected;
};

} // namespace

TEST(Suggestions, EachRuleAsATable)
{
    std::vector<Case> cases;
    {
        RouterFigures f;   // the first frame and a failed first load: only the budget line
        cases.push_back({"nothing loaded", f, {noBudget}});
    }
    {
        RouterFigures f = quiet();
        // Only an available model whose channel is exactly lowercase "api" counts as ready. The
        // cli model, the unavailable api lane and "API" do not count, and adding one ready model
        // silences the line.
        f.models = {model(QStringLiteral("claude"), QStringLiteral("cli")),
                    model(QStringLiteral("api-off"), QStringLiteral("api"), false),
                    model(QStringLiteral("caps"), QStringLiteral("API"))};
        cases.push_back({"no ready API lane", f, {noApiLane}});
        f.models << model(QStringLiteral("ready"));
        cases.push_back({"one ready API lane", f, {}});
    }
    {
        RouterFigures f = quiet();
        // The fallback line needs at least three requests and a rate of at least 0.2. The
        // percentage truncates, so 0.29 shows as 28%.
        f.usage = usage(3, 0.2);
        cases.push_back({"fallbacks at 20%", f, {QStringLiteral("Fallbacks are serving 20% of requests. Check the primary provider or move a healthier lane earlier.")}});
        f.usage = usage(3, 0.29);
        cases.push_back({"fallbacks at 0.29", f, {QStringLiteral("Fallbacks are serving 28% of requests. Check the primary provider or move a healthier lane earlier.")}});
        f.usage = usage(2, 0.9);
        cases.push_back({"two requests", f, {}});
        f.usage = usage(3, 0.19);
        cases.push_back({"fallbacks below 20%", f, {}});
    }
    {
        RouterFigures f = quiet();
        // Any cache hit reports its count, in the singular for one. With no hits, the opt-in hint
        // needs at least ten requests.
        f.usage = usage(1, 0, 1);
        cases.push_back({"one cache hit", f, {QStringLiteral("The local response cache served 1 request without provider tokens or cost.")}});
        f.usage = usage(50, 0, 2);
        cases.push_back({"two cache hits", f, {QStringLiteral("The local response cache served 2 requests without provider tokens or cost.")}});
        f.usage = usage(9);
        cases.push_back({"nine requests, no hits", f, {}});
        f.usage = usage(10);
        cases.push_back({"ten requests, no hits", f, {QStringLiteral("No response-cache hits yet. Deterministic agent retries and test workflows can opt in with X-OpenRouter-Cache: true.")}});
    }
    {
        RouterFigures f = quiet();
        // Insured responses are counted with the same singular and plural wording.
        f.usage = usage(1, 0, 0, 1);
        cases.push_back({"one insured", f, {QStringLiteral("Zero-completion insurance protected 1 empty or error-finished provider response from being recorded as spend.")}});
        f.usage = usage(1, 0, 0, 3);
        cases.push_back({"three insured", f, {QStringLiteral("Zero-completion insurance protected 3 empty or error-finished provider responses from being recorded as spend.")}});
    }
    {
        RouterFigures f = quiet();
        // The 0.5 and 0.6 providers are reported and the 0.75 one is not. Names keep the case the
        // figures give them.
        f.providerHealth = {{QStringLiteral("openai"), 0.5}, {QStringLiteral("Anthropic"), 0.6}, {QStringLiteral("xai"), 0.75}};
        cases.push_back({"health", f, {QStringLiteral("Recent failures lowered health for Anthropic, openai. Routing already deprioritizes these providers.")}});
    }
    {
        RouterFigures f;
        // Only the first budget at or above 0.8, in list order, gives a line, so the 0.99 budget
        // after it adds nothing. A project id makes it a project budget, and 1.25 shows as 125%.
        f.budgets = {budget(QStringLiteral("monthly"), 0.79), budget(QStringLiteral("daily"), 0.95, QStringLiteral("p7")),
                     budget(QStringLiteral("weekly"), 0.99)};
        cases.push_back({"first budget near its limit", f, {QStringLiteral("The daily project budget is 95% used.")}});
        f.budgets = {budget(QStringLiteral("weekly"), 0.8)};
        cases.push_back({"exactly 0.8", f, {QStringLiteral("The weekly account budget is 80% used.")}});
        f.budgets = {budget(QStringLiteral("lifetime"), 1.25)};
        cases.push_back({"over the limit", f, {QStringLiteral("The lifetime account budget is 125% used.")}});
        f.budgets = {budget(QStringLiteral("monthly"), 0.79)};
        cases.push_back({"all below 0.8", f, {}});
    }
    {
        RouterFigures f = quiet();
        f.models = {model(QStringLiteral("a"), QStringLiteral("api"), true, QStringLiteral("Alpha")),
                    model(QStringLiteral("b"), QStringLiteral("api"), true, QStringLiteral("Beta"))};
        // The fastest model is named only when it is at least 1.5 times the next: 150 against 100
        // passes, and 149.9 fails. A fastest entry whose id matches no model gives no line. A lone
        // entry speaks even at zero.
        f.modelPerformance = {{QStringLiteral("a"), performance(3, {}, {}, 100)},
                              {QStringLiteral("b"), performance(3, {}, {}, 150)}};
        cases.push_back({"throughput 1.5x", f, {QStringLiteral("Beta is delivering the highest observed throughput at 150.0 tokens/sec. Prefer throughput sorting for batch work.")}});
        f.modelPerformance[QStringLiteral("b")] = performance(3, {}, {}, 149.9);
        cases.push_back({"throughput below 1.5x", f, {}});
        f.modelPerformance = {{QStringLiteral("a"), performance(3, {}, {}, 100)},
                              {QStringLiteral("ghost"), performance(3, {}, {}, 400)}};
        cases.push_back({"fastest names no model", f, {}});
        f.modelPerformance = {{QStringLiteral("a"), performance(3, {}, {}, 0)}};
        cases.push_back({"one entry at zero", f, {QStringLiteral("Alpha is delivering the highest observed throughput at 0.0 tokens/sec. Prefer throughput sorting for batch work.")}});
        f.modelPerformance = {{QStringLiteral("a"), performance(2, {}, {}, 10)}, {QStringLiteral("b"), performance(3, {}, {}, 100)}};
        cases.push_back({"too few samples", f, {}});
    }
    {
        RouterFigures f = quiet();
        f.models = {model(QStringLiteral("a"), QStringLiteral("api"), true, QStringLiteral("zeta")),
                    model(QStringLiteral("b"), QStringLiteral("api"), true, QStringLiteral("Beta"))};
        // A model is volatile when its p90 is at least twice its p50: 200 against 100 counts,
        // 199.9 does not. Five samples suffice and four do not, and ids without a model are left
        // out. Names come out by display name, not in id order.
        f.modelPerformance = {{QStringLiteral("a"), performance(5, 100, 200, {})},
                              {QStringLiteral("b"), performance(5, 100, 250, {})},
                              {QStringLiteral("ghost"), performance(9, 1, 100, {})}};
        cases.push_back({"tail latency", f, {QStringLiteral("Tail latency is volatile for Beta, zeta. Add a p90 latency preference for interactive requests.")}});
        f.modelPerformance = {{QStringLiteral("a"), performance(5, 100, 199.9, {})}, {QStringLiteral("b"), performance(4, 100, 900, {})}};
        cases.push_back({"tail latency steady or too few", f, {}});
    }
    {
        RouterFigures f = quiet();
        f.models = {model(QStringLiteral("a"), QStringLiteral("api"), true, QStringLiteral("Alpha")),
                    model(QStringLiteral("b"), QStringLiteral("api"), true, QStringLiteral("Beta"))};
        // The lowest valid rate below 0.8 among known models is reported with its counts, so Alpha
        // at 0.5 wins over Beta at 0.7 and the ghost id is skipped. A rate of exactly 0.8 is not
        // low, four samples are too few, and a missing rate gives nothing.
        f.toolCallQuality = {{QStringLiteral("a"), quality(18, 9, 0.5)}, {QStringLiteral("b"), quality(10, 7, 0.7)},
                             {QStringLiteral("ghost"), quality(10, 1, 0.1)}};
        cases.push_back({"worst tool calls", f, {QStringLiteral("Alpha emitted schema-valid calls on 9 of 18 observed tool requests. Local Vedi Doduza will deprioritize it for agent tools.")}});
        f.toolCallQuality = {{QStringLiteral("a"), quality(18, 9, 0.8)}, {QStringLiteral("b"), quality(4, 0, 0.0)}};
        cases.push_back({"exactly 0.8 or too few", f, {}});
        f.toolCallQuality = {{QStringLiteral("b"), quality(9, 0, std::nullopt)}};
        cases.push_back({"no rate", f, {}});
    }
    for (const Case &c : cases)
        EXPECT_EQ(routerSuggestions(c.figures), c.expected) << c.name;
}

TEST(Suggestions, RulesSpeakInTheirOrder)
{
    // Figures that make six rules speak at once: a cli-only model list, ten requests with half
    // falling back and no cache hits, two insured responses, one low-health provider and no
    // budget.
    RouterFigures f;
    f.models = {model(QStringLiteral("claude"), QStringLiteral("cli"))};
    f.usage = usage(10, 0.5, 0, 2);
    f.providerHealth = {{QStringLiteral("p"), 0.1}};
    const QStringList lines = routerSuggestions(f);
    // The lines come in this fixed order, with the missing-budget line last.
    ASSERT_EQ(lines.size(), 6);
    EXPECT_EQ(lines[0], noApiLane);
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Fallbacks are serving 50%")));
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("No response-cache hits yet.")));
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("Zero-completion insurance protected 2")));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("Recent failures lowered health for p.")));
    EXPECT_EQ(lines[5], noBudget);
}
