// A signal quits a process whose sheet is loading a long list (20,000 records from a scripted
// relay) within two seconds: while the answer arrives and is read, and while the rows are made.

#include "relay/GatewayRecords.h"
#include "relay/RouterCatalogRecords.h"
#include "relay/RouterUsageRecords.h"
#include "support/PathRoutes.h"
#include "support/Patience.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

namespace {

constexpr int kRecords = 20'000;

// Builds the keys sheet's long answer: kRecords API keys with distinct ids, names and prefixes,
// encoded with wire::encode.
QByteArray manyKeys()
{
    QList<GatewayAPIKey> keys;
    for (int i = 0; i < kRecords; ++i) {
        GatewayAPIKey key;
        key.id = QStringLiteral("key-%1").arg(i);
        key.name = QStringLiteral("Build agent %1").arg(i);
        key.prefix = QStringLiteral("tk_%1").arg(i);
        key.reset_interval = QStringLiteral("monthly");
        key.status = QStringLiteral("active");
        keys.append(key);
    }
    return wire::encode(keys);
}

// A catalog of count available api-channel models. The keys sheet gets a small one of three and
// the console sheet gets the long one.
QByteArray catalogOf(int count)
{
    RouterCatalog catalog;
    for (int i = 0; i < count; ++i) {
        RouterModel m;
        m.id = QStringLiteral("vendor/model-%1").arg(i);
        m.routing_model = m.id;
        m.service_tier = QStringLiteral("default");
        m.endpoint_slug = m.id;
        m.provider = QStringLiteral("vendor");
        m.display_name = QStringLiteral("Model %1").arg(i);
        m.channel = QStringLiteral("api");
        m.available = true;
        catalog.models.append(m);
    }
    catalog.policy.strategy = QStringLiteral("balanced");
    return wire::encode(catalog);
}

// One run of the parameterized test: which sheet the helper opens, which request path carries the
// long answer, and at which moment the signal is sent.
struct QuitCase {
    const char *name;
    const char *sheet;      // "keys" or "console"
    QByteArray listPath;    // the long answer
    bool afterRows;         // the signal once rows show, else once the long answer is asked for
};

// Lets googletest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const QuitCase &c, std::ostream *os)
{
    *os << c.name;
}

class QuitWhileListLoads : public ::testing::TestWithParam<QuitCase> {};

TEST_P(QuitWhileListLoads, ASignalQuitsWithinTwoSeconds)
{
    const QuitCase &c = GetParam();
    ScriptedHttpServer server;
    const bool keys = QByteArray(c.sheet) == "keys";
    // Each sheet is served the paths it asks for. The console's other answers are empty, so only
    // its catalog is long.
    serveByPath(server, keys ? QMap<QByteArray, ScriptedResponse>{{"v1/router/api-keys", {200, manyKeys()}},
                                                                  {"v1/router/catalog", {200, catalogOf(3)}}}
                             : QMap<QByteArray, ScriptedResponse>{{"v1/router/catalog", {200, catalogOf(kRecords)}},
                                                                  {"v1/router/usage", {200, wire::encode(RouterUsage{})}},
                                                                  {"v1/router/budgets", {200, "[]"}},
                                                                  {"v1/router/generations", {200, "[]"}}});
    // The sheet runs in a separate helper process so the signal reaches it alone. The offscreen
    // platform lets the helper make widgets without a display.
    QProcess helper;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    helper.setProcessEnvironment(env);
    helper.start(QStringLiteral(LIST_QUIT_HELPER), {server.baseUrl().toString(), QString::fromLatin1(c.sheet)});
    ASSERT_TRUE(helper.waitForStarted(testing_support::kPatienceMs));
    QByteArray said;
    // readAllStandardOutput drains what has arrived, so the output is kept in said. A line seen
    // during an earlier wait still counts in a later one, and said is printed when a wait fails.
    const auto heard = [&](const QByteArray &line) {
        said += helper.readAllStandardOutput();
        return said.contains(line);
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return heard("SHOWN"); }, 20'000)) << said.constData();
    if (c.afterRows) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return heard("ROWS"); }, 30'000)) << said.constData();
    } else {
        // In the early case the test waits only until the long path has been requested, so the
        // signal lands while that answer is still arriving. mid(1) drops the leading slash of the
        // recorded target.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                for (const RecordedRequest &request : server.requests()) {
                    if (request.target.mid(1).startsWith(c.listPath))
                        return true;
                }
                return false;
            },
            20'000));
    }
    // Without this check, a helper that had already died would pass as one that quit on the
    // signal.
    ASSERT_EQ(helper.state(), QProcess::Running);
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(helper.processId()), SIGTERM);
    // Two seconds from the signal is the limit under test. On a miss the helper is killed so it
    // does not outlive the test.
    const bool quit = QTest::qWaitFor([&] { return helper.state() == QProcess::NotRunning; }, 2'000);
    if (!quit) {
        helper.kill();
        helper.waitForFinished(testing_support::kPatienceMs);
    }
    EXPECT_TRUE(quit) << "still running " << clock.elapsed() << " ms after the signal";
    // QProcess reports a process ended by SIGTERM's default action as a crash. A normal exit with
    // code 0 therefore shows the helper caught the signal and shut down.
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(helper.exitCode(), 0);
}

// The four cases cover both sheets at both moments. The generator uses each case's name as its
// test name, so names must stay unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lists, QuitWhileListLoads,
    ::testing::Values(QuitCase{"keys_while_the_answer_arrives", "keys", "v1/router/api-keys", false},
                      QuitCase{"keys_while_rows_are_made", "keys", "v1/router/api-keys", true},
                      QuitCase{"catalog_while_the_answer_arrives", "console", "v1/router/catalog", false},
                      QuitCase{"catalog_while_rows_are_made", "console", "v1/router/catalog", true}),
    [](const ::testing::TestParamInfo<QuitCase> &info) { return std::string(info.param.name); });

} // namespace
