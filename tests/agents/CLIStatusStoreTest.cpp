#include "relay/RelayClient.h"
#include "AgentTestEnvironment.h"
#include "agents/CLIStatusStore.h"

#include "support/FakeAgents.h"
#include "support/Await.h"
#include "support/RelayStandIn.h"
#include "support/ScriptedHttpServer.h"
#include "support/Patience.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::await;

namespace {

// Claude installed and signed in with today's counts, codex installed but not signed in; the first
// test expects CLIInfo{true, true, 1200, 7} from it.
const QByteArray kBothInstalled = R"({"claude":{"installed":true,"authenticated":true,"tokens_today":1200,"messages_today":7},
                                      "codex":{"installed":true,"authenticated":false,"tokens_today":0,"messages_today":0}})";

// The token defaults to "tok"; passing nullopt builds a client without a token.
RelayClientPtr clientOf(const ScriptedHttpServer &server, std::optional<QString> token = QStringLiteral("tok"))
{
    return std::make_shared<RelayClient>(server.baseUrl(), token);
}

// Four refreshes: success, 404, success, then an answer without codex. Each one assigns the
// status, clearing included, and each assignment raises statusChanged, hence four signals.
TEST(CLIStatusStore, RefreshPublishesTheAnswerAndAnyFailureClearsIt)
{
    ScriptedHttpServer server;
    CLIStatusStore store;
    QSignalSpy changes(&store, &CLIStatusStore::statusChanged);

    server.respond(200, kBothInstalled);
    await(store.refresh(clientOf(server)));
    ASSERT_TRUE(store.status());
    EXPECT_EQ(store.status()->claude, (CLIInfo{true, true, 1200, 7}));
    EXPECT_EQ(server.requests().front().target, "/v1/cli/status");
    EXPECT_EQ(server.requests().front().headers.value("authorization"), "Bearer tok");

    server.respond(404, R"({"error":"not found"})");
    await(store.refresh(clientOf(server)));
    EXPECT_FALSE(store.status());

    server.respond(200, kBothInstalled);
    await(store.refresh(clientOf(server)));
    server.respond(200, R"({"claude":{"installed":true,"authenticated":true,"tokens_today":1,"messages_today":1}})");
    await(store.refresh(clientOf(server)));
    EXPECT_FALSE(store.status()) << "an answer without codex is no status at all";
    EXPECT_EQ(changes.size(), 4) << "every assignment is published";
}

// A client without a token sends nothing: the request count stays at one, and the status that was
// there is cleared.
TEST(CLIStatusStore, WithoutATokenNothingIsSentAndTheStatusIsAbsent)
{
    ScriptedHttpServer server;
    server.respond(200, kBothInstalled);
    CLIStatusStore store;
    await(store.refresh(clientOf(server)));
    ASSERT_TRUE(store.status());
    await(store.refresh(clientOf(server, std::nullopt)));
    EXPECT_FALSE(store.status());
    EXPECT_EQ(server.requests().size(), 1);
}

// The second startPolling is ignored, so only the first server is ever asked. Its answers take 300
// ms and the pause after each fetch is 150 ms.
TEST(CLIStatusStore, PollingKeepsTheFirstClientAndWaitsAfterEachFetchEnds)
{
    ScriptedHttpServer first;
    ScriptedHttpServer second;
    ScriptedResponse slow{200, kBothInstalled};
    slow.delayMs = 300;
    first.respond(slow);
    second.respond(200, kBothInstalled);
    CLIStatusStore store({150ms, 300'000ms, {}});

    store.startPolling(clientOf(first));
    store.startPolling(clientOf(second));
    EXPECT_TRUE(store.isPolling());
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.requests().size() >= 3; }, testing_support::kPatienceMs));
    EXPECT_TRUE(second.requests().isEmpty()) << "only the first client is ever polled";
    EXPECT_TRUE(store.status());

    // Each cycle is a 300 ms fetch then a 150 ms pause: no more than one fetch per 450 ms.
    // The fetch last counted began at most one cycle ago, so three more take at least two cycles.
    const qsizetype before = first.requests().size();
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.requests().size() >= before + 3; }, 10000));
    // Three fetches take at least two full cycles, 2 × 450 ms, and the 9/10 allows for early
    // timers: 810 ms.
    EXPECT_GE(clock.elapsed(), 2 * 450 * 9 / 10);   // timers may come a little early
}

// Polling goes on after failures: a 500 clears the status and the next 200 brings it back, with no
// new startPolling call.
TEST(CLIStatusStore, PollingFollowsTheRelayGoingAwayAndComingBack)
{
    ScriptedHttpServer server;
    server.respond(200, kBothInstalled);
    CLIStatusStore store({100ms, 300'000ms, {}});
    store.startPolling(clientOf(server));
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.status().has_value(); }, testing_support::kPatienceMs));
    server.respond(500, R"({"error":{"message":"boom"}})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.status().has_value(); }, testing_support::kPatienceMs));
    server.respond(200, kBothInstalled);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.status().has_value(); }, testing_support::kPatienceMs));
}

// The relay tells installed from missing by the agents' programs on its PATH, and signed in by
// their stored credentials under its HOME; a configuration folder alone is not a sign-in.
TEST(CLIStatusStore, ReadsInstalledAndSignedInStatesFromTheRelay)
{
    // A made-up HOME and a bin folder; the relay's PATH is that folder plus the system folders, so
    // only the programs written here can count as installed.
    QTemporaryDir relayHome;
    QTemporaryDir bin;
    // A program that only exits 0, with owner read and execute permissions; an ASSERT inside the
    // lambda returns from the lambda only, hence ASSERT_NO_FATAL_FAILURE around each call.
    const auto writeProgram = [&](const QString &name) {
        QFile file(bin.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nexit 0\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    };
    ASSERT_NO_FATAL_FAILURE(writeProgram("claude"));
    // A .claude folder without credentials, which must not count as signed in.
    QDir(relayHome.path()).mkpath(".claude");

    RelayStandIn::Options options;
    options.extraEnvironment.insert("PATH", bin.path() + ":/usr/bin:/bin");
    options.extraEnvironment.insert("HOME", relayHome.path());
    // The same keys clearAgentKeys empties, so the developer's own sign-in variables never reach
    // this relay.
    for (const char *key : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "OPENAI_API_KEY",
                            "CODEX_API_KEY", "CLAUDE_CONFIG_DIR", "CODEX_HOME"})
        options.extraEnvironment.insert(key, QString());
    RelayStandIn relay(options);
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    const auto client = std::make_shared<RelayClient>(relay.baseUrl(), relay.localToken());

    CLIStatusStore store;
    await(store.refresh(client));
    ASSERT_TRUE(store.status());
    EXPECT_TRUE(store.status()->claude.installed);
    EXPECT_FALSE(store.status()->claude.authenticated) << "a configuration folder is not a sign-in";
    EXPECT_FALSE(store.status()->codex.installed);

    // Writing the stored credentials makes the next refresh, with the same client, report claude
    // as signed in.
    QFile credentials(relayHome.filePath(".claude/.credentials.json"));
    ASSERT_TRUE(credentials.open(QIODevice::WriteOnly));
    credentials.write(R"({"claudeAiOauth":{"accessToken":"token-value","refreshToken":"r"}})");
    credentials.close();
    await(store.refresh(client));
    ASSERT_TRUE(store.status());
    EXPECT_TRUE(store.status()->claude.authenticated);

    // Codex appears once its program exists on PATH, but it is not signed in, since no codex
    // credentials were written.
    ASSERT_NO_FATAL_FAILURE(writeProgram("codex"));
    await(store.refresh(client));
    ASSERT_TRUE(store.status());
    EXPECT_TRUE(store.status()->codex.installed);
    EXPECT_FALSE(store.status()->codex.authenticated) << "installed but never signed in";
}

// Sets the shell, writes the login profile, then has the shared locator read the shell again, so
// it does not keep what an earlier test in the process found.
class UsageProbing : public testing::Test {
protected:
    void SetUp() override
    {
        fake_agents::useShell("/bin/sh");
        fake_agents::writeProfile();
        agents_test::readTheShellAgain();
    }

    // Short steps so a probe takes about two seconds.
    static CLIStatusStore::Timing quick()
    {
        CLIStatusStore::Timing timing{100ms, 60'000ms, {}};
        timing.probe = {900ms, 500ms, 500ms, 6000ms};
        return timing;
    }
};

// The second folder is ignored; the expected usage carries "alpha", which only the first folder
// can give, and "42", the value written into the fake claude.
TEST_F(UsageProbing, TheStorePublishesTheUsageOfTheFirstFolderOnly)
{
    fake_agents::writeFakeClaudeWithUsage("42");
    QTemporaryDir first;
    QTemporaryDir second;
    QDir(first.path()).mkdir("alpha");
    QDir(second.path()).mkdir("beta");

    CLIStatusStore store(quick());
    store.startClaudeUsageProbing(first.filePath("alpha"));
    store.startClaudeUsageProbing(second.filePath("beta"));
    EXPECT_TRUE(store.isProbing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.claudeUsage().has_value(); }, testing_support::kPatienceMs));
    EXPECT_EQ(*store.claudeUsage(), (UsageProbe::ClaudeUsage{"alpha", "42"}));
}

// The usage is seeded before the spy is attached, so the seed itself is not counted as a change.
TEST_F(UsageProbing, AProbeThatFindsNoUsageScreenKeepsTheLastValue)
{
    // No `claude` at all: the screen shows the shell's complaint, which does not parse.
    QFile::remove(fake_agents::binFolder() + "/claude");
    CLIStatusStore store(quick());
    store.setClaudeUsage(UsageProbe::ClaudeUsage{"9.1M", "3"});
    QSignalSpy changes(&store, &CLIStatusStore::claudeUsageChanged);
    QTemporaryDir folder;
    store.startClaudeUsageProbing(folder.path());
    // Waiting to probe means this probe has ended and the next one is scheduled; by then no change
    // may have been published and the seeded value must remain.
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.isWaitingToProbe(); }, 20000)) << "the probe ended";
    EXPECT_TRUE(changes.isEmpty());
    EXPECT_EQ(*store.claudeUsage(), (UsageProbe::ClaudeUsage{"9.1M", "3"}));
}

} // namespace
