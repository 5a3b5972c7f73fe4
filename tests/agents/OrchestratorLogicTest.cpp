// The orchestrator between LAUNCH AGENT and the hand-over: lane checks, the route estimate, the
// shared-context prefix, the relay calls in their order, and what a launch leaves in the sheet.

#include "AgentTestEnvironment.h"
#include "ScriptedRelay.h"

#include "agents/AgentOrchestrator.h"
#include "agents/OrchestratorError.h"
#include "support/Await.h"
#include "support/Patience.h"
#include "agents/CLIStatusStore.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

using namespace agents_test;
using testing_support::await;
using testing_support::errorOf;

namespace {

// Builds a command-line status from the installed and authenticated flags of each agent. All other
// fields keep their defaults.
CLIStatusResponse status(bool claudeInstalled, bool claudeSignedIn, bool codexInstalled, bool codexSignedIn)
{
    CLIStatusResponse s;
    s.claude.installed = claudeInstalled;
    s.claude.authenticated = claudeSignedIn;
    s.codex.installed = codexInstalled;
    s.codex.authenticated = codexSignedIn;
    return s;
}

// Fixture around a ScriptedRelay, which answers with scripted data and records each request. The
// orchestrator gets the client and the folder through lambdas.
class OrchestratorLogic : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(installFakeAgents());
        client = std::make_shared<RelayClient>(relay.baseUrl(), QStringLiteral("tok"));
        // The lambdas capture this, so the orchestrator reads client and folder when it needs
        // them. A test can swap client, as UnreachableRelayShowsTheErrorAndKeepsTheTask does, and
        // the next launch uses the new one.
        orchestrator = AgentOrchestrator::create(
            &store, &cli, [this] { return client; }, [this] { return folder.path(); });
    }

    /// Waits until the launch being prepared has ended.
    void waitForPrepared()
    {
        // Polls for up to 15 seconds until isPreparing turns false. Tests call it after launch,
        // before they inspect the store or errorMessage.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !orchestrator->isPreparing(); }, 15'000));
    }

    ScriptedRelay relay;
    RelayClientPtr client;
    CLIStatusStore cli;
    AgentRunStore store;
    QTemporaryDir folder;
    // Held by a shared_ptr, so a test can drop the last outside reference the way a closing sheet
    // would.
    std::shared_ptr<AgentOrchestrator> orchestrator;
};

// Lane checks

struct LaneCase {
    const char *name;
    // The lane is given by name, as the picker sets it. A status of nullopt means no command-line
    // status has arrived yet.
    QString lane;
    std::optional<CLIStatusResponse> status;
    QList<RouterModel> models;
    QString primary;
    std::optional<LocalAgent> agent;   // or the error below
    QString error;
    // The exact relay requests the check may make, each written as method and path.
    QStringList requests;
};

void PrintTo(const LaneCase &c, std::ostream *os)
{
    *os << c.name;
}

class LaneCheck : public OrchestratorLogic, public ::testing::WithParamInterface<LaneCase> {};

TEST_P(LaneCheck, ResolvesTheAgentOrSaysWhy)
{
    const LaneCase &c = GetParam();
    // Every input is set before setSelectedLane: the command-line status, the catalog models and
    // the router's primary choice.
    cli.setStatus(c.status);
    relay.models = c.models;
    relay.primary = c.primary;
    orchestrator->setSelectedLane(c.lane);

    // A row either resolves to its agent, or errorOf gives the error message as a std::string to
    // compare.
    if (c.agent) {
        EXPECT_EQ(await(orchestrator->resolveAgent(QStringLiteral("Fix the failing test"))), *c.agent);
    } else {
        EXPECT_EQ(errorOf(orchestrator->resolveAgent(QStringLiteral("Fix the failing test"))), c.error.toStdString());
    }
    // The claude and codex lanes make no relay request. The api lane reads only the catalog, and
    // the auto lane asks only the router preview.
    EXPECT_EQ(relay.orchestratorRequests(), c.requests);
}

const QString kClaudeDown = QStringLiteral("Claude is not connected.");
const QString kCodexDown = QStringLiteral("Codex is not connected.");
const QString kNoApi = QStringLiteral("No API model is execution-ready. Configure a provider adapter in the relay.");
const QString kUnsupported =
    QStringLiteral("The router selected an execution lane this desktop runner does not support.");
const QStringList kCatalog{QStringLiteral("GET /v1/router/catalog")};
const QStringList kPreview{QStringLiteral("POST /v1/router/preview")};

// api_models_all_unavailable has one available model, but its kind is "cli", so only available
// models of kind "api" make the api lane ready. auto_id_in_other_case shows that the router's id
// is matched case-sensitively.
INSTANTIATE_TEST_SUITE_P(
    Lanes, LaneCheck,
    ::testing::Values(
        LaneCase{"claude_before_any_status", "claude", std::nullopt, {}, {}, std::nullopt, kClaudeDown, {}},
        LaneCase{"claude_signed_out", "claude", status(true, false, true, true), {}, {}, std::nullopt, kClaudeDown, {}},
        LaneCase{"claude_not_installed", "claude", status(false, true, true, true), {}, {}, std::nullopt, kClaudeDown,
                 {}},
        LaneCase{"claude_ready", "claude", status(true, true, false, false), {}, {}, LocalAgent::claude, {}, {}},
        LaneCase{"codex_installed_not_signed_in", "codex", status(true, true, true, false), {}, {}, std::nullopt,
                 kCodexDown, {}},
        LaneCase{"codex_ready", "codex", status(false, false, true, true), {}, {}, LocalAgent::codex, {}, {}},
        LaneCase{"api_empty_catalog", "api", std::nullopt, {}, {}, std::nullopt, kNoApi, kCatalog},
        LaneCase{"api_models_all_unavailable", "api", std::nullopt,
                 {model("claude-subscription", "cli", true), model("gpt", "api", false)}, {}, std::nullopt, kNoApi,
                 kCatalog},
        LaneCase{"api_one_available", "api", std::nullopt,
                 {model("gpt", "api", false), model("claude-subscription", "cli", true), model("sonnet", "api", true)},
                 {}, LocalAgent::api, {}, kCatalog},
        LaneCase{"auto_claude", "auto", std::nullopt, {}, "claude-subscription", LocalAgent::claude, {}, kPreview},
        // The command-line status is not consulted on this lane.
        LaneCase{"auto_codex_even_signed_out", "auto", status(true, true, true, false), {}, "codex-subscription",
                 LocalAgent::codex, {}, kPreview},
        LaneCase{"auto_api_model", "auto", std::nullopt, {}, "sonnet", std::nullopt, kUnsupported, kPreview},
        LaneCase{"auto_id_in_other_case", "auto", std::nullopt, {}, "Claude-Subscription", std::nullopt, kUnsupported,
                 kPreview}),
    [](const auto &info) { return std::string(info.param.name); });

// The same checks against the stand-in relay, whose lanes follow the fakes and HOME.

struct StandInLaneCase {
    const char *name;
    QString lane;
    bool claudeSignedIn;
    bool codexSignedIn;
    bool apiLane;
    bool apiCredential;
    std::optional<LocalAgent> agent;
    QString errorStart;   // the error begins with this
};

void PrintTo(const StandInLaneCase &c, std::ostream *os)
{
    *os << c.name;
}

class StandInLaneCheck : public ::testing::TestWithParam<StandInLaneCase> {};

TEST_P(StandInLaneCheck, ResolvesAgainstTheRelaysCatalogAndRouter)
{
    const StandInLaneCase &c = GetParam();
    // Fakes are installed and signed in before the relay starts, so its catalog and router see
    // that state.
    ASSERT_NO_FATAL_FAILURE(installFakeAgents());
    if (c.claudeSignedIn) {
        ASSERT_TRUE(signInClaude());
    }
    if (c.codexSignedIn) {
        ASSERT_TRUE(signInCodex());
    }
    // apiLaneEnvironment turns the API lane on. Removing TEST_API_KEY leaves that lane with no
    // credential. Rows without the API lane pass an empty environment.
    QProcessEnvironment env = c.apiLane ? apiLaneEnvironment() : QProcessEnvironment();
    if (!c.apiCredential)
        env.remove(QStringLiteral("TEST_API_KEY"));
    Relay relay(env);
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();

    CLIStatusStore cli;
    AgentRunStore store;
    QTemporaryDir folder;
    auto orchestrator = AgentOrchestrator::create(
        &store, &cli, [&] { return relay.client; }, [&] { return folder.path(); });
    orchestrator->setSelectedLane(c.lane);
    if (c.agent) {
        EXPECT_EQ(await(orchestrator->resolveAgent(QStringLiteral("Refactor the parser"))), *c.agent);
    } else {
        const QString error =
            QString::fromStdString(errorOf(orchestrator->resolveAgent(QStringLiteral("Refactor the parser"))));
        // Only the start of the message is fixed, because the rest comes from the relay.
        EXPECT_TRUE(error.startsWith(c.errorStart)) << error.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Relay, StandInLaneCheck,
    ::testing::Values(
        StandInLaneCase{"auto_both_ready_prefers_claude", "auto", true, true, false, false, LocalAgent::claude, {}},
        StandInLaneCase{"auto_only_codex_ready", "auto", false, true, false, false, LocalAgent::codex, {}},
        StandInLaneCase{"auto_none_ready", "auto", false, false, false, false, std::nullopt,
                        QStringLiteral("no execution lane is available for this request")},
        StandInLaneCase{"api_lane_ready", "api", true, true, true, true, LocalAgent::api, {}},
        StandInLaneCase{"api_lane_without_credential", "api", true, true, true, false, std::nullopt,
                        QStringLiteral("No API model is execution-ready.")},
        StandInLaneCase{"api_no_lanes", "api", true, true, false, false, std::nullopt,
                        QStringLiteral("No API model is execution-ready.")}),
    [](const auto &info) { return std::string(info.param.name); });

// Lane checks throw OrchestratorError with the message. Errors from the relay come through
// unchanged.
TEST_F(OrchestratorLogic, LaneErrorsAreOrchestratorErrorsAndRelayErrorsPassThrough)
{
    orchestrator->setSelectedLane(AgentOrchestrator::claudeLane);
    try {
        await(orchestrator->resolveAgent(QStringLiteral("task")));
        // Reached only if resolveAgent did not throw.
        FAIL() << "no error";
    } catch (const OrchestratorError &error) {
        EXPECT_EQ(error.message(), kClaudeDown);
    }

    // When the catalog request fails with 503, the scripted failure text surfaces as it is, not as
    // kNoApi.
    relay.failingTarget = "/v1/router/catalog";
    relay.failingStatus = 503;
    orchestrator->setSelectedLane(AgentOrchestrator::apiLane);
    EXPECT_EQ(errorOf(orchestrator->resolveAgent(QStringLiteral("task"))), "scripted failure");
}

// Route estimate

struct EstimateCase {
    const char *name;
    QString text;
    qint64 tokens;
};

void PrintTo(const EstimateCase &c, std::ostream *os)
{
    *os << c.name;
}

class RouteEstimate : public ::testing::TestWithParam<EstimateCase> {};

// The estimate is the character count divided by four, rounded down, with a minimum of one. So
// empty gives 1, 7 gives 1, 8 gives 2, 11 gives 2, 401 gives 100 and 4000 gives 1000.
TEST_P(RouteEstimate, QuarterOfTheCharactersAtLeastOne)
{
    EXPECT_EQ(AgentOrchestrator::estimatedInputTokens(GetParam().text), GetParam().tokens);
}

// U+1F468 U+200D U+1F4BB: one character of five code units.
const QString kCoder = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB");

// The emoji rows check that characters, not code units, are counted. Eight kCoder characters give
// 8 / 4 = 2, while their 40 code units would give 10. Seven give 1, not 8.
INSTANTIATE_TEST_SUITE_P(
    Texts, RouteEstimate,
    ::testing::Values(EstimateCase{"empty", QString(), 1}, EstimateCase{"three", QStringLiteral("abc"), 1},
                      EstimateCase{"seven", QStringLiteral("abcdefg"), 1},
                      EstimateCase{"eight", QStringLiteral("abcdefgh"), 2},
                      EstimateCase{"eleven", QStringLiteral("abcdefghijk"), 2},
                      EstimateCase{"four_hundred_one", QString(401, QLatin1Char('x')), 100},
                      EstimateCase{"four_thousand", QString(4000, QLatin1Char('x')), 1000},
                      // Eight emoji of several code points each are eight characters.
                      EstimateCase{"emoji_count_as_one_each", kCoder.repeated(8), 2},
                      EstimateCase{"seven_emoji", kCoder.repeated(7), 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(OrchestratorLogic, PreviewAsksForTheCommandLineChannelOnly)
{
    orchestrator->setSelectedLane(AgentOrchestrator::autoLane);
    // Nine kCoder characters give an input_tokens of 9 / 4 = 2. Counting the 45 code units would
    // have given 11.
    await(orchestrator->resolveAgent(kCoder.repeated(9)));
    // The preview body is fixed apart from input_tokens: task "code", 4000 estimated output
    // tokens, and channel "cli".
    EXPECT_EQ(relay.bodyOf("/v1/router/preview"),
              QJsonDocument::fromJson(R"({"task":"code","input_tokens":2,"estimated_output_tokens":4000,)"
                                      R"("channel":"cli"})")
                  .object());
}

// Shared context

TEST_F(OrchestratorLogic, ContextOffReturnsTheTaskWithoutAnyRequest)
{
    // With context off, the task is returned unchanged and the relay gets no request at all, even
    // though a pack is scripted.
    orchestrator->setIncludeContext(false);
    relay.packContent = QStringLiteral("never used");
    EXPECT_EQ(await(orchestrator->promptWithContext(QStringLiteral("Do it"))), QStringLiteral("Do it"));
    EXPECT_TRUE(relay.server.requests().isEmpty());
}

TEST_F(OrchestratorLogic, ContextPackGoesInFrontOfTheTask)
{
    relay.packContent = QStringLiteral("## Build\nUse ninja.");
    const QString prompt = await(orchestrator->promptWithContext(QStringLiteral("Build it")));
    // The prompt is the header line, a blank line, the pack, a blank line, "Task:", and then the
    // task.
    EXPECT_EQ(prompt, QStringLiteral("Shared Orvanta project context (explicitly saved by the user):\n\n## Build\nUse "
                                     "ninja.\n\nTask:\nBuild it"));
    // The folder is first registered as a project. The pack request then uses the id the scripted
    // relay returns, prj_1.
    EXPECT_EQ(relay.orchestratorRequests(),
              (QStringList{"POST /v1/projects", "POST /v1/projects/prj_1/context/pack"}));
    const QJsonObject project = relay.bodyOf("/v1/projects");
    EXPECT_EQ(project.value(QStringLiteral("root_path")).toString(), folder.path());
    // The project is named after the last part of the folder path, and its root_path is the full
    // path.
    EXPECT_EQ(project.value(QStringLiteral("name")).toString(), QDir(folder.path()).dirName());
    // The pack query is the task itself, with a budget of 24000 characters.
    EXPECT_EQ(relay.bodyOf("/v1/projects/prj_1/context/pack"),
              QJsonDocument::fromJson(R"({"query":"Build it","character_budget":24000})").object());
}

TEST_F(OrchestratorLogic, EmptyPackLeavesTheTaskButTheProjectIsRegistered)
{
    // An empty pack adds no header, so the task comes back alone. Both requests are still made.
    relay.packContent.clear();
    EXPECT_EQ(await(orchestrator->promptWithContext(QStringLiteral("Build it"))), QStringLiteral("Build it"));
    EXPECT_EQ(relay.orchestratorRequests().size(), 2);
}

TEST(OrchestratorContextAgainstRelay, SavedContextMatchingTheTaskIsAdded)
{
    ASSERT_NO_FATAL_FAILURE(installFakeAgents());
    Relay relay;
    ASSERT_TRUE(relay.started);
    QTemporaryDir folder;
    CLIStatusStore cli;
    AgentRunStore store;
    auto orchestrator = AgentOrchestrator::create(
        &store, &cli, [&] { return relay.client; }, [&] { return folder.path(); });

    // Nothing saved yet: the task alone, and the folder is now a project of the relay.
    EXPECT_EQ(await(orchestrator->promptWithContext(QStringLiteral("deploy the service"))),
              QStringLiteral("deploy the service"));
    // The first call registered exactly one project for the folder. Its id is needed to save
    // context into it.
    const auto [listed, projects] = relay.standIn.request("GET", QStringLiteral("v1/projects"), {}, relay.token);
    const QJsonArray list = QJsonDocument::fromJson(projects).array();
    ASSERT_EQ(list.size(), 1);
    const QString projectId = list[0][QStringLiteral("id")].toString();
    EXPECT_EQ(list[0][QStringLiteral("root_path")].toString(), folder.path());

    const auto [saved, item] = relay.standIn.request(
        "POST", QStringLiteral("v1/projects/%1/context").arg(projectId),
        R"({"title":"Deploy","content":"Deploys go through the staging host first.","source":""})", relay.token);
    ASSERT_EQ(saved, 200) << item.toStdString();

    // The saved item appears in the pack as "## " plus its title, then its content, all inside the
    // same framing as the scripted case.
    EXPECT_EQ(await(orchestrator->promptWithContext(QStringLiteral("deploy the service"))),
              QStringLiteral("Shared Orvanta project context (explicitly saved by the user):\n\n## Deploy\nDeploys go "
                             "through the staging host first.\n\nTask:\ndeploy the service"));
}

// A run launched with shared context keeps the task as written for its card's headline.
TEST_F(OrchestratorLogic, ARunWithContextKeepsTheTaskAsItsHeadline)
{
    // Every command-line agent is marked ready, so the codex lane resolves without relay calls.
    cli.setStatus(status(true, true, true, true));
    relay.packContent = QStringLiteral("## Build\nUse ninja.");
    orchestrator->setSelectedLane(AgentOrchestrator::codexLane);
    orchestrator->setIncludeContext(true);
    // The surrounding spaces are trimmed. run.prompt carries the context prefix, while run.task
    // keeps the trimmed text alone.
    orchestrator->setPrompt(QStringLiteral("  Build it  "));
    orchestrator->launch();
    ASSERT_NO_FATAL_FAILURE(waitForPrepared());
    ASSERT_EQ(store.runs().size(), 1);
    const AgentRun run = store.runs().first();
    EXPECT_TRUE(run.prompt.startsWith(QStringLiteral("Shared Orvanta project context")));
    EXPECT_EQ(run.task, QStringLiteral("Build it"));
    // The test waits for the run to end, so no child outlives the fixture's store and folder.
    waitForEnd(store, run.id);
}

// The relay calls of one launch, in order

struct CallsCase {
    // One launch scenario: the lane, whether context is on, and the exact relay requests the
    // launch must make, in order.
    const char *name;
    QString lane;
    bool context;
    QStringList calls;
};

void PrintTo(const CallsCase &c, std::ostream *os)
{
    *os << c.name;
}

class LaunchCalls : public OrchestratorLogic, public ::testing::WithParamInterface<CallsCase> {};

TEST_P(LaunchCalls, OnlyTheseCallsInThisOrder)
{
    const CallsCase &c = GetParam();
    // Both agents are ready and one available API model exists, so every lane in the table
    // resolves.
    cli.setStatus(status(true, true, true, true));
    relay.models = {model("sonnet", "api", true)};
    orchestrator->setSelectedLane(c.lane);
    orchestrator->setIncludeContext(c.context);
    orchestrator->setPrompt(QStringLiteral("quiet"));
    orchestrator->launch();
    ASSERT_NO_FATAL_FAILURE(waitForPrepared());
    EXPECT_EQ(orchestrator->errorMessage(), std::nullopt);
    EXPECT_EQ(store.runs().size(), 1);
    // The lane's own request comes first, then the two context requests, with nothing else in
    // between.
    EXPECT_EQ(relay.orchestratorRequests(), c.calls);
    waitForEnd(store, store.runs().first().id);
}

const QStringList kContextCalls{"POST /v1/projects", "POST /v1/projects/prj_1/context/pack"};

// Context adds "POST /v1/projects" and then the pack request after whatever the lane needs. The
// claude and codex lanes need nothing.
INSTANTIATE_TEST_SUITE_P(
    Lanes, LaunchCalls,
    ::testing::Values(CallsCase{"claude_no_context", "claude", false, {}},
                      CallsCase{"codex_context", "codex", true, kContextCalls},
                      CallsCase{"api_no_context", "api", false, kCatalog},
                      CallsCase{"api_context", "api", true, kCatalog + kContextCalls},
                      CallsCase{"auto_no_context", "auto", false, kPreview},
                      CallsCase{"auto_context", "auto", true, kPreview + kContextCalls}),
    [](const auto &info) { return std::string(info.param.name); });

// The launch and what it leaves in the sheet

TEST_F(OrchestratorLogic, LaunchHandsTheTrimmedTaskToTheStoreAndClearsThePrompt)
{
    cli.setStatus(status(true, true, true, true));
    orchestrator->setSelectedLane(AgentOrchestrator::codexLane);
    orchestrator->setSafety(AgentSafety::workspace);
    orchestrator->setIncludeContext(false);
    // The leading newlines, spaces and the trailing tab and newline are all removed before the
    // hand-over.
    orchestrator->setPrompt(QStringLiteral("\n\n  quiet run \t\n"));
    ASSERT_TRUE(orchestrator->canLaunch());

    QSignalSpy preparing(orchestrator.get(), &AgentOrchestrator::isPreparingChanged);
    orchestrator->launch();
    ASSERT_NO_FATAL_FAILURE(waitForPrepared());
    // isPreparingChanged fires twice: once when preparation starts and once when it ends.
    EXPECT_EQ(preparing.count(), 2);   // on, then off

    ASSERT_EQ(store.runs().size(), 1);
    const AgentRun run = store.runs().first();
    EXPECT_EQ(run.agent, LocalAgent::codex);
    EXPECT_EQ(run.safety, AgentSafety::workspace);
    // A command-line lane hands over the trimmed text with no preset. After the launch succeeds,
    // the prompt field is cleared and there is no error.
    EXPECT_EQ(run.prompt, QStringLiteral("quiet run"));
    EXPECT_EQ(run.preset, std::nullopt);
    EXPECT_TRUE(orchestrator->prompt().isEmpty());
    EXPECT_EQ(orchestrator->errorMessage(), std::nullopt);
    EXPECT_EQ(waitForEnd(store, run.id).status, AgentRunStatus::completed);
}

TEST_F(OrchestratorLogic, TrimmedTaskIsWhatTheRouterEstimates)
{
    orchestrator->setIncludeContext(false);
    // The lane is never set, and the test reads the router preview body below, so the default lane
    // is one that asks the router.
    orchestrator->setPrompt(QStringLiteral("\n   quiet run here\n\n"));   // 14 characters once trimmed
    orchestrator->launch();
    ASSERT_NO_FATAL_FAILURE(waitForPrepared());
    // The 14 trimmed characters give 14 / 4 = 3. The untrimmed 20 characters would have given 5.
    EXPECT_EQ(relay.bodyOf("/v1/router/preview").value(QStringLiteral("input_tokens")).toInt(), 3);
    waitForEnd(store, store.runs().first().id);
}

TEST_F(OrchestratorLogic, ApiRunsArePlanOnlyAndGetTheChosenPreset)
{
    relay.models = {model("sonnet", "api", true)};
    orchestrator->setSafety(AgentSafety::workspace);
    orchestrator->setSelectedLane(AgentOrchestrator::apiLane);
    // Selecting the api lane forces the safety level to plan.
    EXPECT_EQ(orchestrator->safety(), AgentSafety::plan);
    orchestrator->setSafety(AgentSafety::workspace);   // whatever the picker says
    orchestrator->setSelectedPreset(QStringLiteral("code-review"));
    orchestrator->setIncludeContext(false);
    orchestrator->setPrompt(QStringLiteral("Review"));
    orchestrator->launch();
    ASSERT_NO_FATAL_FAILURE(waitForPrepared());

    const AgentRun run = store.runs().first();
    EXPECT_EQ(run.agent, LocalAgent::api);
    EXPECT_EQ(run.safety, AgentSafety::plan);
    // The chosen preset is stored on the run and sent as "preset" in the body of the completion
    // request.
    EXPECT_EQ(run.preset, QStringLiteral("code-review"));
    waitForEnd(store, run.id);
    EXPECT_EQ(relay.bodyOf("/v1/complete").value(QStringLiteral("preset")).toString(), QStringLiteral("code-review"));
}

TEST_F(OrchestratorLogic, PresetIsNeverPassedToACommandLineRun)
{
    cli.setStatus(status(true, true, true, true));
    // The preset is chosen while the api lane is selected. Switching to claude then leaves the
    // preset out of the command-line run.
    orchestrator->setSelectedLane(AgentOrchestrator::apiLane);
    orchestrator->setSelectedPreset(QStringLiteral("code-review"));
    orchestrator->setSelectedLane(AgentOrchestrator::claudeLane);
    EXPECT_EQ(orchestrator->safety(), AgentSafety::plan);   // not restored to anything
    orchestrator->setIncludeContext(false);
    orchestrator->setPrompt(QStringLiteral("quiet"));
    orchestrator->launch();
    ASSERT_NO_FATAL_FAILURE(waitForPrepared());
    EXPECT_EQ(store.runs().first().agent, LocalAgent::claude);
    EXPECT_EQ(store.runs().first().preset, std::nullopt);
    waitForEnd(store, store.runs().first().id);
}

TEST_F(OrchestratorLogic, RouterDefaultsPassNoPreset)
{
    relay.models = {model("sonnet", "api", true)};
    orchestrator->setSelectedLane(AgentOrchestrator::apiLane);
    // An empty preset string means the router defaults, which the run records as no preset at all.
    orchestrator->setSelectedPreset(QString());
    orchestrator->setIncludeContext(false);
    orchestrator->setPrompt(QStringLiteral("Review"));
    orchestrator->launch();
    ASSERT_NO_FATAL_FAILURE(waitForPrepared());
    EXPECT_EQ(store.runs().first().preset, std::nullopt);
    waitForEnd(store, store.runs().first().id);
}

TEST_F(OrchestratorLogic, BoundaryChangedWhilePreparingIsTheOneTheRunGets)
{
    // The preview is delayed 400 ms, so the safety change below lands while the launch is still
    // preparing.
    relay.previewDelayMs = 400;
    orchestrator->setIncludeContext(false);
    orchestrator->setPrompt(QStringLiteral("quiet"));
    orchestrator->launch();
    orchestrator->setSafety(AgentSafety::workspace);
    ASSERT_NO_FATAL_FAILURE(waitForPrepared());
    // The run gets the safety level that is current at the hand-over, not the one at the launch
    // call.
    EXPECT_EQ(store.runs().first().safety, AgentSafety::workspace);
    waitForEnd(store, store.runs().first().id);
}

TEST_F(OrchestratorLogic, UnreachableRelayShowsTheErrorAndKeepsTheTask)
{
    cli.setStatus(status(true, true, true, true));
    // Assigning a new client here works because the orchestrator's getter lambda reads this member
    // when it runs. Port 9 on loopback refuses the connection.
    client = std::make_shared<RelayClient>(QUrl(QStringLiteral("http://127.0.0.1:9/")), QStringLiteral("tok"));
    orchestrator->setSelectedLane(AgentOrchestrator::claudeLane);
    orchestrator->setPrompt(QStringLiteral("Build it"));
    orchestrator->launch();
    ASSERT_NO_FATAL_FAILURE(waitForPrepared());
    ASSERT_TRUE(orchestrator->errorMessage().has_value());
    EXPECT_EQ(*orchestrator->errorMessage(), QStringLiteral("Could not connect to the relay: the connection was refused."));
    // On failure the task stays in the sheet, no run is created, and a new launch is allowed.
    EXPECT_EQ(orchestrator->prompt(), QStringLiteral("Build it"));
    EXPECT_TRUE(store.runs().isEmpty());
    EXPECT_TRUE(orchestrator->canLaunch());

    // A new launch clears the error first, then shows its own.
    cli.setStatus(std::nullopt);
    QSignalSpy errors(orchestrator.get(), &AgentOrchestrator::errorMessageChanged);
    orchestrator->launch();
    ASSERT_NO_FATAL_FAILURE(waitForPrepared());
    // Two changes: the old error is cleared, then the lane's own error is set.
    EXPECT_EQ(errors.count(), 2);
    EXPECT_EQ(orchestrator->errorMessage(), kClaudeDown);
}

TEST_F(OrchestratorLogic, LaunchRefusedAtTheCapKeepsTheTaskAndSaysWhy)
{
    // Four stored runs fill the cap without any child process. The first is cancelling, which
    // still counts as active.
    QList<AgentRun> busy;
    for (int i = 0; i < 4; ++i) {
        AgentRun run;
        run.id = QUuid::createUuid();
        run.status = i == 0 ? AgentRunStatus::cancelling : AgentRunStatus::running;
        busy << run;
    }
    store.setRuns(busy);
    cli.setStatus(status(true, true, true, true));
    orchestrator->setSelectedLane(AgentOrchestrator::claudeLane);
    orchestrator->setIncludeContext(false);
    orchestrator->setPrompt(QStringLiteral("one more"));
    // canLaunch already reports the cap. launch still prepares and then sets capReachedMessage,
    // keeping the task.
    EXPECT_FALSE(orchestrator->canLaunch());

    orchestrator->launch();
    ASSERT_NO_FATAL_FAILURE(waitForPrepared());
    EXPECT_EQ(orchestrator->errorMessage(), AgentOrchestrator::capReachedMessage);
    EXPECT_EQ(orchestrator->prompt(), QStringLiteral("one more"));
    EXPECT_EQ(store.runs().size(), 4);
}

TEST_F(OrchestratorLogic, LaunchGoesOnAfterTheSheetLetsGoOfIt)
{
    // The preview is delayed 300 ms, so the reset below happens in the middle of preparation.
    relay.previewDelayMs = 300;
    orchestrator->setIncludeContext(false);
    orchestrator->setPrompt(QStringLiteral("quiet"));
    orchestrator->launch();
    QPointer<AgentOrchestrator> watched(orchestrator.get());
    orchestrator.reset();   // the sheet closed
    EXPECT_TRUE(watched);   // still held by the launch being prepared
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.runs().size() == 1; }, 10'000));
    // Once the run is handed to the store, the launch lets go of the orchestrator and the QPointer
    // becomes null.
    ASSERT_TRUE(QTest::qWaitFor([&] { return watched.isNull(); }, testing_support::kPatienceMs));
    waitForEnd(store, store.runs().first().id);
}

TEST_F(OrchestratorLogic, PresetsLoadInTheRelaysOrderAndFailuresLeaveNone)
{
    // The presets keep the order the relay sends, not the order of their slugs or numbers.
    relay.presets = {preset(QStringLiteral("zeta"), 2), preset(QStringLiteral("alpha"), 7)};
    await(orchestrator->loadPresets());
    ASSERT_EQ(orchestrator->presets().size(), 2);
    EXPECT_EQ(orchestrator->presets()[0].slug, QStringLiteral("zeta"));
    EXPECT_EQ(orchestrator->presets()[1].slug, QStringLiteral("alpha"));

    orchestrator->setSelectedPreset(QStringLiteral("alpha"));
    // A failed load empties the list but keeps the selected slug.
    relay.failingTarget = "/v1/presets";
    await(orchestrator->loadPresets());
    EXPECT_TRUE(orchestrator->presets().isEmpty());
    EXPECT_EQ(orchestrator->selectedPreset(), QStringLiteral("alpha"));
}

TEST_F(OrchestratorLogic, OnlyTheApiLaneForcesPlanOnly)
{
    orchestrator->setSafety(AgentSafety::workspace);
    orchestrator->setSelectedLane(AgentOrchestrator::codexLane);
    EXPECT_EQ(orchestrator->safety(), AgentSafety::workspace);
    orchestrator->setSelectedLane(AgentOrchestrator::apiLane);
    EXPECT_EQ(orchestrator->safety(), AgentSafety::plan);
    orchestrator->setSelectedLane(AgentOrchestrator::autoLane);
    // The auto lane also reports plan, as the test name states: only the api lane forces the plan
    // level.
    EXPECT_EQ(orchestrator->safety(), AgentSafety::plan);
}

TEST_F(OrchestratorLogic, BlankTaskCannotLaunch)
{
    // A task of only whitespace cannot launch. One visible character is enough to allow it.
    orchestrator->setPrompt(QStringLiteral("  \n\t \n"));
    EXPECT_FALSE(orchestrator->canLaunch());
    orchestrator->setPrompt(QStringLiteral(" x "));
    EXPECT_TRUE(orchestrator->canLaunch());
}

} // namespace
