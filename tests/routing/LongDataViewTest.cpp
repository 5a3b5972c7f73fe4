// The keys sheet and the router console with long data from a scripted relay: every button stays
// within reach (scrolled to, it lies inside the viewport), whatever the length of the names,
// lines and errors the relay sends.

#include "relay/GatewayRecords.h"
#include "relay/RouterCatalogRecords.h"
#include "relay/RouterUsageRecords.h"
#include "routing/views/GatewayAccessView.h"
#include "routing/views/RoutingView.h"
#include "support/PathRoutes.h"
#include "support/ViewTesting.h"
#include "support/Patience.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Shorthand for a 200 answer with the given body.
ScriptedResponse ok(const QByteArray &body)
{
    return {200, body};
}

// A 500 whose "error" is a plain string rather than an object with a message. It is built with
// unbroken and a length argument of 3000, and serves as the key list in one case and the console
// catalog in another.
const ScriptedResponse longError{500, "{\"error\":\"" + unbroken(QStringLiteral("UPSTREAMFAILURE"), 3000).toUtf8() + "\"}"};

// An available catalog lane. The id takes only the first 40 characters of the name, while
// display_name keeps all of it, so a long name stretches the label rather than the id.
RouterModel lane(const QString &name)
{
    RouterModel m;
    m.id = QStringLiteral("vendor/") + name.left(40);
    m.routing_model = m.id;
    m.service_tier = QStringLiteral("default");
    m.endpoint_slug = unbroken(QStringLiteral("endpoint-"), 70);
    m.provider = QStringLiteral("vendor");
    m.display_name = name;
    m.channel = QStringLiteral("api");
    m.available = true;
    return m;
}

// Two lanes, the named one and a "short" one, under a balanced policy, encoded as the relay would
// send a catalog.
QByteArray catalogWith(const QString &laneName)
{
    RouterCatalog catalog;
    catalog.models = {lane(laneName), lane(QStringLiteral("short"))};
    catalog.policy.strategy = QStringLiteral("balanced");
    return wire::encode(catalog);
}

// One active key with two allowed models, four ZDR flags, one default content filter, and block
// and redact counts, so its row has those details to lay out beside the name.
QByteArray keyNamed(const QString &name)
{
    GatewayAPIKey key;
    key.id = QStringLiteral("key-1");
    key.name = name;
    key.prefix = QStringLiteral("tk_0123abcd");
    key.reset_interval = QStringLiteral("monthly");
    key.status = QStringLiteral("active");
    key.allowed_models = {QStringLiteral("a"), QStringLiteral("b")};
    key.enforce_zdr_anthropic = key.enforce_zdr_openai = key.enforce_zdr_google = key.enforce_zdr_xai = true;
    key.content_filters = {GatewayContentFilter{}};
    key.guardrail_events.block = 3;
    key.guardrail_events.redact = 4;
    return wire::encode(QList<GatewayAPIKey>{key});
}

// One generation with nine-digit token counts, a five-digit cost and latency, every boolean flag
// true and long text fields, for the widest ledger row.
QByteArray ledgerWithAllFlags()
{
    RouterGeneration generation;
    generation.id = QStringLiteral("generation-1");
    generation.route_decision_id = QStringLiteral("decision-1");
    generation.task = unbroken(QStringLiteral("summarise"), 60);
    generation.model_id = unbroken(QStringLiteral("vendor/model-"), 80);
    generation.provider = QStringLiteral("vendor");
    generation.status = QStringLiteral("succeeded");
    generation.input_tokens = 123456789;
    generation.output_tokens = 987654321;
    generation.cost_usd = 12345.678;
    generation.latency_ms = 99999;
    generation.fell_back = generation.cache_hit = generation.zero_completion_insured = true;
    generation.service_tier = unbroken(QStringLiteral("priority"), 40);
    generation.request_id = unbroken(QStringLiteral("request"), 60);
    return wire::encode(QList<RouterGeneration>{generation});
}

// The four paths the console loads. Each case supplies the catalog answer, and generations
// defaults to an empty list.
QMap<QByteArray, ScriptedResponse> consoleRoutes(ScriptedResponse catalog, QByteArray generations = "[]")
{
    return {{"v1/router/catalog", catalog},
            {"v1/router/usage", ok(wire::encode(RouterUsage{}))},
            {"v1/router/budgets", ok("[]")},
            {"v1/router/generations", ok(generations)}};
}

// One case names the sheet, the path-to-answer map the server uses, and the object name of a
// button the sheet must contain.
struct LongDataCase {
    const char *name;
    bool keysSheet;   // else the router console
    QMap<QByteArray, ScriptedResponse> routes;
    /// A button that must be there (and so within reach).
    QString button;
};

// Lets gtest print a case by its name instead of by its bytes.
void PrintTo(const LongDataCase &c, std::ostream *os)
{
    *os << c.name;
}

class LongData : public ::testing::TestWithParam<LongDataCase> {};

TEST_P(LongData, EveryButtonStaysWithinReach)
{
    const LongDataCase &c = GetParam();
    ScriptedHttpServer server;
    serveByPath(server, c.routes);
    const auto client = std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("token"));
    const auto source = [client] { return client; };
    Sheet *sheet = nullptr;
    std::function<bool()> loading;
    if (c.keysSheet) {
        auto *keys = new GatewayAccessView(source);
        loading = [keys] { return keys->store()->isLoading(); };
        sheet = keys;
    } else {
        auto *console = new RoutingView(source);
        loading = [console] { return console->store()->isLoading(); };
        sheet = console;
    }
    // The sheet was created with new; owner deletes it when the test returns, including on a
    // failed ASSERT.
    std::unique_ptr<Sheet> owner(sheet);
    sheet->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, testing_support::kPatienceMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !loading(); }, 10'000));
    // Handles events posted as the load ended before widgets are looked up and measured.
    QCoreApplication::processEvents();
    ASSERT_NE(sheet->findChild<QAbstractButton *>(c.button), nullptr) << c.button.toStdString();
    // The button in view, as the user scrolls to it.
    QScrollBar *bar = sheet->scrollArea()->verticalScrollBar();
    // Scrolls so the button sits about 200 pixels below the top of the viewport. Its y is taken in
    // the scroll area's content coordinates, and the scroll bar clamps the value, so a button near
    // the top gives 0.
    bar->setValue(sheet->findChild<QAbstractButton *>(c.button)->mapTo(sheet->scrollArea()->widget(), QPoint(0, 0)).y() - 200);
    view_testing::savePicture(sheet, QStringLiteral("long-") + QString::fromLatin1(c.name));
    const QStringList outOfReach = view_testing::buttonsOutOfReach(sheet->scrollArea());
    EXPECT_TRUE(outOfReach.isEmpty()) << outOfReach.join(QStringLiteral(", ")).toStdString();
    // Nothing is wider than the viewport.
    EXPECT_LE(sheet->scrollArea()->widget()->width(), sheet->scrollArea()->viewport()->width());
}

// Three key-sheet cases and three console cases. Each test name is taken from the case's name
// field, so names must stay valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Sheets, LongData,
    ::testing::Values(
        LongDataCase{"key_name_of_78_characters", true,
                     {{"v1/router/api-keys", ok(keyNamed(unbroken(QStringLiteral("NIGHTLYBUILDAGENT"), 78)))},
                      {"v1/router/catalog", ok(catalogWith(QStringLiteral("short")))}},
                     QStringLiteral("revokeButton")},
        LongDataCase{"key_name_of_200_characters_with_spaces", true,
                     {{"v1/router/api-keys", ok(keyNamed(unbroken(QStringLiteral("nightly build agent "), 200)))},
                      {"v1/router/catalog", ok(catalogWith(QStringLiteral("short")))}},
                     QStringLiteral("revokeButton")},
        LongDataCase{"keys_long_relay_error", true,
                     {{"v1/router/api-keys", longError}, {"v1/router/catalog", ok(catalogWith(QStringLiteral("short")))}},
                     QStringLiteral("createButton")},
        LongDataCase{"console_lane_name_of_90_characters", false,
                     consoleRoutes(ok(catalogWith(unbroken(QStringLiteral("ANTHROPICCLAUDEOPUS"), 90)))),
                     QStringLiteral("previewButton")},
        LongDataCase{"console_ledger_row_with_all_flags", false,
                     consoleRoutes(ok(catalogWith(QStringLiteral("short"))), ledgerWithAllFlags()),
                     QStringLiteral("budgetButton")},
        LongDataCase{"console_long_relay_error", false, consoleRoutes(longError), QStringLiteral("previewButton")}),
    [](const ::testing::TestParamInfo<LongDataCase> &info) { return std::string(info.param.name); });

} // namespace
