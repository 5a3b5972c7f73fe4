// The console store against the stand-in relay (generations made through v1/complete) and
// against scripted relays where failures and stalls must be forced.

#include <QSignalSpy>
#include "RouterRelay.h"

#include "routing/Numbers.h"
#include "routing/RouterConsoleStore.h"
#include "support/ScriptedHttpServer.h"

#include <QJsonArray>
#include <QTest>

#include <gtest/gtest.h>

using namespace routing_test;
using testing_support::await;

namespace {

// A catalog answer with no models and a default policy. It lets a scripted relay get past the
// catalog request so that a later request can fail.
const QByteArray kEmptyCatalog = R"({"models": [], "policy": {"strategy": "quality", "fallback_enabled": true,
    "max_fallbacks": 2, "allowed_providers": []}, "provider_health": {}, "model_performance": {},
    "tool_call_quality": {}, "adapters": []})";

// Wraps one fixed client as the store's ClientSource. Tests that switch clients mid-test pass a
// lambda over a variable instead.
ClientSource sourceFor(RelayClientPtr client)
{
    return [client] { return client; };
}

RelayClientPtr clientOf(const ScriptedHttpServer &server)
{
    return std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("token"));
}

} // namespace

// A cost policy and a 25-dollar monthly budget are set, then three completions run. A single load
// must then assemble tiles, generations, lanes, performance, adapters, health, budgets and advice
// from the same records. Each completion is expected to reach offline-demo after falling back,
// which produces the 100% fallback tile and the matching advice.
TEST(ConsoleStore, LoadsTheLedgerTilesLanesAndBudgetsFromGenerationsMadeThroughComplete)
{
    RouterRelay relay;
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
    relay.call("POST", QStringLiteral("v1/router/policy"),
               R"({"strategy": "cost", "fallback_enabled": true, "max_fallbacks": 2, "allowed_providers": []})");
    relay.call("POST", QStringLiteral("v1/router/budgets"), R"({"period": "monthly", "limit_usd": 25})");
    for (int i = 0; i < 3; ++i) {
        const GatewayCompletion answer = relay.complete(QStringLiteral("Summarise step %1").arg(i));
        EXPECT_EQ(answer.model, QStringLiteral("offline-demo"));
        EXPECT_TRUE(answer.fell_back);
    }

    RouterConsoleStore store(sourceFor(relay.client));
    // A new store already reports loading and not loaded before load() runs.
    EXPECT_TRUE(store.isLoading());
    EXPECT_FALSE(store.hasLoaded());
    await(store.load());
    EXPECT_FALSE(store.isLoading());
    EXPECT_TRUE(store.hasLoaded());
    EXPECT_EQ(store.errorMessage(), std::nullopt);

    QStringList values;
    for (const auto &tile : routing::overviewTiles(store.usage(), store.models()))
        values << tile.value;
    ASSERT_TRUE(store.usage());
    // The first tile is the request count, three here. The second must equal the summed generation
    // costs formatted by routing::money with four decimals.
    EXPECT_EQ(values[0], QStringLiteral("3"));
    double spend = 0;
    for (const RouterGeneration &g : store.generations())
        spend += g.cost_usd;
    EXPECT_GT(spend, 0);
    EXPECT_EQ(values[1], routing::money(spend, 4));
    // The remaining tiles are compared as exact text, so any change to their formatting shows up
    // here.
    EXPECT_EQ(values.mid(2), (QStringList{"100%", "0%", "2", "3"}));

    ASSERT_EQ(store.generations().size(), 3);
    // first() is taken as the newest, so generations are held newest first. Its two attempts match
    // a request that fell back once.
    const RouterGeneration &newest = store.generations().first();
    EXPECT_EQ(routing::generationTitle(newest), QStringLiteral("OFFLINE-DEMO · REASON"));
    EXPECT_TRUE(routing::generationDetail(newest).contains(QStringLiteral("FELL BACK · ZERO-COMPLETION PROTECTED")));
    EXPECT_EQ(newest.attempts.size(), 2);

    QStringList lanes;
    for (const RouterModel &m : store.models())
        lanes << m.id;
    EXPECT_EQ(lanes, (QStringList{"claude-subscription", "codex-subscription", "flaky", "offline-demo"}));
    EXPECT_EQ(routing::lanesTitle(store.models()), QStringLiteral("execution lanes 2/4"));
    ASSERT_TRUE(store.modelPerformance().contains(QStringLiteral("offline-demo")));
    EXPECT_TRUE(routing::performanceText(store.modelPerformance()[QStringLiteral("offline-demo")])
                    .startsWith(QStringLiteral("3 SAMPLES / 5M · P50 ")));
    EXPECT_EQ(routing::adapterLine(store.adapters()[QStringLiteral("offline-demo")]),
              QStringLiteral("OFFLINE · DEFAULT · ZDR · 3 PARAMS"));
    // Failures recorded for flakyco are expected to bring its health below 0.75.
    EXPECT_LT(store.providerHealth()[QStringLiteral("flakyco")], 0.75);

    ASSERT_EQ(store.budgets().size(), 1);
    EXPECT_EQ(routing::budgetTitle(store.budgets()[0]), QStringLiteral("MONTHLY · ACCOUNT"));
    // The budget's spent amount must equal the usage spend, so both reflect the same three
    // generations.
    EXPECT_DOUBLE_EQ(store.budgets()[0].spent_usd, store.usage()->spend_usd);
    EXPECT_EQ(store.policyFields().strategy, QStringLiteral("cost"));

    const QStringList advice = store.suggestions();
    EXPECT_TRUE(advice.contains(QStringLiteral("Fallbacks are serving 100% of requests. Check the primary provider or "
                                               "move a healthier lane earlier.")));
    EXPECT_TRUE(advice.contains(QStringLiteral("Recent failures lowered health for flakyco. Routing already "
                                               "deprioritizes these providers.")));
}

// A reload that brings the same lanes and adapters changes no lane row: the rows are patched,
// not rebuilt on every load.
TEST(ConsoleStore, AReloadOfTheSameCatalogChangesNoLaneRow)
{
    RouterRelay relay;
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
    RouterConsoleStore store(sourceFor(relay.client));
    await(store.load());
    ASSERT_FALSE(store.models().isEmpty());
    // The spy is attached after the first load, so only changes made by the second load are
    // counted.
    QSignalSpy changed(&store, &RouterConsoleStore::rowsChanged);
    await(store.load());
    EXPECT_EQ(store.errorMessage(), std::nullopt);
    EXPECT_EQ(changed.count(), 0);
}

// preview() first saves the policy being edited, keeping the cap and allowlist that were loaded.
// It then asks the relay for a route decision and reloads the lanes.
TEST(ConsoleStore, PreviewSavesThePolicyOnScreenWithTheLoadedAllowlistThenReloadsLanes)
{
    RouterRelay relay;
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
    relay.call("POST", QStringLiteral("v1/router/policy"),
               R"({"strategy": "balanced", "max_cost_per_request": 1, "fallback_enabled": true, "max_fallbacks": 2,
                   "allowed_providers": ["orvanta-offline"]})");
    RouterConsoleStore store(sourceFor(relay.client));
    await(store.load());
    // A loaded cap of 1 appears in the editor as "1.0".
    EXPECT_EQ(store.policyFields().maxCost, QStringLiteral("1.0"));

    store.setStrategy(QStringLiteral("latency"));
    store.setMaxFallbacks(0);
    store.previewFields().channel = QStringLiteral("api");
    store.preview();
    // preview() runs asynchronously. isPreviewing turns true at once, and canPreview stays false
    // until the request ends.
    EXPECT_TRUE(store.isPreviewing());
    EXPECT_FALSE(store.canPreview());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.isPreviewing(); }, 30'000));
    ASSERT_EQ(store.errorMessage(), std::nullopt) << store.errorMessage()->toStdString();

    const QJsonObject policy = relay.call("GET", QStringLiteral("v1/router/catalog"))[QStringLiteral("policy")].toObject();
    EXPECT_EQ(policy[QStringLiteral("strategy")], QStringLiteral("latency"));
    EXPECT_EQ(policy[QStringLiteral("max_cost_per_request")].toDouble(), 1.0);
    EXPECT_EQ(policy[QStringLiteral("max_fallbacks")].toInteger(), 0);
    // Although the editor changed only strategy and fallbacks, the saved policy keeps the loaded
    // cap and allowlist.
    EXPECT_EQ(policy[QStringLiteral("allowed_providers")].toArray(), QJsonArray{QStringLiteral("orvanta-offline")});

    ASSERT_TRUE(store.decision());
    EXPECT_EQ(store.decision()->primary.model.id, QStringLiteral("offline-demo"));
    // With max_fallbacks at 0 no fallback lane is chosen. The allowlist rejects the lane whose
    // provider is not on it, with the relay's reason text.
    EXPECT_TRUE(store.decision()->fallbacks.isEmpty());
    QStringList rejected;
    for (const RouteRejection &r : store.decision()->rejected)
        rejected << r.model_id + QLatin1Char(':') + r.reason;
    EXPECT_TRUE(rejected.contains(QStringLiteral("flaky:provider flakyco is not in the policy's allowed providers")))
        << rejected.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(store.policyFields().strategy, QStringLiteral("latency"));   // the reload leaves the editor alone

    // A cap that cannot be read is reported and nothing is saved.
    store.setMaxCost(QStringLiteral("0.05 "));
    store.preview();
    // The trailing space makes the cap unreadable. The check fails before any request, so no
    // preview starts.
    EXPECT_EQ(store.errorMessage(), routing::messages::costCap);
    EXPECT_FALSE(store.isPreviewing());
    store.setMaxCost(QStringLiteral("0.05"));
    // With the cap readable again, an unreadable latency budget is the next error reported.
    // Neither failure saved anything, as the unchanged cap of 1.0 shows.
    store.previewFields().latencyBudget = QStringLiteral("soon");
    store.preview();
    EXPECT_EQ(store.errorMessage(), routing::messages::latencyBudget);
    const QJsonObject unchanged = relay.call("GET", QStringLiteral("v1/router/catalog"))[QStringLiteral("policy")].toObject();
    EXPECT_EQ(unchanged[QStringLiteral("max_cost_per_request")].toDouble(), 1.0);

    // A relay failure shows its message and leaves the last decision.
    store.previewFields().latencyBudget = QStringLiteral("1");
    // With this latency budget the relay answers with an error. Its message is shown, and the
    // decision from the earlier preview stays in place.
    store.preview();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.isPreviewing(); }, 30'000));
    ASSERT_TRUE(store.errorMessage());
    EXPECT_TRUE(store.errorMessage()->startsWith(QStringLiteral("no execution lane is available for this request")));
    EXPECT_EQ(store.decision()->primary.model.id, QStringLiteral("offline-demo"));
}

// Saving a policy needs a successful load first, but saving a budget does not.
TEST(ConsoleStore, NoPolicyIsSavedBeforeALoadHasSucceededButABudgetIs)
{
    RouterRelay relay;
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
    ScriptedHttpServer starting;
    starting.respond(503, R"({"error": {"message": "relay is starting"}})");
    RelayClientPtr current = clientOf(starting);
    // The lambda reads current on every use, so assigning current later redirects the store's next
    // requests.
    RouterConsoleStore store([&current] { return current; });
    EXPECT_FALSE(store.canPreview());
    EXPECT_TRUE(store.canSaveBudget()) << "before any load";

    // A failed load: the policy on screen is not the relay's, so it is not saved.
    await(store.load());
    EXPECT_EQ(store.errorMessage(), QStringLiteral("relay is starting"));
    starting.clear();
    store.preview();
    // After clear(), an empty request list shows that preview sent nothing.
    EXPECT_TRUE(starting.requests().isEmpty());
    EXPECT_FALSE(store.isPreviewing());

    // A budget limit stands alone: it is set all the same, and the list read again.
    current = relay.client;
    EXPECT_TRUE(store.canSaveBudget());
    store.saveBudget();
    EXPECT_TRUE(store.isSavingBudget());
    EXPECT_FALSE(store.canSaveBudget()) << "one save at a time";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.isSavingBudget(); }, 30'000));
    EXPECT_EQ(store.errorMessage(), std::nullopt);
    ASSERT_EQ(store.budgets().size(), 1);
    // Neither period nor limit was set, so the store's defaults produce a monthly budget of 25.
    // The id is written as scope:period.
    EXPECT_EQ(store.budgets()[0].id(), QStringLiteral("account:monthly"));
    EXPECT_EQ(store.budgets()[0].limit_usd, 25);
    // A successful budget save alone does not make the store count as loaded.
    EXPECT_FALSE(store.hasLoaded());
}

// Both usage and budgets fail, but the message names usage, the first failure in the store's
// order. The catalog that did arrive is not applied, so the editor keeps its default strategy.
TEST(ConsoleStore, AFailedLoadChangesNothingAndNamesTheFirstFailureInOrder)
{
    ScriptedHttpServer server;
    server.setHandler([](const RecordedRequest &request) -> ScriptedResponse {
        if (request.target.endsWith("catalog"))
            return {200, kEmptyCatalog};
        if (request.target.endsWith("usage"))
            return {500, R"({"error": {"message": "usage broke"}})"};
        if (request.target.endsWith("budgets"))
            return {500, R"({"error": {"message": "budgets broke"}})"};
        return {200, "[]"};
    });
    RouterConsoleStore store(sourceFor(clientOf(server)));
    await(store.load());
    EXPECT_EQ(store.errorMessage(), QStringLiteral("usage broke"));
    EXPECT_FALSE(store.isLoading());
    EXPECT_FALSE(store.hasLoaded());
    EXPECT_EQ(store.policyFields().strategy, QStringLiteral("balanced"));   // the catalog that arrived is dropped
    EXPECT_FALSE(store.usage());
    // With no budget loaded, the missing-budget advice is the only suggestion.
    EXPECT_EQ(store.suggestions(), QStringList{QStringLiteral(
        "No hard spend budget is set. Add one below before enabling unattended API agents.")});
}

// A load started while an older one is stuck takes effect. Once the older task is finished, it
// must not overwrite the results or leave the store marked as loading.
TEST(ConsoleStore, OnlyTheNewestOfOverlappingLoadsApplies)
{
    RouterRelay relay;
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
    ScriptedHttpServer stalled;
    ScriptedResponse never;
    never.stall = true;
    stalled.respond(never);

    RelayClientPtr current = clientOf(stalled);
    RouterConsoleStore store([&current] { return current; });
    QCoro::Task<void> older = store.load();
    // Waiting until all four requests reach the stalled server ensures the older load is
    // mid-flight before the newer one starts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stalled.requests().size() == 4; }, 10'000));
    current = relay.client;
    QCoro::Task<void> newer = store.load();
    await(std::move(newer));
    await(std::move(older));   // abandoned: it ends without touching the store
    EXPECT_TRUE(store.hasLoaded());
    EXPECT_FALSE(store.isLoading());
    EXPECT_EQ(store.errorMessage(), std::nullopt);
    // The four lanes come from the working relay reached by the newer load.
    EXPECT_EQ(store.models().size(), 4);
}

// Invalid limits are rejected locally with messages::budget and start no save. "1e3" is sent as
// 1000, and the field keeps the text as typed.
TEST(ConsoleStore, BudgetSaveChecksTheLimitThenReloadsTheList)
{
    RouterRelay relay;
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
    RouterConsoleStore store(sourceFor(relay.client));
    await(store.load());
    EXPECT_TRUE(store.budgets().isEmpty());

    for (const char *bad : {"0", "-3", "ten", " 5", "", "nan"}) {
        store.setBudgetLimit(QString::fromLatin1(bad));
        store.saveBudget();
        EXPECT_EQ(store.errorMessage(), routing::messages::budget) << bad;
        EXPECT_FALSE(store.isSavingBudget());
    }
    store.setBudgetPeriod(QStringLiteral("weekly"));
    store.setBudgetLimit(QStringLiteral("1e3"));
    store.saveBudget();
    EXPECT_EQ(store.errorMessage(), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.isSavingBudget(); }, 30'000));
    ASSERT_EQ(store.budgets().size(), 1);
    EXPECT_EQ(store.budgets()[0].id(), QStringLiteral("account:weekly"));
    EXPECT_EQ(store.budgets()[0].limit_usd, 1000);
    EXPECT_EQ(store.budgetLimit(), QStringLiteral("1e3"));

    store.setBudgetLimit(QStringLiteral("inf"));   // passes the check, cannot be written as JSON
    store.saveBudget();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.isSavingBudget(); }, 30'000));
    EXPECT_TRUE(store.errorMessage());
    // The failed write leaves the loaded budget list as it was.
    EXPECT_EQ(store.budgets().size(), 1);
}
