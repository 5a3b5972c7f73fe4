// API router runs against the stand-in relay, and the start sequence against a scripted relay
// where failures and timing must be forced.

#include "AgentTestEnvironment.h"

#include "support/ScriptedHttpServer.h"
#include "support/Patience.h"

#include <QJsonDocument>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace agents_test;

namespace {

// Each test gets its own run store and a temporary folder that serves as the working folder of
// every run it launches; the folder goes away with the fixture.
class ApiRun : public ::testing::Test {
protected:
    AgentRunStore store;
    QTemporaryDir folder;
};

// The relay's offline demo lane answers without a provider account, so a full API run can be
// followed from launch to its records: two events (started, finished), where a CLI run sends
// three, and a session of two chunks, the prompt and then the answer.
TEST_F(ApiRun, AnswerBecomesTheOutputAndChunkTwo)
{
    Relay relay(demoLaneEnvironment());
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
    const QString prompt = QStringLiteral("Review the plan");
    // No preset is passed, so the router picks the lane itself; the answer names the task
    // 'reason', which is the task sent when no preset is given.
    const auto id = store.launch(LocalAgent::api, AgentSafety::plan, prompt, folder.path(), relay.client);
    ASSERT_TRUE(id);

    const AgentRun run = waitForEnd(store, *id);
    EXPECT_EQ(run.status, AgentRunStatus::completed);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.output.startsWith(QStringLiteral("Offline answer from offline-demo for the task 'reason'")))
        << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(prompt));

    // The whole list is compared, so a third event arriving before the poll returns also fails the
    // check, not only a missing or reordered one.
    EXPECT_EQ(relay.waitForEvents(run.runId(), 2),
              (QStringList{QStringLiteral("started: Started from the Orvanta orchestrator"),
                           QStringLiteral("finished: API router run completed")}));
    // Every event carries the run's name, built from the agent and the safety level, here "api
    // router" and "plan only".
    for (const QJsonValue &event : relay.events(run.runId()))
        EXPECT_EQ(event[QStringLiteral("name")].toString(), QStringLiteral("api router · plan only"));
    // The session id is optional on the run; dereferencing it assumes the start sequence opened a
    // session, which every successful start does in these tests.
    const QJsonObject session = relay.waitForEndedSession(*run.sessionId);
    EXPECT_EQ(session[QStringLiteral("source")].toString(), QStringLiteral("orchestrator:api router"));
    const QJsonArray chunks = session[QStringLiteral("chunks")].toArray();
    ASSERT_EQ(chunks.size(), 2);
    // The second chunk is the run's output exactly, not a summary of it.
    EXPECT_EQ(chunks[1][QStringLiteral("data")].toString(), run.output);
}

TEST_F(ApiRun, RelayErrorFailsTheRunWithExitCodeOne)
{
    Relay relay(demoLaneEnvironment());
    ASSERT_TRUE(relay.started);
    // This relay knows no presets: the request fails with its own message.
    const auto id = store.launch(LocalAgent::api, AgentSafety::plan, QStringLiteral("Review"), folder.path(),
                                 relay.client, QStringLiteral("code-review"));
    ASSERT_TRUE(id);
    const AgentRun run = waitForEnd(store, *id);
    EXPECT_EQ(run.status, AgentRunStatus::failed);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.output.startsWith(QStringLiteral("API run failed: unknown preset 'code-review'")))
        << run.output.toStdString();
    // value(1) gives an empty string when fewer than two events came, so a short list fails the
    // comparison instead of reading past the end.
    EXPECT_EQ(relay.waitForEvents(run.runId(), 2).value(1), QStringLiteral("failed: API router run failed"));
    const QJsonObject session = relay.waitForEndedSession(*run.sessionId);
    // On failure the error text is the output, and it is still sent as the second chunk before the
    // session is ended.
    EXPECT_EQ(session[QStringLiteral("chunks")].toArray()[1][QStringLiteral("data")].toString(), run.output);
}

// The relay holds every completion for 20 s, so the cancel is sure to land while the request is
// still open.
TEST_F(ApiRun, CancelAbandonsTheRequestAndClosesTheRun)
{
    QProcessEnvironment env = demoLaneEnvironment();
    env.insert(QStringLiteral("TESK_RELAY_COMPLETE_DELAY_MS"), QStringLiteral("20000"));
    Relay relay(env);
    ASSERT_TRUE(relay.started);
    const auto id = store.launch(LocalAgent::api, AgentSafety::plan, QStringLiteral("Review"), folder.path(),
                                 relay.client);
    ASSERT_TRUE(id);
    // Running: its request to the relay (held there for 20 s) is under way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.run(*id)->status == AgentRunStatus::running; }, 10'000));

    store.cancel(*id);
    // Cancelling is immediate only in status: the run moves to cancelling at once and reaches
    // cancelled later, once the abandoned request has been dealt with.
    EXPECT_EQ(store.run(*id)->status, AgentRunStatus::cancelling);
    const AgentRun run = waitForEnd(store, *id, testing_support::kPatienceMs);
    EXPECT_EQ(run.status, AgentRunStatus::cancelled);
    // A cancelled run has no exit code and no output, yet it still sends a "failed" event whose
    // detail says cancelled, and its session gets an empty second chunk.
    EXPECT_FALSE(run.exitCode.has_value());
    EXPECT_TRUE(run.output.isEmpty());

    EXPECT_EQ(relay.waitForEvents(run.runId(), 2).value(1), QStringLiteral("failed: API router run cancelled"));
    const QJsonObject session = relay.waitForEndedSession(*run.sessionId);
    const QJsonArray chunks = session[QStringLiteral("chunks")].toArray();
    ASSERT_EQ(chunks.size(), 2);
    EXPECT_EQ(chunks[1][QStringLiteral("data")].toString(), QString());
}

// Same held request as above, but ended by terminateAll for every run at once.
TEST_F(ApiRun, TerminateAllCancelsTheRequestTask)
{
    QProcessEnvironment env = demoLaneEnvironment();
    env.insert(QStringLiteral("TESK_RELAY_COMPLETE_DELAY_MS"), QStringLiteral("20000"));
    Relay relay(env);
    ASSERT_TRUE(relay.started);
    const auto id = store.launch(LocalAgent::api, AgentSafety::plan, QStringLiteral("Review"), folder.path(),
                                 relay.client);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.run(*id)->status == AgentRunStatus::running; }, 10'000));

    store.terminateAll();
    // Unlike cancel, terminateAll leaves the status at running right after the call; the run only
    // reaches cancelled when its request task has been cancelled.
    EXPECT_EQ(store.run(*id)->status, AgentRunStatus::running);
    const AgentRun run = waitForEnd(store, *id, testing_support::kPatienceMs);
    EXPECT_EQ(run.status, AgentRunStatus::cancelled);
    EXPECT_FALSE(run.exitCode.has_value());
}

// Scripted relay: every request is answered by path, and recorded.

ScriptedResponse scripted(const RecordedRequest &request, int eventsStatus = 200, int startedDelayMs = 0)
{
    // Answers by target path: eventsStatus is given only to chunk posts on the session, and
    // startedDelayMs delays only the answer to the "started" event, which keeps a run in starting
    // for that long; any other path gets 404.
    const QByteArray target = request.target;
    if (target == "/v1/events") {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        ScriptedResponse response{200, R"({"accepted":true})"};
        if (body.value(QStringLiteral("type")).toString() == QStringLiteral("started"))
            response.delayMs = startedDelayMs;
        return response;
    }
    // The session id is always ts_1, so the chunk and end paths below are scripted for that id
    // alone.
    if (target == "/v1/terminal/sessions")
        return {201, R"({"id":"ts_1","started_at":"2026-01-01T00:00:00Z"})"};
    if (target == "/v1/terminal/sessions/ts_1/events")
        return {eventsStatus, eventsStatus == 200 ? QByteArray(R"({"accepted":1})")
                                                  : QByteArray(R"({"error":{"message":"chunk store is full"}})")};
    if (target == "/v1/terminal/sessions/ts_1/end")
        return {200, R"({"id":"ts_1"})"};
    // A complete answer whose output "scripted answer" becomes the run's output.
    if (target == "/v1/complete")
        return {200, R"({"id":"gen_1","output":"scripted answer","model":"m","provider":"p","upstream_model":"u",)"
                     R"("usage":{"input_tokens":1,"output_tokens":1,"cost_usd":0},"latency_ms":1,"fell_back":false,)"
                     R"("attempts":[],"route_decision_id":"rd_1","routed_because":"test"})"};
    return {404, R"({"error":{"message":"not scripted"}})"};
}

// One line per recorded request, "METHOD target", plus the event type for event posts, e.g. "POST
// /v1/events started", so the order of the start and closing records can be compared as a list.
QStringList requestLines(const ScriptedHttpServer &server)
{
    QStringList lines;
    for (const RecordedRequest &request : server.requests()) {
        QString line = QString::fromUtf8(request.method + ' ' + request.target);
        if (request.target == "/v1/events")
            line += QLatin1Char(' ') + QJsonDocument::fromJson(request.body).object()[QStringLiteral("type")].toString();
        lines << line;
    }
    return lines;
}

// Without a preset the completion body is exactly task "reason", the prompt as input, model "auto"
// and max_output_tokens 4000; the objects are compared whole, so any added field fails.
TEST_F(ApiRun, RequestBodyWithoutPresetAsksTheRouterToChoose)
{
    ScriptedHttpServer server;
    server.setHandler([](const RecordedRequest &r) { return scripted(r); });
    auto client = std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("tok"));
    const auto id = store.launch(LocalAgent::api, AgentSafety::plan, QStringLiteral("Explain"), folder.path(), client);
    const AgentRun run = waitForEnd(store, *id);
    EXPECT_EQ(run.output, QStringLiteral("scripted answer"));
    // Seven requests in all; the closing event, the output chunk and the session end go out after
    // the run has ended, so the count is awaited rather than read at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() >= 7; }, testing_support::kPatienceMs));

    for (const RecordedRequest &request : server.requests()) {
        if (request.target != "/v1/complete")
            continue;
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        EXPECT_EQ(body, QJsonDocument::fromJson(R"({"task":"reason","input":"Explain","model":"auto",)"
                                                R"("max_output_tokens":4000})")
                            .object());
        EXPECT_EQ(request.headers.value("authorization"), QByteArray("Bearer tok"));
    }
    EXPECT_EQ(requestLines(server),
              (QStringList{"POST /v1/events started", "POST /v1/terminal/sessions",
                           "POST /v1/terminal/sessions/ts_1/events", "POST /v1/complete", "POST /v1/events finished",
                           "POST /v1/terminal/sessions/ts_1/events", "POST /v1/terminal/sessions/ts_1/end"}));
}

// Chunk posts answer 500, so sending the input chunk fails after the session was opened; the run
// fails with "Could not start: " and the relay's message, and the session is ended before the
// failed event goes out.
TEST_F(ApiRun, FailedInputChunkEndsTheOpenedSessionAndFailsTheRun)
{
    ScriptedHttpServer server;
    server.setHandler([](const RecordedRequest &r) { return scripted(r, 500); });
    auto client = std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("tok"));
    const auto id = store.launch(LocalAgent::claude, AgentSafety::plan, QStringLiteral("hello"), folder.path(), client);
    const AgentRun run = waitForEnd(store, *id);
    EXPECT_EQ(run.status, AgentRunStatus::failed);
    EXPECT_EQ(run.output, QStringLiteral("Could not start: chunk store is full"));
    EXPECT_EQ(run.sessionId, QStringLiteral("ts_1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() >= 5; }, testing_support::kPatienceMs));
    EXPECT_EQ(requestLines(server),
              (QStringList{"POST /v1/events started", "POST /v1/terminal/sessions",
                           "POST /v1/terminal/sessions/ts_1/events", "POST /v1/terminal/sessions/ts_1/end",
                           "POST /v1/events failed"}));
    // The last request recorded is the failed event, whose detail is the orchestrator's own text
    // rather than the relay's message.
    const QJsonObject failed = QJsonDocument::fromJson(server.requests().last().body).object();
    EXPECT_EQ(failed[QStringLiteral("detail")].toString(), QStringLiteral("The orchestrator could not start this run"));
}

// A null client still gives a run id; the run then fails at once with "not signed in" instead of
// the launch being refused.
TEST_F(ApiRun, WithoutAClientTheStartFails)
{
    const auto id = store.launch(LocalAgent::api, AgentSafety::plan, QStringLiteral("hello"), folder.path(), nullptr);
    ASSERT_TRUE(id);
    const AgentRun run = waitForEnd(store, *id);
    EXPECT_EQ(run.status, AgentRunStatus::failed);
    EXPECT_EQ(run.output, QStringLiteral("Could not start: not signed in"));
}

// The started event is answered after 600 ms, which holds the run in starting long enough to
// cancel it before the fake claude would be launched.
TEST_F(ApiRun, CancelWhileStartingNeverLaunches)
{
    ASSERT_NO_FATAL_FAILURE(installFakeAgents());
    ScriptedHttpServer server;
    server.setHandler([](const RecordedRequest &r) { return scripted(r, 200, 600); });
    auto client = std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("tok"));
    const auto id = store.launch(LocalAgent::claude, AgentSafety::plan, QStringLiteral("hello"), folder.path(), client);
    ASSERT_TRUE(id);
    EXPECT_EQ(store.run(*id)->status, AgentRunStatus::starting);

    store.cancel(*id);
    EXPECT_EQ(store.run(*id)->status, AgentRunStatus::cancelling);
    // A cancelling run still counts as active until it has really ended.
    EXPECT_EQ(store.activeCount(), 1);

    const AgentRun run = waitForEnd(store, *id);
    EXPECT_EQ(run.status, AgentRunStatus::cancelled);
    EXPECT_FALSE(run.exitCode.has_value());
    EXPECT_TRUE(run.output.isEmpty());
    // The closing event is sent once the run has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() >= 2; }, testing_support::kPatienceMs));
    // Only the two events are sent: no session is opened and nothing is launched once the cancel
    // came during the start.
    EXPECT_EQ(requestLines(server), (QStringList{"POST /v1/events started", "POST /v1/events failed"}));
    const QJsonObject failed = QJsonDocument::fromJson(server.requests().last().body).object();
    EXPECT_EQ(failed[QStringLiteral("detail")].toString(), QStringLiteral("Local CLI run cancelled"));
}

// The API counterpart of the test above: the same delayed started event, with the cancel issued
// right after the launch.
TEST_F(ApiRun, CancelWhileStartingAnApiRunNeverSendsTheRequest)
{
    ScriptedHttpServer server;
    server.setHandler([](const RecordedRequest &r) { return scripted(r, 200, 600); });
    auto client = std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("tok"));
    const auto id = store.launch(LocalAgent::api, AgentSafety::plan, QStringLiteral("hello"), folder.path(), client);
    store.cancel(*id);
    const AgentRun run = waitForEnd(store, *id);
    EXPECT_EQ(run.status, AgentRunStatus::cancelled);
    // The run's last word is its closing event; a request sent at all would have come before it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return requestLines(server).contains("POST /v1/events failed"); }, testing_support::kPatienceMs))
        << requestLines(server).join(", ").toStdString();
    // No completion request may appear among the recorded requests.
    for (const RecordedRequest &request : server.requests())
        EXPECT_NE(request.target, QByteArray("/v1/complete"));
}

TEST_F(ApiRun, FourRunsAtOnceEachCapturedAsASessionWithItsEvents)
{
    ASSERT_NO_FATAL_FAILURE(installFakeAgents());
    QProcessEnvironment env = demoLaneEnvironment();
    env.insert(QStringLiteral("TESK_RELAY_COMPLETE_DELAY_MS"), QStringLiteral("1500"));
    Relay relay(env);
    ASSERT_TRUE(relay.started);

    struct Launch {
        LocalAgent agent;
        AgentSafety safety;
        QString prompt;
    };
    const QList<Launch> launches{{LocalAgent::claude, AgentSafety::plan, QStringLiteral("first task")},
                                 {LocalAgent::codex, AgentSafety::workspace, QStringLiteral("second task")},
                                 {LocalAgent::claude, AgentSafety::workspace, QStringLiteral("late")},
                                 {LocalAgent::api, AgentSafety::plan, QStringLiteral("fourth task")}};
    // The most runs seen running together, counted at every change of the store: a poll might
    // miss a moment a busy machine makes short.
    int mostRunning = 0;
    // Counted on every change signal of the store, so mostRunning keeps the highest number of runs
    // seen running together.
    QObject::connect(&store, &AgentRunStore::runsChanged, &store, [&] {
        int running = 0;
        for (const AgentRun &run : store.runs())
            running += run.status == AgentRunStatus::running;
        mostRunning = std::max(mostRunning, running);
    });
    // The agents are held once they have read their prompts, until the API run, started last,
    // is running beside them (its answer is held by the relay for a while).
    const QString hold = QDir::homePath() + QStringLiteral("/.fake_agent_hold");
    ASSERT_TRUE(testing_support::writeFile(hold, {}));
    // The guard removes the hold file even when an assertion returns early, so held fake agents
    // are never left waiting.
    const auto release = qScopeGuard([&] { QFile::remove(hold); });
    QList<QUuid> ids;
    // The first three launches are the CLI runs; they stay running while the hold file exists.
    for (const Launch &l : launches.first(3))
        ids << *store.launch(l.agent, l.safety, l.prompt, folder.path(), relay.client);
    ASSERT_TRUE(QTest::qWaitFor([&] { return mostRunning == 3; }, 20'000)) << mostRunning;
    // The API run comes last, and the relay's 1500 ms completion delay keeps it running beside the
    // held agents.
    ids << *store.launch(launches[3].agent, launches[3].safety, launches[3].prompt, folder.path(), relay.client);
    EXPECT_EQ(store.activeCount(), 4);
    // All four run at the same time.
    ASSERT_TRUE(QTest::qWaitFor([&] { return mostRunning == 4 || !store.run(ids[3]) || !isActive(store.run(ids[3])->status); },
                                20'000));
    EXPECT_EQ(mostRunning, 4);
    // Lets the held agents go on; the guard above only matters on an early exit.
    QFile::remove(hold);

    for (int i = 0; i < ids.size(); ++i) {
        const AgentRun run = waitForEnd(store, ids[i]);
        EXPECT_EQ(run.status, AgentRunStatus::completed) << i;
        // CLI runs send three events and the API run two; only the first and the last are checked,
        // so the middle event of a CLI run may say anything.
        const QStringList events = relay.waitForEvents(run.runId(), launches[i].agent == LocalAgent::api ? 2 : 3);
        EXPECT_EQ(events.first(), QStringLiteral("started: Started from the Orvanta orchestrator"));
        EXPECT_TRUE(events.last().startsWith(QStringLiteral("finished: "))) << events.join('|').toStdString();
        const QJsonObject session = relay.waitForEndedSession(*run.sessionId);
        const QJsonArray chunks = session[QStringLiteral("chunks")].toArray();
        ASSERT_EQ(chunks.size(), 2);
        EXPECT_EQ(chunks[0][QStringLiteral("data")].toString(), launches[i].prompt);
        EXPECT_EQ(chunks[1][QStringLiteral("data")].toString(), run.output);
        // The session's source is "orchestrator:" followed by the agent's raw value.
        EXPECT_EQ(session[QStringLiteral("source")].toString(),
                  QStringLiteral("orchestrator:") + rawValue(launches[i].agent));
    }
}

} // namespace
