// Command-line runs against the fake agents and the stand-in relay: the child through the login
// shell, the prompt on standard input, the captured output and the records that open and close
// the run.

#include "AgentTestEnvironment.h"
#include "support/Quiet.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

#include <signal.h>

using namespace agents_test;

namespace {

class CommandLineRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(installFakeAgents());
        ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
        ASSERT_FALSE(relay.token.isEmpty());
        ASSERT_TRUE(project.isValid());
    }

    // Launches into the fixture's project folder with the relay's signed-in client. A refused
    // launch is recorded as a non-fatal failure and yields a null QUuid, so the test carries on
    // and its later waits on that id fail, rather than the test crashing on an empty optional.
    QUuid launch(LocalAgent agent, AgentSafety safety, const QString &prompt)
    {
        const auto id = store.launch(agent, safety, prompt, project.path(), relay.client);
        EXPECT_TRUE(id.has_value());
        return id.value_or(QUuid());
    }

    // Reads the chunks the relay recorded for a session. A session without a "chunks" array gives
    // an empty array, so the size checks that follow fail as expectations instead of throwing.
    static QJsonArray chunks(const QJsonObject &session) { return session.value(QStringLiteral("chunks")).toArray(); }

    // Every test gets a new fixture object, so each test gets its own Relay, AgentRunStore and
    // temporary project folder. The folder is removed when the fixture is destroyed.
    Relay relay;
    AgentRunStore store;
    QTemporaryDir project;
};

// One parameter row: the agent and safety level for the launch, plus the exact first line the fake
// agent must echo for that pair.
struct LaneCase {
    const char *name;
    LocalAgent agent;
    AgentSafety safety;
    const char *argumentsLine;   // what the fake saw on its command line
};

// Lets GoogleTest print a row by its name in failure messages, instead of dumping the struct's raw
// bytes.
void PrintTo(const LaneCase &c, std::ostream *os)
{
    *os << c.name;
}

class CommandLineLanes : public CommandLineRun, public ::testing::WithParamInterface<LaneCase> {};

// Runs each agent and safety pair end to end. It checks the captured output, the three relay
// events, and the two chunks of the ended session.
TEST_P(CommandLineLanes, RunsTheAgentWithItsFlagsAndRecordsTheRun)
{
    const LaneCase &c = GetParam();
    // The prompt has two lines and non-ASCII characters, so the echo checks that standard input
    // arrives intact, including the newline and the UTF-8 text.
    const QString prompt = QStringLiteral("Summarise the repository\nsecond line — ünïcode");
    const QUuid id = launch(c.agent, c.safety, prompt);
    // The run is listed at once, before anything reached the relay.
    ASSERT_EQ(store.runs().size(), 1);
    EXPECT_EQ(store.runs().first().status, AgentRunStatus::starting);

    const AgentRun run = waitForEnd(store, id);
    EXPECT_EQ(run.status, AgentRunStatus::completed);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(run.wasTruncated);
    // The fake echoes three lines. For claude_plan they are "claude -p --output-format text
    // --permission-mode plan", then "cwd<" with the project path and ">", then "prompt<" with the
    // whole two-line prompt and ">". Each line ends in "\n".
    const QString expected = QString::fromUtf8(c.argumentsLine) + QStringLiteral("\ncwd<") + project.path()
                             + QStringLiteral(">\nprompt<") + prompt + QStringLiteral(">\n");
    EXPECT_EQ(run.output, expected);
    // Asserted rather than expected, because the session is looked up by dereferencing this id
    // further down.
    ASSERT_TRUE(run.sessionId.has_value());

    // Each event carries the run's name, which is built from the agent and the safety level.
    const QString name = AgentRunStore::runName(c.agent, c.safety);
    // Waits for exactly three events in order: started, progress, and finished on success.
    const QStringList events = relay.waitForEvents(run.runId(), 3);
    EXPECT_EQ(events, (QStringList{QStringLiteral("started: Started from the Orvanta orchestrator"),
                                   QStringLiteral("progress: Local CLI process is running"),
                                   QStringLiteral("finished: Local CLI run completed")}));
    // Every event, the finished one included, carries no tokens and no cost.
    for (const QJsonValue &event : relay.events(run.runId())) {
        EXPECT_EQ(event[QStringLiteral("name")].toString(), name);
        EXPECT_EQ(event[QStringLiteral("tokens")].toInteger(-1), 0);
        EXPECT_EQ(event[QStringLiteral("cost_usd")].toDouble(-1), 0.0);
    }

    const QJsonObject session = relay.waitForEndedSession(*run.sessionId);
    // The session's source is "orchestrator:" followed by rawValue of the agent.
    EXPECT_EQ(session[QStringLiteral("source")].toString(), QStringLiteral("orchestrator:") + rawValue(c.agent));
    const QJsonArray recorded = chunks(session);
    // Exactly two chunks: the prompt as input with seq 1, then the whole captured output as a
    // single output chunk with seq 2.
    ASSERT_EQ(recorded.size(), 2);
    EXPECT_EQ(recorded[0][QStringLiteral("seq")].toInt(), 1);
    EXPECT_EQ(recorded[0][QStringLiteral("stream")].toString(), QStringLiteral("input"));
    EXPECT_EQ(recorded[0][QStringLiteral("data")].toString(), prompt);
    EXPECT_EQ(recorded[1][QStringLiteral("seq")].toInt(), 2);
    EXPECT_EQ(recorded[1][QStringLiteral("stream")].toString(), QStringLiteral("output"));
    EXPECT_EQ(recorded[1][QStringLiteral("data")].toString(), run.output);
}

// The plan level maps to claude's plan permission mode and to codex's read-only sandbox. The
// workspace level maps to acceptEdits and to workspace-write. The final lambda names each
// generated test after its row.
INSTANTIATE_TEST_SUITE_P(
    Lanes, CommandLineLanes,
    ::testing::Values(
        LaneCase{"claude_plan", LocalAgent::claude, AgentSafety::plan,
                 "claude -p --output-format text --permission-mode plan"},
        LaneCase{"claude_workspace", LocalAgent::claude, AgentSafety::workspace,
                 "claude -p --output-format text --permission-mode acceptEdits"},
        // The project folder is a plain folder, where codex runs only when told to skip its
        // repository check (the fake refuses otherwise, as codex does).
        LaneCase{"codex_plan", LocalAgent::codex, AgentSafety::plan,
                 "codex exec --color never --sandbox read-only --skip-git-repo-check -"},
        LaneCase{"codex_workspace", LocalAgent::codex, AgentSafety::workspace,
                 "codex exec --color never --sandbox workspace-write --skip-git-repo-check -"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CommandLineRun, NonZeroExitFailsTheRunAndReportsUnhealthy)
{
    // With the prompt "exit 2", the fake claude prints one line and exits with status 2.
    const QUuid id = launch(LocalAgent::claude, AgentSafety::plan, QStringLiteral("exit 2"));
    const AgentRun run = waitForEnd(store, id);
    EXPECT_EQ(run.status, AgentRunStatus::failed);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.output, QStringLiteral("claude exits with 2\n"));
    const QStringList events = relay.waitForEvents(run.runId(), 3);
    // value(2) is used instead of [2]. If fewer events arrived, this gives an empty string and a
    // failed expectation, not an out-of-range read.
    EXPECT_EQ(events.value(2), QStringLiteral("failed: Local CLI run failed"));
    // A failed run lowers the reported health of the provider that the claude agent runs under.
    EXPECT_LT(relay.providerHealth(QStringLiteral("anthropic-subscription")), 1.0);
    // Its captured error text is not the agent's work: nothing is counted for it.
    for (const QJsonValue &event : relay.events(run.runId()))
        EXPECT_EQ(event[QStringLiteral("tokens")].toInteger(-1), 0);
    // The relay's own status endpoint confirms that the failure left claude's daily token and
    // message counters at zero.
    const auto [status, body] = relay.standIn.request("GET", QStringLiteral("v1/cli/status"), {}, relay.token);
    ASSERT_EQ(status, 200);
    const QJsonObject claude = QJsonDocument::fromJson(body).object().value(QStringLiteral("claude")).toObject();
    EXPECT_EQ(claude.value(QStringLiteral("tokens_today")).toInteger(-1), 0);
    EXPECT_EQ(claude.value(QStringLiteral("messages_today")).toInteger(-1), 0);
}

TEST_F(CommandLineRun, CodexRefusesAPlainFolderWithoutTheRepositoryCheckFlag)
{
    // The stand-in itself: run without the flag in the plain project folder, it refuses, so the
    // lanes above pass only because the run lane gives the flag.
    QProcess codex;
    codex.setWorkingDirectory(project.path());
    // Starts the fake codex directly, without the run store, with only "exec" and "-", so the
    // repository-check flag is absent.
    codex.start(fakesFolder() + QStringLiteral("/codex"), {QStringLiteral("exec"), QStringLiteral("-")});
    // Closing the write channel gives the fake end of input, so it cannot sit waiting on standard
    // input.
    codex.closeWriteChannel();
    ASSERT_TRUE(codex.waitForFinished(10'000));
    EXPECT_EQ(codex.exitCode(), 1);
    EXPECT_TRUE(codex.readAllStandardError().contains("--skip-git-repo-check was not specified"));
}

TEST_F(CommandLineRun, ACodexRunShowsEverythingWrittenAndCountsNoTokens)
{
    // Codex writes its banner, the prompt, warnings and "tokens used" to standard error and the
    // answer to standard output: the run shows everything, in the order written, and its events
    // count nothing, so the relay's count for the day stays as it was.
    const QString prompt = QStringLiteral("answer in five words");
    const QUuid id = launch(LocalAgent::codex, AgentSafety::plan, prompt);
    const AgentRun run = waitForEnd(store, id);
    ASSERT_EQ(run.status, AgentRunStatus::completed) << run.output.toStdString();
    // The output starts with the banner and ends with the answer, after the "tokens used" lines.
    // So the standard error and standard output text land in one capture, in the order they were
    // written.
    EXPECT_TRUE(run.output.startsWith(QStringLiteral("OpenAI Codex"))) << run.output.toStdString();
    EXPECT_TRUE(run.output.endsWith(QStringLiteral("tokens used\n12,345\nFive words answer it all.\n")))
        << run.output.toStdString();
    // The counters are read only after the finished event has arrived, so they reflect the
    // completed run.
    ASSERT_EQ(relay.waitForEvents(run.runId(), 3).value(2), QStringLiteral("finished: Local CLI run completed"));
    for (const QJsonValue &event : relay.events(run.runId())) {
        EXPECT_EQ(event[QStringLiteral("tokens")].toInteger(-1), 0);
        EXPECT_EQ(event[QStringLiteral("cost_usd")].toDouble(-1), 0.0);
    }
    const auto [status, body] = relay.standIn.request("GET", QStringLiteral("v1/cli/status"), {}, relay.token);
    ASSERT_EQ(status, 200);
    const QJsonObject codex = QJsonDocument::fromJson(body).object().value(QStringLiteral("codex")).toObject();
    // The "12,345" printed by the fake is plain output text. The relay's daily count for codex
    // stays at zero.
    EXPECT_EQ(codex.value(QStringLiteral("tokens_today")).toInteger(-1), 0);
}

TEST_F(CommandLineRun, CancelSendsSigtermAndTheRunEndsCancelledWithSignalNumber)
{
    // With the prompt "slow", the fake keeps running until it is stopped, so the cancel hits a
    // live child.
    const QUuid id = launch(LocalAgent::codex, AgentSafety::plan, QStringLiteral("slow"));
    // The test waits for both running status and some output, so the child has printed its line
    // before it is signalled. The final output can then be compared exactly.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto run = store.run(id);
            return run->status == AgentRunStatus::running && !run->output.isEmpty();
        },
        20'000));

    // cancel returns with the status set to cancelling. The run still counts as active until the
    // child actually exits.
    store.cancel(id);
    EXPECT_EQ(store.run(id)->status, AgentRunStatus::cancelling);
    EXPECT_EQ(store.activeCount(), 1);

    const AgentRun run = waitForEnd(store, id, 10'000);
    EXPECT_EQ(run.status, AgentRunStatus::cancelled);
    // For a run ended by a signal, exitCode holds the signal's number, here SIGTERM.
    EXPECT_EQ(run.exitCode, SIGTERM);
    EXPECT_EQ(run.output, QStringLiteral("codex is working\n"));
    const QStringList events = relay.waitForEvents(run.runId(), 3);
    // A cancelled run reaches the relay as a failed event, with a message of its own.
    EXPECT_EQ(events.value(2), QStringLiteral("failed: Local CLI run cancelled"));
    const QJsonObject session = relay.waitForEndedSession(*run.sessionId);
    // The partial output captured before the signal is what the session's output chunk carries.
    EXPECT_EQ(chunks(session)[1][QStringLiteral("data")].toString(), run.output);
    EXPECT_LT(relay.providerHealth(QStringLiteral("openai-subscription")), 1.0);
}

TEST_F(CommandLineRun, OutputPastTheCapIsCutAndTheUploadCarriesTheMarker)
{
    // This prompt makes the fake write more output than the store keeps. The wait is raised to 60
    // seconds for the volume.
    const QUuid id = launch(LocalAgent::claude, AgentSafety::plan, QStringLiteral("big 2100000"));
    const AgentRun run = waitForEnd(store, id, 60'000);
    EXPECT_EQ(run.status, AgentRunStatus::completed);
    EXPECT_TRUE(run.wasTruncated);
    // The local copy is cut to exactly maxCapturedCharacters and has no marker text in it.
    EXPECT_EQ(run.output.size(), AgentRunStore::maxCapturedCharacters);
    EXPECT_FALSE(run.output.contains(QStringLiteral("TRUNCATED")));

    const QJsonObject session = relay.waitForEndedSession(*run.sessionId);
    const QString uploaded = chunks(session)[1][QStringLiteral("data")].toString();
    // Only the uploaded output chunk gets the marker, on a new line after the cut text.
    EXPECT_EQ(uploaded, run.output + QStringLiteral("\n[OUTPUT TRUNCATED]"));
}

TEST_F(CommandLineRun, InvalidUtf8BecomesReplacementCharactersAndControlsPass)
{
    const QUuid id = launch(LocalAgent::claude, AgentSafety::plan, QStringLiteral("invalid"));
    const AgentRun run = waitForEnd(store, id);
    EXPECT_EQ(run.status, AgentRunStatus::completed);
    // The invalid byte becomes one U+FFFD. The escape sequences, tab and carriage return pass
    // through as written, not stripped.
    EXPECT_EQ(run.output, QStringLiteral("a\uFFFDb \x1b[1mbold\x1b[0m\ttab\r\n"));
}

TEST_F(CommandLineRun, CharacterSplitBetweenTwoReadsIsKeptWhole)
{
    const QUuid id = launch(LocalAgent::codex, AgentSafety::plan, QStringLiteral("split"));
    const AgentRun run = waitForEnd(store, id);
    EXPECT_EQ(run.status, AgentRunStatus::completed);
    // The two UTF-8 bytes of "é" arrive in separate reads. The decoder must keep state between
    // reads, or the character would turn into replacement characters.
    EXPECT_EQ(run.output, QStringLiteral("café\n"));
}

TEST_F(CommandLineRun, OutputOfADescendantHoldingThePipeIsWaitedFor)
{
    const QUuid id = launch(LocalAgent::claude, AgentSafety::plan, QStringLiteral("late"));
    const AgentRun run = waitForEnd(store, id);
    EXPECT_EQ(run.status, AgentRunStatus::completed);
    // The second line comes from a descendant that still holds the output pipe. The run must not
    // end until that pipe closes, or "late line" would be lost.
    EXPECT_EQ(run.output, QStringLiteral("early line\nlate line\n"));
    const QJsonObject session = relay.waitForEndedSession(*run.sessionId);
    EXPECT_EQ(chunks(session)[1][QStringLiteral("data")].toString(), run.output);
}

TEST_F(CommandLineRun, EmptyOutputStillSendsTheOutputChunk)
{
    const QUuid id = launch(LocalAgent::codex, AgentSafety::workspace, QStringLiteral("quiet"));
    const AgentRun run = waitForEnd(store, id);
    EXPECT_EQ(run.status, AgentRunStatus::completed);
    EXPECT_TRUE(run.output.isEmpty());
    const QJsonObject session = relay.waitForEndedSession(*run.sessionId);
    const QJsonArray recorded = chunks(session);
    // Even with nothing captured, the session holds both chunks, and the output chunk's data is an
    // empty string.
    ASSERT_EQ(recorded.size(), 2);
    EXPECT_EQ(recorded[1][QStringLiteral("data")].toString(), QString());
}

TEST_F(CommandLineRun, AgentThatNeverReadsALargePromptDoesNotHangTheApplication)
{
    // If this file exists in the home folder, the fake exits without reading its standard input.
    const QString flag = QDir::homePath() + QStringLiteral("/.fake_agent_skip_input");
    ASSERT_TRUE(testing_support::writeFile(flag, {}));
    // The guard removes the flag file whichever way the test body exits, including an early return
    // from a failed assertion, so later tests read input normally.
    const auto unflag = qScopeGuard([&] { QFile::remove(flag); });
    // The prompt is 4 * 1024 * 1024 = 4,194,304 characters. The child never reads any of them, yet
    // the run must end as completed with the fake's line.
    const QString prompt(4 * 1024 * 1024, QLatin1Char('p'));
    const QUuid id = launch(LocalAgent::claude, AgentSafety::plan, prompt);
    const AgentRun run = waitForEnd(store, id);
    EXPECT_EQ(run.status, AgentRunStatus::completed);
    EXPECT_EQ(run.output, QStringLiteral("claude left without reading its input\n"));
}

TEST_F(CommandLineRun, MissingWorkingFolderFailsTheStartAndClosesTheSession)
{
    // Called on the store directly, because the working folder passed here differs from the
    // fixture's.
    const auto id = store.launch(LocalAgent::claude, AgentSafety::plan, QStringLiteral("hello"),
                                 project.path() + QStringLiteral("/missing"), relay.client);
    // The launch is still admitted. The missing folder only shows when the child is started.
    ASSERT_TRUE(id);
    const AgentRun run = waitForEnd(store, *id);
    EXPECT_EQ(run.status, AgentRunStatus::failed);
    EXPECT_TRUE(run.output.startsWith(QStringLiteral("Could not start: "))) << run.output.toStdString();
    EXPECT_GT(run.output.size(), QStringLiteral("Could not start: ").size());
    // No process ever ran, so there is no exit code. The session was opened before the start
    // failed.
    EXPECT_FALSE(run.exitCode.has_value());
    ASSERT_TRUE(run.sessionId.has_value());

    // Only two events are sent, started and then the start failure. No progress event is sent.
    const QStringList events = relay.waitForEvents(run.runId(), 2);
    EXPECT_EQ(events, (QStringList{QStringLiteral("started: Started from the Orvanta orchestrator"),
                                   QStringLiteral("failed: The orchestrator could not start this run")}));
    const QJsonObject session = relay.waitForEndedSession(*run.sessionId);
    // The session is still ended, holding only the input chunk.
    EXPECT_EQ(chunks(session).size(), 1);
}

TEST_F(CommandLineRun, SignedOutClientFailsAtTheStartedEvent)
{
    // A client built with no token is signed out. The started event fails, so nothing else happens
    // for this run.
    auto signedOut = std::make_shared<RelayClient>(relay.standIn.baseUrl(), std::nullopt);
    const auto id = store.launch(LocalAgent::codex, AgentSafety::plan, QStringLiteral("hello"), project.path(),
                                 signedOut);
    ASSERT_TRUE(id);
    const AgentRun run = waitForEnd(store, *id);
    EXPECT_EQ(run.status, AgentRunStatus::failed);
    EXPECT_EQ(run.output, QStringLiteral("Could not start: not signed in"));
    EXPECT_FALSE(run.exitCode.has_value());
    // No session was opened, and holdsThroughout confirms that no event for the run shows up
    // during the next 200 ms.
    EXPECT_FALSE(run.sessionId.has_value());
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return relay.events(run.runId()).isEmpty(); }, 200));
}

TEST_F(CommandLineRun, CapOfFourActiveRunsOrderAndStatusTransitions)
{
    QList<AgentRunStatus> firstStatuses;
    QList<QUuid> ids;
    for (int i = 0; i < 4; ++i)
        ids << launch(i % 2 ? LocalAgent::codex : LocalAgent::claude, AgentSafety::plan, QStringLiteral("slow"));
    EXPECT_EQ(store.activeCount(), 4);
    // Newest first.
    ASSERT_EQ(store.runs().size(), 4);
    // runs() lists the newest first, so index 0 is ids[3] and index 3 is ids[0].
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(store.runs().at(i).id, ids.at(3 - i));

    // A fifth launch at the cap returns an empty optional and adds nothing to the list.
    const auto refused = store.launch(LocalAgent::claude, AgentSafety::plan, QStringLiteral("hello"), project.path(),
                                      relay.client);
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(store.runs().size(), 4);

    // The test waits until all four are running, so the cancel below signals a live child.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const AgentRun &run : store.runs()) {
                if (run.status != AgentRunStatus::running)
                    return false;
            }
            return true;
        },
        20'000));
    store.cancel(ids.first());
    EXPECT_EQ(store.activeCount(), 4);   // cancelling still counts
    EXPECT_FALSE(store.launch(LocalAgent::claude, AgentSafety::plan, QStringLiteral("hello"), project.path(),
                              relay.client));
    // Only after the cancelled child has exited does the active count fall to 3, which lets one
    // more launch in.
    waitForEnd(store, ids.first(), 10'000);
    EXPECT_EQ(store.activeCount(), 3);

    const auto admitted = store.launch(LocalAgent::claude, AgentSafety::plan, QStringLiteral("hello"),
                                       project.path(), relay.client);
    ASSERT_TRUE(admitted.has_value());
    // The new run goes to the front. The ended run stays listed, so there are five entries.
    EXPECT_EQ(store.runs().first().id, *admitted);
    EXPECT_EQ(store.runs().size(), 5);

    // Cleanup: all four original runs are cancelled and awaited. ids.first() has already ended.
    for (const QUuid &id : ids)
        store.cancel(id);
    for (const QUuid &id : ids)
        waitForEnd(store, id, 10'000);
    // The admitted "hello" run completes on its own.
    EXPECT_EQ(waitForEnd(store, *admitted).status, AgentRunStatus::completed);
}

TEST_F(CommandLineRun, TerminateAllStopsEveryChildWithoutChangingStatus)
{
    QList<QUuid> ids{launch(LocalAgent::claude, AgentSafety::plan, QStringLiteral("slow")),
                     launch(LocalAgent::codex, AgentSafety::workspace, QStringLiteral("slow"))};
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return store.run(ids[0])->status == AgentRunStatus::running
                && store.run(ids[1])->status == AgentRunStatus::running;
        },
        20'000));

    // terminateAll only signals the children. Each status stays running until its child actually
    // exits.
    store.terminateAll();
    EXPECT_EQ(store.run(ids[0])->status, AgentRunStatus::running);
    EXPECT_EQ(store.run(ids[1])->status, AgentRunStatus::running);

    for (const QUuid &id : ids) {
        const AgentRun run = waitForEnd(store, id, 10'000);
        // Not a cancel of the run: the signal makes it a failure with the signal's number.
        EXPECT_EQ(run.status, AgentRunStatus::failed);
        EXPECT_EQ(run.exitCode, SIGTERM);
    }
}

} // namespace
