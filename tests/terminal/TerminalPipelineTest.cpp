#include "relay/RelayClient.h"
#include "terminal/CaptureUploadThread.h"
#include "terminal/TerminalPipeline.h"

#include "support/CaptureProbes.h"
#include "support/Quiet.h"
#include "support/RelayStandIn.h"
#include "support/ScriptedHttpServer.h"
#include "support/Patience.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

// A relay that opens session "s1", accepts events unless told to fail, and records when each
// request arrived.
class ScriptedRelay {
public:
    ScriptedRelay()
    {
        clock.start();
        server.setHandler([this](const RecordedRequest &request) {
            arrivals.append(clock.elapsed());
            ScriptedResponse response;
            if (request.target == "/v1/terminal/sessions") {
                const QByteArray frames = framed ? R"(,"chunk_frames":")" + QByteArray(TerminalPipeline::kChunkFramesType) + '"' : "";
                response = sessionAnswers.isEmpty()
                    ? ScriptedResponse{201, R"({"id":"s1","started_at":"2026-01-01T00:00:00Z")" + frames + "}"}
                    : sessionAnswers.takeFirst();
            } else if (request.target.endsWith("/events")) {
                response = eventAnswers.isEmpty() ? ScriptedResponse{200, R"({"accepted":1})"} : eventAnswers.takeFirst();
                if (response.delayMs == 0)
                    response.delayMs = eventDelayMs;
            } else {
                response = ScriptedResponse{200, "{}"};
                response.delayMs = otherDelayMs;
            }
            return response;
        });
    }

    RelayClientPtr client(std::optional<QString> token = QStringLiteral("tok"))
    {
        return std::make_shared<RelayClient>(server.baseUrl(), token);
    }

    QList<RecordedRequest> requestsTo(const QByteArray &suffix) const
    {
        QList<RecordedRequest> found;
        for (const RecordedRequest &r : server.requests())
            if (r.target.endsWith(suffix))
                found.append(r);
        return found;
    }

    QList<qint64> arrivalsOf(const QByteArray &suffix) const
    {
        QList<qint64> found;
        for (qsizetype i = 0; i < server.requests().size(); ++i)
            if (server.requests().at(i).target.endsWith(suffix))
                found.append(arrivals.at(i));
        return found;
    }

    // The chunks of an upload as the relay stores them, from a JSON or a framed body.
    static QList<TerminalEventChunk> chunksOf(const RecordedRequest &request)
    {
        if (request.headers.value("content-type") != TerminalPipeline::kChunkFramesType) {
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            return wire::fromJson<QList<TerminalEventChunk>>(body.value("chunks"));
        }
        QList<TerminalEventChunk> chunks;
        qsizetype at = 0;
        while (at < request.body.size()) {
            const qsizetype lineEnd = request.body.indexOf('\n', at);
            const QList<QByteArray> header = request.body.mid(at, lineEnd - at).split(' ');
            if (lineEnd < 0 || header.size() != 4)
                return {};
            const qsizetype length = header.at(3).toLongLong();
            chunks.append({header.at(0).toLongLong(), QString::fromLatin1(header.at(1)),
                           TerminalPipeline::decodeRepairingUtf8(request.body.mid(lineEnd + 1, length)),
                           QString::fromLatin1(header.at(2))});
            at = lineEnd + 1 + length;
        }
        return chunks;
    }

    static QList<qint64> seqsOf(const RecordedRequest &request)
    {
        QList<qint64> seqs;
        for (const TerminalEventChunk &c : chunksOf(request))
            seqs.append(c.seq);
        return seqs;
    }

    ScriptedHttpServer server;
    QElapsedTimer clock;
    QList<qint64> arrivals;
    QList<ScriptedResponse> sessionAnswers;
    QList<ScriptedResponse> eventAnswers;
    int eventDelayMs = 0;
    int otherDelayMs = 0; // for the session's end
    bool framed = false;  // the session's answer names framed uploads
};

ScriptedResponse failing(int status, const QByteArray &message)
{
    return ScriptedResponse{status, R"({"error":{"message":")" + message + R"("}})"};
}

// The files of that name pattern in the folder and the folders below it.
QStringList filesBelow(const QString &folder, const QString &pattern)
{
    QStringList files;
    QDirIterator it(folder, {pattern}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    return files;
}

bool waitForSession(const TerminalPipelinePtr &pipeline)
{
    return QTest::qWaitFor([&] { return pipeline->sessionId().has_value(); }, testing_support::kPatienceMs);
}

QList<qint64> seqsOf(const QList<TerminalEventChunk> &chunks)
{
    QList<qint64> seqs;
    for (const TerminalEventChunk &c : chunks)
        seqs.append(c.seq);
    return seqs;
}

/// Options whose end is quick to test: three upload attempts 50 ms apart, `maxPendingBytes` held.
TerminalPipeline::Options quickEnd(qint64 maxPendingBytes)
{
    TerminalPipeline::Options options;
    options.batchDelay = 300ms;
    options.maxPendingBytes = maxPendingBytes;
    options.endUploadAttempts = 3;
    options.endRetryPause = 50ms;
    return options;
}

TEST(TerminalPipeline, CapturesOfOneWindowLeaveInOneRequestAfterTheWait)
{
    ScriptedRelay relay;
    auto pipeline = TerminalPipeline::create(relay.client());
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));
    EXPECT_EQ(*pipeline->sessionId(), "s1");

    const qint64 first = relay.clock.elapsed();
    pipeline->capture("output", "one ");
    QTest::qWait(40);
    pipeline->capture("input", "two ");
    QTest::qWait(40);
    pipeline->capture("output", "three");
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.requestsTo("/events").size() == 1; }, testing_support::kPatienceMs));
    // A second window's worth, should anything have been left for another request.
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return relay.requestsTo("/events").size() == 1; }, 400));

    const QList<RecordedRequest> uploads = relay.requestsTo("/events");
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads.front().target, "/v1/terminal/sessions/s1/events");
    EXPECT_GE(relay.arrivalsOf("/events").front() - first, 290) << "the wait starts at the first capture";
    const QList<TerminalEventChunk> chunks = ScriptedRelay::chunksOf(uploads.front());
    ASSERT_EQ(chunks.size(), 3) << "chunks are never merged";
    EXPECT_EQ(seqsOf(chunks), (QList<qint64>{1, 2, 3}));
    EXPECT_EQ(chunks[1].stream, "input");
    EXPECT_EQ(chunks[2].data, "three");
    EXPECT_TRUE(pipeline->pending().isEmpty());
    EXPECT_FALSE(pipeline->lastError());
}

TEST(TerminalPipeline, ContinuousOutputMakesAboutOneRequestPerWindow)
{
    ScriptedRelay relay;
    auto pipeline = TerminalPipeline::create(relay.client());
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));

    QElapsedTimer spell;
    spell.start();
    int captures = 0;
    while (spell.elapsed() < 1500) {
        pipeline->capture("output", QByteArray::number(++captures) + '\n');
        QTest::qWait(10);
    }
    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, testing_support::kPatienceMs));

    const QList<RecordedRequest> uploads = relay.requestsTo("/events");
    // 1.5 s of captures: at most one request per 300 ms window, plus end()'s own.
    EXPECT_LE(uploads.size(), 7);
    EXPECT_GE(uploads.size(), 3);
    QList<qint64> all;
    for (const RecordedRequest &upload : uploads)
        all += ScriptedRelay::seqsOf(upload);
    QList<qint64> expected;
    for (int i = 1; i <= captures; ++i)
        expected.append(i);
    EXPECT_EQ(all, expected) << "every chunk once, in capture order";
    EXPECT_EQ(relay.requestsTo("/end").size(), 1);
}

// The tail of a burst: what was captured while an upload was under way must not wait for a
// capture that, in a terminal gone quiet, never comes.
TEST(TerminalPipeline, CapturesDuringAnUploadLeaveWithTheNextOneWithinTheBatchingDelayWithoutAnotherCapture)
{
    ScriptedRelay relay;
    relay.eventDelayMs = 700;
    auto pipeline = TerminalPipeline::create(relay.client());
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));
    EXPECT_TRUE(pipeline->isSynced());
    QList<bool> syncedStates;
    QObject::connect(pipeline.get(), &TerminalPipeline::syncedChanged,
                     [&] { syncedStates.append(pipeline->isSynced()); });
    QSignalSpy finished(pipeline.get(), &TerminalPipeline::requestFinished);

    pipeline->capture("output", "a");
    EXPECT_FALSE(pipeline->isSynced());
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.requestsTo("/events").size() == 1; }, testing_support::kPatienceMs));
    // The request is under way: these neither join it nor start a second one beside it.
    pipeline->capture("output", "b");
    pipeline->capture("output", "c");
    ASSERT_TRUE(finished.wait(testing_support::kPatienceMs));
    QElapsedTimer sinceFirstEnded;
    sinceFirstEnded.start();
    EXPECT_EQ(relay.requestsTo("/events").size(), 1);
    EXPECT_FALSE(pipeline->isSynced()) << "two chunks still wait";

    relay.eventDelayMs = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.requestsTo("/events").size() == 2; }, testing_support::kPatienceMs))
        << "nothing else is captured: the upload is scheduled when the last one ends";
    EXPECT_LT(sinceFirstEnded.elapsed(), 300 + 1000) << "within the batching delay (and the request's own time)";
    EXPECT_EQ(ScriptedRelay::seqsOf(relay.requestsTo("/events").at(1)), (QList<qint64>{2, 3}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->isSynced(); }, testing_support::kPatienceMs));
    EXPECT_TRUE(pipeline->pending().isEmpty());
    EXPECT_EQ(syncedStates, (QList<bool>{false, true})) << "synced only once nothing is pending";
}

TEST(TerminalPipeline, AFailedBatchGoesBackInFrontOfLaterCapturesAndTheNextSuccessClearsTheError)
{
    ScriptedRelay relay;
    auto pipeline = TerminalPipeline::create(relay.client());
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));
    QSignalSpy finished(pipeline.get(), &TerminalPipeline::requestFinished);
    for (const char *text : {"1", "2", "3", "4"})
        pipeline->capture("output", text);
    ASSERT_TRUE(finished.wait(testing_support::kPatienceMs));
    ASSERT_EQ(relay.requestsTo("/events").size(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->isSynced(); }, testing_support::kPatienceMs));

    ScriptedResponse refusal = failing(503, "relay busy");
    refusal.delayMs = 400;
    relay.eventAnswers = {refusal};
    QSignalSpy errors(pipeline.get(), &TerminalPipeline::lastErrorChanged);
    for (const char *text : {"5", "6", "7"})
        pipeline->capture("output", text);
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.requestsTo("/events").size() == 2; }, testing_support::kPatienceMs));
    pipeline->capture("input", "8");
    pipeline->capture("output", "9");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->lastError().has_value(); }, testing_support::kPatienceMs));
    EXPECT_EQ(*pipeline->lastError(), "relay busy");
    EXPECT_EQ(seqsOf(pipeline->pending()), (QList<qint64>{5, 6, 7, 8, 9}));

    pipeline->capture("output", "10");
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.requestsTo("/events").size() == 3; }, testing_support::kPatienceMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->lastError().has_value(); }, testing_support::kPatienceMs));
    EXPECT_EQ(ScriptedRelay::seqsOf(relay.requestsTo("/events").at(2)), (QList<qint64>{5, 6, 7, 8, 9, 10}));
    EXPECT_GE(errors.size(), 2);
}

TEST(TerminalPipeline, CapturesBeforeTheSessionWaitForTheFirstUploadAfterIt)
{
    ScriptedRelay relay;
    ScriptedResponse slowStart{201, R"({"id":"late","started_at":"x"})"};
    slowStart.delayMs = 700;
    relay.sessionAnswers = {slowStart};
    auto pipeline = TerminalPipeline::create(relay.client());
    pipeline->capture("output", "prompt$ ");   // the shell's first output comes before the session
    pipeline->start();
    pipeline->start();                          // one session per terminal, even while it is opening
    ASSERT_TRUE(waitForSession(pipeline));
    EXPECT_TRUE(relay.requestsTo("/events").isEmpty()) << "no session until now: nothing was sent";
    EXPECT_EQ(relay.requestsTo("/v1/terminal/sessions").size(), 1);

    pipeline->capture("input", "ls\r");
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.requestsTo("/events").size() == 1; }, testing_support::kPatienceMs));
    EXPECT_EQ(relay.requestsTo("/events").front().target, "/v1/terminal/sessions/late/events");
    EXPECT_EQ(ScriptedRelay::seqsOf(relay.requestsTo("/events").front()), (QList<qint64>{1, 2}));
}

TEST(TerminalPipeline, EndSendsWhatIsQueuedClosesTheSessionAndNumbersAfreshAfterwards)
{
    ScriptedRelay relay;
    auto pipeline = TerminalPipeline::create(relay.client());
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));
    pipeline->capture("output", "bye");
    pipeline->end();
    pipeline->end();   // the second call does nothing
    EXPECT_TRUE(pipeline->isEnding());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, testing_support::kPatienceMs));

    const QList<RecordedRequest> &all = relay.server.requests();
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[1].target, "/v1/terminal/sessions/s1/events");
    EXPECT_EQ(all[2].target, "/v1/terminal/sessions/s1/end");
    EXPECT_FALSE(all[2].hasBody && !all[2].body.isEmpty());
    EXPECT_FALSE(pipeline->sessionId());

    // Past the batching delay (300 ms) that end() cancelled.
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return relay.server.requests().size() == 3; }, 400))
        << "the cancelled wait sent nothing of its own";
    pipeline->capture("output", "after");
    EXPECT_EQ(pipeline->pending().back().seq, 1);
}

// A change of account while the terminal goes on: what was captured before it goes to the open
// session with the token that opened it (the shared client's token has changed meanwhile), later
// captures wait and open the next session with the new token, numbered from 1. What the closing
// could not send (the relay away) stays that session's, numbered as it was, and goes to it under
// its own token once the relay answers: never into the next user's session.
TEST(TerminalPipeline, ClosingASessionSendsItsCapturesUnderItsOwnTokenAndTheRestGoOnInTheNext)
{
    ScriptedRelay relay;
    relay.sessionAnswers = {ScriptedResponse{201, R"({"id":"s1","started_at":"2026-01-01T00:00:00Z"})"},
                            ScriptedResponse{201, R"({"id":"s2","started_at":"2026-01-01T00:00:00Z"})"}};
    const RelayClientPtr shared = relay.client(QStringLiteral("tok-a"));
    TerminalPipeline::Options options = quickEnd(8 << 20);
    options.retryPause = 100ms;
    auto pipeline = TerminalPipeline::create(shared, options);
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));
    relay.eventAnswers = {failing(503, "away"), failing(503, "away"), failing(503, "away")};
    pipeline->capture("input", "a1");
    pipeline->closeSession();
    pipeline->closeSession();   // once
    pipeline->capture("input", "b1");
    shared->setToken(std::nullopt);   // signed out: the closing keeps its own token
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, testing_support::kPatienceMs));
    EXPECT_FALSE(pipeline->sessionId());
    ASSERT_EQ(relay.requestsTo("/s1/end").size(), 1);
    for (const RecordedRequest &r : relay.server.requests())
        if (r.target.startsWith("/v1/terminal/sessions/s1/")) {
            EXPECT_EQ(r.headers.value("authorization"), "Bearer tok-a") << r.target.toStdString();
        }
    // Nothing opens while nobody is signed in. The first session's capture stays its own, under
    // its own number; what waits for the next session is numbered from 1.
    EXPECT_EQ(relay.requestsTo("/v1/terminal/sessions").size(), 1);

    // The relay answers again: the closed session gets what it lacked, under its own token.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->holdsLeftBehind(); }, testing_support::kPatienceMs));
    QList<TerminalEventChunk> first;
    for (const RecordedRequest &r : relay.requestsTo("/s1/events"))
        first = ScriptedRelay::chunksOf(r);   // the last, accepted one
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first.first().seq, 1);
    EXPECT_EQ(first.first().data, "a1");
    EXPECT_EQ(seqsOf(pipeline->pending()), QList<qint64>({1}));
    EXPECT_EQ(pipeline->pending().first().data, "b1");

    shared->setToken(QStringLiteral("tok-b"));
    pipeline->resumeCapture();
    ASSERT_TRUE(waitForSession(pipeline));
    EXPECT_EQ(*pipeline->sessionId(), "s2");
    pipeline->capture("output", "b2");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->isSynced(); }, testing_support::kPatienceMs));
    ASSERT_EQ(relay.requestsTo("/v1/terminal/sessions").size(), 2);
    EXPECT_EQ(relay.requestsTo("/v1/terminal/sessions").last().headers.value("authorization"), "Bearer tok-b");
    for (const RecordedRequest &r : relay.server.requests())
        if (r.target.startsWith("/v1/terminal/sessions/s1/")) {
            EXPECT_EQ(r.headers.value("authorization"), "Bearer tok-a") << r.target.toStdString();
        }
    QList<TerminalEventChunk> second;
    for (const RecordedRequest &r : relay.requestsTo("/s2/events")) {
        EXPECT_EQ(r.headers.value("authorization"), "Bearer tok-b");
        second += ScriptedRelay::chunksOf(r);
    }
    EXPECT_EQ(seqsOf(second), QList<qint64>({1, 2}));
    ASSERT_EQ(second.size(), 2);
    EXPECT_EQ(second.at(0).data, "b1");
    EXPECT_EQ(second.at(1).data, "b2");

    // A resume while the same token's session is open changes nothing; after end() nothing resumes.
    pipeline->resumeCapture();
    EXPECT_EQ(relay.requestsTo("/v1/terminal/sessions").size(), 2);
    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, testing_support::kPatienceMs));
    pipeline->resumeCapture();
    EXPECT_FALSE(pipeline->sessionId());
    EXPECT_EQ(relay.requestsTo("/v1/terminal/sessions").size(), 2);
}

TEST(TerminalPipeline, EndWithNoSessionEverOpenedSendsNothing)
{
    ScriptedRelay relay;
    auto pipeline = TerminalPipeline::create(relay.client());
    pipeline->capture("output", "never started");
    pipeline->end();
    EXPECT_FALSE(pipeline->isEnding());
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return relay.server.requests().isEmpty(); }, 500));
}

TEST(TerminalPipeline, EndWhileTheSessionIsStillOpeningWaitsForItThenSendsAndCloses)
{
    ScriptedRelay relay;
    ScriptedResponse slowStart{201, R"({"id":"s9","started_at":"x"})"};
    slowStart.delayMs = 500;
    relay.sessionAnswers = {slowStart};
    auto pipeline = TerminalPipeline::create(relay.client());
    pipeline->start();
    pipeline->capture("output", "early");
    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.requestsTo("/end").size() == 1; }, testing_support::kPatienceMs));
    ASSERT_EQ(relay.requestsTo("/events").size(), 1);
    EXPECT_EQ(ScriptedRelay::chunksOf(relay.requestsTo("/events").front()).front().data, "early");
    EXPECT_EQ(relay.requestsTo("/end").front().target, "/v1/terminal/sessions/s9/end");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, testing_support::kPatienceMs));
    EXPECT_FALSE(pipeline->sessionId()) << "no session is left open behind the terminal";
}

TEST(TerminalPipeline, EndWaitsForAnUploadUnderWaySoAFailedBatchStillLeaves)
{
    ScriptedRelay relay;
    auto pipeline = TerminalPipeline::create(relay.client(), quickEnd(8 << 20));
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));
    ScriptedResponse refusal = failing(500, "disk full");
    refusal.delayMs = 400;
    relay.eventAnswers = {refusal};
    pipeline->capture("output", "a");
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.requestsTo("/events").size() == 1; }, testing_support::kPatienceMs));
    pipeline->capture("output", "b");
    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, testing_support::kPatienceMs));

    const QList<RecordedRequest> uploads = relay.requestsTo("/events");
    ASSERT_EQ(uploads.size(), 2);
    EXPECT_EQ(ScriptedRelay::seqsOf(uploads[1]), (QList<qint64>{1, 2}));
    EXPECT_EQ(relay.server.requests().back().target, "/v1/terminal/sessions/s1/end")
        << "the session is closed after the last upload, not while one is under way";
}

TEST(TerminalPipeline, EndRetriesAFailedLastUploadThenClosesAnyway)
{
    ScriptedRelay relay;
    auto pipeline = TerminalPipeline::create(relay.client(), quickEnd(8 << 20));
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));

    relay.eventAnswers = {failing(500, "try again"), ScriptedResponse{200, R"({"accepted":1})"}};
    pipeline->capture("output", "kept");
    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, testing_support::kPatienceMs));
    ASSERT_EQ(relay.requestsTo("/events").size(), 2);
    EXPECT_EQ(ScriptedRelay::seqsOf(relay.requestsTo("/events").at(1)), (QList<qint64>{1}));
    EXPECT_FALSE(pipeline->lastError());

    // A relay that keeps failing: a bounded number of attempts, then the session is closed.
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));
    relay.server.clear();
    relay.arrivals.clear();
    relay.eventAnswers = {failing(500, "down"), failing(500, "down"), failing(500, "down"), failing(500, "down")};
    pipeline->capture("output", "lost");
    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, testing_support::kPatienceMs));
    EXPECT_EQ(relay.requestsTo("/events").size(), 3);
    EXPECT_EQ(relay.requestsTo("/end").size(), 1);
    EXPECT_EQ(*pipeline->lastError(), "down");
}

TEST(TerminalPipeline, AFailedStartIsShownAndTheNextUploadOpensTheSessionSoNothingIsLost)
{
    ScriptedRelay relay;
    relay.sessionAnswers = {failing(401, "session expired")};
    auto pipeline = TerminalPipeline::create(relay.client());
    pipeline->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->lastError().has_value(); }, testing_support::kPatienceMs));
    EXPECT_EQ(*pipeline->lastError(), "session expired");
    EXPECT_FALSE(pipeline->sessionId());
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return relay.server.requests().size() == 1; }, 500)) << "nothing retries by itself";

    pipeline->capture("output", "first");
    pipeline->capture("input", "second");
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.requestsTo("/events").size() == 1; }, testing_support::kPatienceMs));
    EXPECT_EQ(relay.requestsTo("/v1/terminal/sessions").size(), 2);
    EXPECT_EQ(ScriptedRelay::seqsOf(relay.requestsTo("/events").front()), (QList<qint64>{1, 2}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->lastError().has_value(); }, testing_support::kPatienceMs));
    EXPECT_EQ(*pipeline->sessionId(), "s1");
}

TEST(TerminalPipeline, EndAfterAFailedStartTriesTheSessionOnceMoreAndThenNothingMore)
{
    ScriptedRelay relay;
    relay.sessionAnswers = {failing(503, "down"), ScriptedResponse{201, R"({"id":"s5","started_at":"x"})"}};
    auto pipeline = TerminalPipeline::create(relay.client());
    pipeline->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->lastError().has_value(); }, testing_support::kPatienceMs));
    pipeline->capture("output", "kept");
    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, testing_support::kPatienceMs));
    ASSERT_EQ(relay.requestsTo("/events").size(), 1);
    EXPECT_EQ(relay.requestsTo("/events").front().target, "/v1/terminal/sessions/s5/events");
    EXPECT_EQ(relay.requestsTo("/end").size(), 1);

    // Refused again at the end: the chunks stay here, and nothing reopens a session by itself.
    relay.server.clear();
    relay.arrivals.clear();
    relay.sessionAnswers = QList<ScriptedResponse>(5, failing(503, "down"));
    pipeline->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.server.requests().size() == 1; }, testing_support::kPatienceMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->lastError() == QStringLiteral("down"); }, testing_support::kPatienceMs));
    pipeline->capture("output", "stays");
    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, testing_support::kPatienceMs));
    EXPECT_EQ(relay.requestsTo("/v1/terminal/sessions").size(), 2);
    pipeline->capture("output", "after the end");
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return relay.server.requests().size() == 2; }, 600));
    EXPECT_EQ(pipeline->pending().size(), 2);
}

TEST(TerminalPipeline, WithoutATokenTheStartFailsWithNotSignedInAndNothingIsSent)
{
    ScriptedRelay relay;
    auto pipeline = TerminalPipeline::create(relay.client(std::nullopt));
    pipeline->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->lastError().has_value(); }, testing_support::kPatienceMs));
    EXPECT_EQ(*pipeline->lastError(), "not signed in");
    EXPECT_TRUE(relay.server.requests().isEmpty());
}

TEST(TerminalPipeline, MemoryForUnsentCapturesIsBoundedAndTheLossIsCounted)
{
    ScriptedRelay relay;
    relay.sessionAnswers = QList<ScriptedResponse>(50, failing(503, "relay down"));
    auto pipeline = TerminalPipeline::create(relay.client(), quickEnd(100));
    pipeline->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->lastError().has_value(); }, testing_support::kPatienceMs));
    QSignalSpy drops(pipeline.get(), &TerminalPipeline::droppedBytesChanged);
    for (int i = 0; i < 10; ++i)
        pipeline->capture("output", QByteArray(30, 'a' + i));
    EXPECT_EQ(seqsOf(pipeline->pending()), (QList<qint64>{8, 9, 10})) << "the oldest chunks go first";
    EXPECT_EQ(pipeline->droppedBytes(), 7 * 30);
    EXPECT_EQ(drops.size(), 7);
}

TerminalPipeline::Options flowControl(qint64 high, qint64 low, qint64 batch, qint64 cap)
{
    TerminalPipeline::Options options;
    options.highWaterBytes = high;
    options.lowWaterBytes = low;
    options.maxBatchBytes = batch;
    options.maxPendingBytes = cap;
    return options;
}

TEST(TerminalPipeline, ARelayThatLagsHoldsTheTerminalBackUntilTheBacklogIsBelowTheLowWaterMark)
{
    ScriptedRelay relay;
    relay.eventDelayMs = 300;
    auto pipeline = TerminalPipeline::create(relay.client(), flowControl(1000, 500, 400, 100000));
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));
    QList<std::pair<bool, qint64>> changes;   // (holding back, backlog) at each change
    QObject::connect(pipeline.get(), &TerminalPipeline::holdingBackChanged, [&] {
        changes.append({pipeline->isHoldingBack(), pipeline->backlogBytes()});
    });

    pipeline->capture("output", QByteArray(400, 'a'));
    pipeline->capture("output", QByteArray(400, 'b'));
    EXPECT_FALSE(pipeline->isHoldingBack()) << "800 bytes: below the high-water mark";
    pipeline->capture("output", QByteArray(400, 'c'));
    EXPECT_TRUE(pipeline->isHoldingBack());
    EXPECT_EQ(pipeline->backlogBytes(), 1200);

    // Each upload carries one chunk (the batch size); while held back, the next follows at once,
    // since the held-back terminal captures nothing that would schedule it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->backlogBytes() == 0; }, testing_support::kPatienceMs));
    const QList<RecordedRequest> uploads = relay.requestsTo("/events");
    ASSERT_EQ(uploads.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ScriptedRelay::seqsOf(uploads[i]), QList<qint64>{i + 1});
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(changes[0], (std::pair<bool, qint64>{true, 1200}));
    EXPECT_FALSE(changes[1].first);
    EXPECT_LT(changes[1].second, 500) << "let go below the low-water mark, not before";
    EXPECT_EQ(pipeline->droppedBytes(), 0);
    EXPECT_FALSE(pipeline->lastError());
}

// With a spool, a relay that is away neither holds the terminal back nor costs a byte: what does
// not fit in memory waits on disk, private to the user, and leaves in order once the relay is back;
// the files go once the relay has stored them.
TEST(TerminalPipeline, TheSpoolKeepsEveryCaptureWhileTheRelayIsAwayAndDrainsItInOrder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath("spool");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                                  | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    const auto modeOf = [](const QString &path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
    };
    const auto spoolFiles = [&] { return filesBelow(folder, QStringLiteral("*.spool")); };

    ScriptedRelay relay;
    const int refusals = 3;
    relay.eventAnswers = QList<ScriptedResponse>(refusals, failing(503, "relay away"));
    TerminalPipeline::Options options = flowControl(1000, 500, 4000, 1000);
    options.spoolFolder = folder;
    options.memoryBytes = 1000;
    options.maxSpoolBytes = 1 << 20;
    options.spoolFileBytes = 5000;   // several files, each removed once all of it is stored
    auto pipeline = TerminalPipeline::create(relay.client(), options);
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));

    QList<QByteArray> blocks;
    const auto captureSome = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const int n = int(blocks.size());
            QByteArray block = "block " + QByteArray::number(n) + " \x1b[1m\"\\ \xC3\xA9";
            block += QByteArray(300 + n, char('a' + n % 26));
            blocks.append(block);
            pipeline->capture("output", block);
        }
    };
    // A refused upload waits for the next capture: three rounds, each ended by its refusal.
    QSignalSpy uploadsEnded(pipeline.get(), &TerminalPipeline::requestFinished);
    for (int round = 1; round <= refusals; ++round) {
        captureSome(20);
        ASSERT_TRUE(QTest::qWaitFor([&] { return uploadsEnded.size() >= round; }, testing_support::kPatienceMs)) << round;
        ASSERT_TRUE(pipeline->lastError().has_value());
    }
    ASSERT_EQ(relay.requestsTo("/events").size(), refusals);
    EXPECT_FALSE(pipeline->isHoldingBack());
    EXPECT_EQ(pipeline->droppedBytes(), 0) << "far beyond maxPendingBytes, but on disk";
    EXPECT_GT(pipeline->backlogBytes(), 3 * 5000);
    const QStringList files = spoolFiles();
    ASSERT_GE(files.size(), 3);
    EXPECT_EQ(modeOf(folder), 0700);
    for (const QString &file : files) {
        EXPECT_EQ(modeOf(file), 0600) << file.toStdString();
        EXPECT_EQ(modeOf(QFileInfo(file).absolutePath()), 0700) << file.toStdString();
    }
    EXPECT_EQ(pipeline->pending().size(), blocks.size()) << "the refused batches are back in front";

    // The relay is back: the next capture sends everything, oldest first.
    captureSome(5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->backlogBytes() == 0; }, 10000));
    EXPECT_FALSE(pipeline->lastError());
    // Removed on the upload thread once stored.
    EXPECT_TRUE(QTest::qWaitFor([&] { return spoolFiles().isEmpty(); }, testing_support::kPatienceMs)) << spoolFiles().join(',').toStdString();

    const QList<RecordedRequest> uploads = relay.requestsTo("/events");
    QList<TerminalEventChunk> stored;
    for (qsizetype i = refusals; i < uploads.size(); ++i)
        stored += ScriptedRelay::chunksOf(uploads.at(i));
    ASSERT_EQ(stored.size(), blocks.size());
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(stored.at(i).seq, i + 1);
        EXPECT_TRUE(stored.at(i).data.toUtf8() == blocks.at(i)) << "chunk " << i + 1;
    }
    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, 10000));
    // A pipeline whose captures the relay holds leaves nothing in the spool once it goes.
    ASSERT_TRUE(capture_probes::letPipelineGo(pipeline));
    EXPECT_TRUE(QDir(folder).isEmpty()) << QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(',').toStdString();
}

// A spool folder that cannot be made: the captures wait in memory, within its bounds, as without one.
TEST(TerminalPipeline, WithoutAUsableSpoolFolderCapturesWaitInMemory)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile blocker(dir.filePath("not-a-folder"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    ScriptedRelay relay;
    relay.eventDelayMs = 200;
    TerminalPipeline::Options options = flowControl(100000, 50000, 400, 1 << 20);
    options.spoolFolder = dir.filePath("not-a-folder/spool");
    options.memoryBytes = 1000;
    auto pipeline = TerminalPipeline::create(relay.client(), options);
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));
    QList<QByteArray> blocks;
    for (int i = 0; i < 10; ++i) {
        blocks.append(QByteArray(300, char('a' + i)));
        pipeline->capture("output", blocks.back());
    }
    EXPECT_FALSE(QDir(options.spoolFolder).exists());
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->backlogBytes() == 0; }, 10000));
    QList<TerminalEventChunk> stored;
    for (const RecordedRequest &upload : relay.requestsTo("/events"))
        stored += ScriptedRelay::chunksOf(upload);
    ASSERT_EQ(stored.size(), blocks.size());
    for (qsizetype i = 0; i < blocks.size(); ++i)
        EXPECT_TRUE(stored.at(i).data.toUtf8() == blocks.at(i)) << "chunk " << i + 1;
    EXPECT_FALSE(pipeline->lastError());
}

struct FailingRelayCase {
    const char *name;
    bool startRefused;
};
void PrintTo(const FailingRelayCase &c, std::ostream *os) { *os << c.name; }

class FailingRelay : public testing::TestWithParam<FailingRelayCase> {};

// A failing relay must not stop the terminal: the bound on what is queued applies instead.
TEST_P(FailingRelay, NeverHoldsTheTerminalBackAndTheOldestCapturesAreDropped)
{
    ScriptedRelay relay;
    if (GetParam().startRefused)
        relay.sessionAnswers = QList<ScriptedResponse>(50, failing(503, "relay down"));
    relay.eventAnswers = QList<ScriptedResponse>(50, failing(503, "relay busy"));
    auto pipeline = TerminalPipeline::create(relay.client(), flowControl(1000, 500, 400, 2000));
    pipeline->start();
    if (!GetParam().startRefused) {
        ASSERT_TRUE(waitForSession(pipeline));
        pipeline->capture("output", QByteArray(300, 'a'));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->lastError().has_value(); }, testing_support::kPatienceMs));
    QSignalSpy holds(pipeline.get(), &TerminalPipeline::holdingBackChanged);

    for (int i = 0; i < 10; ++i)
        pipeline->capture("output", QByteArray(300, char('b' + i)));
    EXPECT_FALSE(pipeline->isHoldingBack());
    EXPECT_TRUE(holds.isEmpty());
    EXPECT_LE(pipeline->backlogBytes(), 2000);
    EXPECT_GT(pipeline->droppedBytes(), 0);
    // Uploads keep failing meanwhile.
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return !pipeline->isHoldingBack() && holds.isEmpty(); }, 700));
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingRelay,
                         testing::Values(FailingRelayCase{"uploads_failing", false},
                                         FailingRelayCase{"start_refused", true}));

TEST(TerminalPipeline, UnderLoadBatchesAreCappedAndFollowEachOtherAndALargerBlockGoesAlone)
{
    ScriptedRelay relay;
    relay.eventDelayMs = 100;
    auto pipeline = TerminalPipeline::create(relay.client(), flowControl(100000, 50000, 100, 1000000));
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));
    QSignalSpy finished(pipeline.get(), &TerminalPipeline::requestFinished);
    pipeline->capture("output", QByteArray(60, 'a'));
    pipeline->capture("output", QByteArray(60, 'b'));
    pipeline->capture("output", QByteArray(250, 'c'));
    pipeline->capture("output", QByteArray(10, 'd'));

    // Checked as the third upload ends, before the batching delay has passed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.size() == 3; }, testing_support::kPatienceMs));
    const QList<RecordedRequest> uploads = relay.requestsTo("/events");
    ASSERT_EQ(uploads.size(), 3) << "once less than a full batch is left, it waits out the batching delay";
    EXPECT_EQ(ScriptedRelay::seqsOf(uploads[0]), QList<qint64>{1});
    EXPECT_EQ(ScriptedRelay::seqsOf(uploads[1]), QList<qint64>{2});
    EXPECT_EQ(ScriptedRelay::seqsOf(uploads[2]), QList<qint64>{3});
    EXPECT_EQ(seqsOf(pipeline->pending()), QList<qint64>{4});
    EXPECT_EQ(pipeline->pending().front().data, "dddddddddd") << "a queued chunk reads back as captured";

    // The rest follows after the batching delay, without another capture.
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.requestsTo("/events").size() == 4; }, testing_support::kPatienceMs));
    EXPECT_EQ(ScriptedRelay::seqsOf(relay.requestsTo("/events").at(3)), (QList<qint64>{4}));
    pipeline->capture("output", "e");
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.requestsTo("/events").size() == 5; }, testing_support::kPatienceMs));
    EXPECT_EQ(ScriptedRelay::seqsOf(relay.requestsTo("/events").at(4)), (QList<qint64>{5}));
}

// The body is written straight from the captured bytes; it must be what the codec writes for the
// batch's chunks, whatever the bytes: every character, every control byte, ill-formed sequences.
TEST(TerminalPipeline, TheUploadBodyIsTheCodecsOwnText)
{
    struct Body {
        QList<TerminalEventChunk> chunks;
        static constexpr auto wireFields() { return std::make_tuple(wire::field("chunks", &Body::chunks)); }
    };
    const QString ts = "2026-01-31T09:15:02Z";
    QByteArray everyCharacter;
    for (char32_t c = 0; c < 0x110000; ++c) {
        if (c < 0xD800 || c > 0xDFFF)
            everyCharacter += QString::fromUcs4(&c, 1).toUtf8();
    }
    QByteArray everyByte;
    for (int b = 0; b < 256; ++b)
        everyByte += char(b);
    QList<TerminalPipeline::OutgoingChunk> captured{
        {1, "output", "plain text\r\n", ts},
        {2, "input", QByteArray("\x1b[31m\"quoted\" back\\slash caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8 tab\t\x00\x7f", 47)
                         + "\xEF\xBF\xBD",
         ts},
        {3, "output", "", ts},
        {4, "output", "\xEF\xBB\xBF" "starts with a byte order mark", ts},
        {5, "output", everyCharacter, ts},
        {6, "output", everyByte, ts},
        {9007199254740993, "input", "\xE2\x82 cut \xC0\xAF overlong \xED\xA0\x80 surrogate \xF4\x90\x80\x80", ts},
    };
    // Random bytes, mostly the kinds a terminal prints.
    std::mt19937 random(7);
    const QByteArray pieces[] = {"a", "\x1b", "\"", "\\", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xFF", "\xE2", "\xF0\x9F"};
    for (int i = 0; i < 200; ++i) {
        QByteArray bytes;
        const int count = int(random() % 64);
        for (int k = 0; k < count; ++k)
            bytes += random() % 4 == 0 ? QByteArray(1, char(random() % 256)) : pieces[random() % std::size(pieces)];
        captured.append({100 + i, i % 2 ? "input" : "output", bytes, ts});
    }

    for (const QList<TerminalPipeline::OutgoingChunk> &batch :
         {captured, QList<TerminalPipeline::OutgoingChunk>{}, captured.mid(1, 1)}) {
        QList<TerminalEventChunk> chunks;
        for (const TerminalPipeline::OutgoingChunk &chunk : batch)
            chunks.append({chunk.seq, chunk.stream, TerminalPipeline::decodeRepairingUtf8(chunk.bytes), chunk.ts});
        const QByteArray expected = wire::encode(Body{chunks});
        const QByteArray body = TerminalPipeline::eventsBody(batch);
        EXPECT_EQ(body.size(), expected.size());
        EXPECT_TRUE(body == expected) << "the bodies differ from byte " << [&] {
            qsizetype i = 0;
            while (i < body.size() && i < expected.size() && body[i] == expected[i])
                ++i;
            return i;
        }();
    }
}

struct Utf8Case {
    const char *name;
    QByteArray bytes;
    QString text;
};
void PrintTo(const Utf8Case &c, std::ostream *os) { *os << c.name; }

class Utf8Repair : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Repair, EachIllFormedSequenceBecomesOneReplacementCharacter)
{
    EXPECT_EQ(TerminalPipeline::decodeRepairingUtf8(GetParam().bytes), GetParam().text);
    EXPECT_EQ(TerminalPipeline::repairUtf8(GetParam().bytes), GetParam().text.toUtf8());
}

const QString R = QString(QChar::ReplacementCharacter);
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Repair,
    testing::Values(
        Utf8Case{"plain", "ls -la\r\n", "ls -la\r\n"},
        Utf8Case{"escapes_and_controls", QByteArray("\x1b[31mred\x1b[0m\x07\x00x", 15),
                 QString::fromUtf8(QByteArray("\x1b[31mred\x1b[0m\x07\x00x", 15))},
        Utf8Case{"multibyte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", QString::fromUtf8("café € 😀")},
        Utf8Case{"character_cut_at_the_end", "ab\xE2\x82", "ab" + R},
        Utf8Case{"character_cut_at_the_start", "\x82\xAC" "cd", R + R + "cd"},
        Utf8Case{"four_byte_cut", "\xF0\x9F\x98", R},
        Utf8Case{"overlong", "\xC0\xAF", R + R},
        Utf8Case{"surrogate", "\xED\xA0\x80", R + R + R},
        Utf8Case{"beyond_unicode", "\xF4\x90\x80\x80", R + R + R + R},
        Utf8Case{"stray_bytes", "a\xFF\xFE" "b", "a" + R + R + "b"},
        Utf8Case{"lead_then_ascii", "\xE2(x", R + "(x"},
        Utf8Case{"byte_order_mark_kept", "\xEF\xBB\xBFhi", QString(QChar(0xFEFF)) + "hi"},
        Utf8Case{"byte_order_marks_kept_beside_a_repair", "\xEF\xBB\xBF\xEF\xBB\xBF\xFF",
                 QString(QChar(0xFEFF)) + QChar(0xFEFF) + R}));

// A read can end in the middle of a character: its first bytes go with the next block of the same
// stream, and only bytes that are really ill-formed become U+FFFD.
TEST(TerminalPipeline, ACharacterSplitBetweenTwoBlocksOfAStreamArrivesWhole)
{
    ScriptedRelay relay;
    auto pipeline = TerminalPipeline::create(relay.client());
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));
    const QList<std::pair<const char *, QByteArray>> blocks{
        {"output", "caf\xC3"},             // é cut after its first byte
        {"input", "\xE2\x82"},            // € cut, in the other stream: kept apart
        {"output", "\xA9 \xF0\x9F"},       // é completed; 😀 cut after two bytes
        {"output", "\x98"},                // still not complete: no chunk yet
        {"input", "\xAC!"},
        {"output", "\x80 \xE4\xB8"},       // 😀 completed; 中 cut
        {"output", "x\xC3"},               // 中 never completed: one U+FFFD, then a new cut
        {"output", "\xFF"},                // a byte no character starts with, after a cut lead
        {"output", "ok \xE2\x82"},         // left incomplete when the session ends
    };
    for (const auto &[stream, bytes] : blocks)
        pipeline->capture(stream, bytes);
    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, testing_support::kPatienceMs));

    QList<TerminalEventChunk> stored;
    for (const RecordedRequest &upload : relay.requestsTo("/events"))
        stored += ScriptedRelay::chunksOf(upload);
    QStringList texts;
    QStringList streams;
    for (const TerminalEventChunk &chunk : stored) {
        texts.append(chunk.data);
        streams.append(chunk.stream);
    }
    EXPECT_EQ(texts, (QStringList{"caf", QString::fromUtf8("\xC3\xA9 "), QString::fromUtf8("\xE2\x82\xAC!"),
                                  QString::fromUtf8("\xF0\x9F\x98\x80 "), R + "x", R + R, "ok ", R}));
    EXPECT_EQ(streams, (QStringList{"output", "output", "input", "output", "output", "output", "output", "output"}));
    EXPECT_EQ(seqsOf(stored), (QList<qint64>{1, 2, 3, 4, 5, 6, 7, 8}));
}

struct CutCase {
    const char *name;
    bool spool;
    bool framed;
};
void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class CharactersCutByReads : public testing::TestWithParam<CutCase> {};

// Reads of every length from 3 bytes up cut characters of every width at every byte: each chunk
// is the carried start of a character, then its block but for the block's own cut-off end. The
// relay stores the text exactly, from memory and read back from spool files alike.
TEST_P(CharactersCutByReads, TheRelayStoresTheTextWholeWhereverTheReadsEnd)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ScriptedRelay relay;
    relay.framed = GetParam().framed;
    TerminalPipeline::Options options;
    if (GetParam().spool) {
        options.spoolFolder = dir.filePath("spool");
        options.memoryBytes = 16; // nearly every chunk is written by the capturing thread at once
    }
    auto pipeline = TerminalPipeline::create(relay.client(), options);

    const QByteArray pattern = QString::fromUtf8("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z\r\n\xE2\x82\xAC").toUtf8();
    QByteArray text;
    while (text.size() < 6000)
        text += pattern;
    QList<QByteArray> blocks;
    for (qsizetype at = 0, length = 3; at < text.size(); at += length, length = 3 + (length - 2) % 23)
        blocks.append(text.mid(at, length));
    // Captured before the session exists: spooled chunks are on disk by the time they are sent.
    for (const QByteArray &block : std::as_const(blocks))
        pipeline->capture("output", block);
    if (GetParam().spool) {
        ASSERT_TRUE(QTest::qWaitFor([&] {
            qint64 onDisk = 0;
            for (const QString &file : filesBelow(options.spoolFolder, QStringLiteral("*.spool")))
                onDisk += QFileInfo(file).size();
            return onDisk > text.size();
        }, testing_support::kPatienceMs));
    }
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));
    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, 10000));
    EXPECT_FALSE(pipeline->lastError());

    // A read that holds only the start of one character makes no chunk of its own.
    QString stored;
    qint64 seq = 0;
    for (const RecordedRequest &upload : relay.requestsTo("/events")) {
        for (const TerminalEventChunk &chunk : ScriptedRelay::chunksOf(upload)) {
            EXPECT_EQ(chunk.seq, ++seq);
            EXPECT_FALSE(chunk.data.contains(QChar::ReplacementCharacter)) << "chunk " << chunk.seq;
            stored += chunk.data;
        }
    }
    EXPECT_GT(seq, blocks.size() * 9 / 10);
    EXPECT_TRUE(stored.toUtf8() == text);
    ASSERT_TRUE(capture_probes::letPipelineGo(pipeline));
    if (GetParam().spool) {
        EXPECT_TRUE(QDir(options.spoolFolder).isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(TerminalPipeline, CharactersCutByReads,
                         testing::Values(CutCase{"memory", false, false}, CutCase{"spool_json", true, false},
                                         CutCase{"spool_framed", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TerminalPipeline, ChunksCarryTheCaptureTimeInWholeSecondsUtc)
{
    ScriptedRelay relay;
    auto pipeline = TerminalPipeline::create(relay.client());
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    pipeline->capture("output", "x");
    const QString ts = pipeline->pending().front().ts;
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$").match(ts).hasMatch()) << ts.toStdString();
    const QDateTime parsed = QDateTime::fromString(ts, Qt::ISODate);
    EXPECT_GE(parsed, before);
    EXPECT_LE(parsed, QDateTime::currentDateTimeUtc());
}

// A flood in batches that follow each other, one of which fails and is sent again: the relay gets
// each chunk once, in order, with its text repaired.
TEST(TerminalPipeline, AFloodArrivesWholeAndInOrderAcrossAFailedUpload)
{
    ScriptedRelay relay;
    relay.eventDelayMs = 150;
    relay.eventAnswers = {ScriptedResponse{200, R"({"accepted":1})"}, failing(503, "busy")};
    TerminalPipeline::Options options;
    options.maxBatchBytes = 300 * 1024; // batches follow each other while the flood lasts
    auto pipeline = TerminalPipeline::create(relay.client(), options);
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));

    QList<QByteArray> blocks;
    for (int i = 0; i < 400; ++i) {
        QByteArray block = "block " + QByteArray::number(i) + " \x1b[3" + QByteArray::number(i % 8) + "m";
        block += QByteArray(4000 + i, char('a' + i % 26));
        if (i % 7 == 0)
            block += "\xE2\x82"; // a character cut in two by the read
        if (i % 11 == 0)
            block.prepend("\x82\xAC");
        block += " \"quoted\" \\ \u00e9\n";
        blocks.append(block);
    }
    for (int round = 0; round < 4; ++round) {
        for (int i = round * 100; i < (round + 1) * 100; ++i)
            pipeline->capture("output", blocks.at(i));
        // Paced by the uploads (150 ms each) until one fails.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return relay.requestsTo("/events").size() > round || pipeline->lastError().has_value(); }, 10000));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->lastError().has_value(); }, 10000)) << "the second upload fails";
    pipeline->capture("input", "q");
    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding() && !pipeline->sessionId(); }, 20000));
    EXPECT_FALSE(pipeline->lastError());

    QList<TerminalEventChunk> received;
    for (const RecordedRequest &upload : relay.requestsTo("/events"))
        received += ScriptedRelay::chunksOf(upload);
    // The failed batch is in the record twice: once refused, once stored.
    QList<TerminalEventChunk> stored;
    for (const TerminalEventChunk &chunk : received) {
        if (!stored.isEmpty() && chunk.seq <= stored.back().seq) {
            while (!stored.isEmpty() && stored.back().seq >= chunk.seq)
                stored.removeLast();
        }
        stored.append(chunk);
    }
    ASSERT_EQ(stored.size(), blocks.size() + 1);
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(stored.at(i).seq, i + 1);
        EXPECT_EQ(stored.at(i).stream, "output");
        EXPECT_TRUE(stored.at(i).data == TerminalPipeline::decodeRepairingUtf8(blocks.at(i))) << "chunk " << i + 1;
    }
    EXPECT_EQ(stored.back().data, "q");
    EXPECT_EQ(stored.back().stream, "input");
}

// Blocks of every size, some larger than a batch, to a relay that answers slowly: the terminal is
// held back whenever the backlog passes the high-water mark, so it never exceeds that by more than
// the block that crossed it, and the relay gets every byte exactly and in order.
TEST(TerminalPipeline, ASlowRelayGetsEveryByteInOrderWhileTheBacklogStaysWithinTheBound)
{
    ScriptedRelay relay;
    relay.eventDelayMs = 60;
    const qint64 highWater = 600 * 1024;
    auto pipeline = TerminalPipeline::create(relay.client(), flowControl(highWater, 400 * 1024, 256 * 1024, 16 << 20));
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));

    const qsizetype sizes[] = {1, 100, 4000, 70 * 1024, 255 * 1024, 256 * 1024, 3, 300 * 1024, 64 * 1024, 1024 * 1024, 17};
    std::mt19937 random(11);
    QList<QByteArray> blocks;
    for (int round = 0; round < 3; ++round) {
        for (const qsizetype size : sizes) {
            QByteArray block(size, Qt::Uninitialized);
            for (char &byte : block) {
                const unsigned pick = random() % 100;
                byte = pick == 0 ? '\x1b' : pick == 1 ? '\n' : char(' ' + pick % 95);
            }
            blocks.append(block);
        }
    }
    int heldBack = 0;
    QObject::connect(pipeline.get(), &TerminalPipeline::holdingBackChanged, [&] { heldBack += pipeline->isHoldingBack(); });
    for (const QByteArray &block : std::as_const(blocks)) {
        // As the terminal does: no reading while held back.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isHoldingBack(); }, 10000));
        pipeline->capture("output", block);
        EXPECT_LE(pipeline->backlogBytes(), highWater + block.size());
    }
    EXPECT_GT(heldBack, 0) << "the relay was slow enough to hold the terminal back";
    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, 30000));
    EXPECT_FALSE(pipeline->lastError());
    EXPECT_EQ(pipeline->droppedBytes(), 0);

    QList<TerminalEventChunk> stored;
    for (const RecordedRequest &upload : relay.requestsTo("/events"))
        stored += ScriptedRelay::chunksOf(upload);
    ASSERT_EQ(stored.size(), blocks.size());
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(stored.at(i).seq, i + 1);
        EXPECT_TRUE(stored.at(i).data.toUtf8() == blocks.at(i)) << "chunk " << i + 1 << " of " << blocks.at(i).size() << " bytes";
    }
}

// Against the stand-in relay: a real child's output, captured block by block, is stored as printed.
TEST(TerminalPipeline, TheRelayStoresExactlyWhatTheChildPrinted)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    const QString token = relay.localToken();
    ASSERT_FALSE(token.isEmpty());
    auto pipeline = TerminalPipeline::create(std::make_shared<RelayClient>(relay.baseUrl(), token));
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline)) << pipeline->lastError().value_or("").toStdString();
    const QString sessionId = *pipeline->sessionId();

    QProcess child;
    QByteArray printed;
    QObject::connect(&child, &QProcess::readyReadStandardOutput, [&] {
        const QByteArray block = child.readAllStandardOutput();
        printed += block;
        pipeline->capture("output", block);
    });
    // One write per line, each smaller than the pipe's atomic size, so no read splits a character
    // (a split one would rightly arrive as replacement characters).
    child.start("python3", {"-u", "-c", "import sys\n"
                                        "for i in range(3000):\n"
                                        "    sys.stdout.write('line %d \\u00e9\\u20ac \\x1b[1mbold\\x1b[0m\\n' % i)\n"});
    ASSERT_TRUE(child.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return child.state() == QProcess::NotRunning; }, 20000));
    printed += child.readAllStandardOutput();
    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, 20000));
    EXPECT_FALSE(pipeline->lastError());

    const auto [status, body] = relay.request("GET", "v1/terminal/sessions/" + sessionId, {}, token);
    ASSERT_EQ(status, 200) << body.toStdString();
    const QJsonObject session = QJsonDocument::fromJson(body).object();
    EXPECT_FALSE(session.value("ended_at").isNull());
    QString stored;
    qint64 expectedSeq = 1;
    for (const QJsonValue &chunk : session.value("chunks").toArray()) {
        EXPECT_EQ(chunk["seq"].toInteger(), expectedSeq++);
        EXPECT_EQ(chunk["stream"].toString(), "output");
        stored += chunk["data"].toString();
    }
    EXPECT_GT(expectedSeq, 1);
    EXPECT_EQ(stored.size(), QString::fromUtf8(printed).size());
    EXPECT_TRUE(stored == QString::fromUtf8(printed)) << "the stored text differs from what was printed";
}

// Against the stand-in relay, framed uploads: whatever bytes were captured (ill-formed UTF-8,
// escapes, NULs, a byte order mark, characters cut between reads, blocks from the spool), the
// relay stores each chunk as the pipeline itself reads it, seq, stream, text and time.
TEST(TerminalPipeline, FramedUploadsStoreEveryChunkAsThePipelineReadsIt)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    const QString token = relay.localToken();
    ASSERT_FALSE(token.isEmpty());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TerminalPipeline::Options options;
    options.spoolFolder = dir.filePath("spool");
    options.memoryBytes = 4096; // most chunks come back from the spool
    options.maxBatchBytes = 64 * 1024;
    auto pipeline = TerminalPipeline::create(std::make_shared<RelayClient>(relay.baseUrl(), token), options);

    QList<QByteArray> blocks{
        "plain text\r\n", QByteArray("\x1b[31mred\x1b[0m\x07\x00x", 15), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
        "ab\xE2\x82", "\xAC" "cd",                  // a character cut between two reads
        "\x82\xAC" "cd", "\xF0\x9F\x98", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xFF\xFE" "b", "\xE2(x",
        "\xEF\xBB\xBFhi", "\xEF\xBB\xBF\xEF\xBB\xBF\xFF", "", "\"quoted\" back\\slash \xE2\x80\xA8 tab\t\x7f",
        "12 output 2026-01-31T09:15:02Z 5\nfake header in the data\n"};
    QByteArray everyByte;
    for (int b = 0; b < 256; ++b)
        everyByte += char(b);
    blocks.append(everyByte);
    // Escape-heavy output, as a coloured listing prints it, larger than a batch.
    QByteArray coloured;
    for (int i = 0; coloured.size() < 200 * 1024; ++i)
        coloured += "\x1b[38;5;" + QByteArray::number(i % 256) + "m" + QByteArray::number(i) + "\x1b[0m \x1b[1;4m\xE2\x94\x80\x1b[m\r\n";
    blocks.append(coloured);
    std::mt19937 random(5);
    for (int i = 0; i < 100; ++i) {
        QByteArray bytes(int(random() % 3000), Qt::Uninitialized);
        for (char &byte : bytes)
            byte = char(random() % 256);
        blocks.append(bytes);
    }
    for (qsizetype i = 0; i < blocks.size(); ++i)
        pipeline->capture(i % 5 == 4 ? "input" : "output", blocks.at(i));
    // Taken before any upload: what the relay is to store.
    const QList<TerminalEventChunk> expected = pipeline->pending();
    ASSERT_GT(expected.size(), 100);
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline)) << pipeline->lastError().value_or("").toStdString();
    const QString sessionId = *pipeline->sessionId();
    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, 20000));
    EXPECT_FALSE(pipeline->lastError());
    EXPECT_EQ(pipeline->backlogBytes(), 0);

    const auto [status, body] = relay.request("GET", "v1/terminal/sessions/" + sessionId, {}, token);
    ASSERT_EQ(status, 200) << body.toStdString();
    const QList<TerminalEventChunk> stored =
        wire::fromJson<QList<TerminalEventChunk>>(QJsonDocument::fromJson(body).object().value("chunks"));
    ASSERT_EQ(stored.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(stored.at(i) == expected.at(i)) << "chunk " << i + 1;
    EXPECT_TRUE(QTest::qWaitFor([&] { return filesBelow(options.spoolFolder, QStringLiteral("*.spool")).isEmpty(); }, testing_support::kPatienceMs));
    ASSERT_TRUE(capture_probes::letPipelineGo(pipeline));
    EXPECT_TRUE(QDir(options.spoolFolder).isEmpty());
}

struct BodyKindCase {
    const char *name;
    bool framed;
};
void PrintTo(const BodyKindCase &c, std::ostream *os) { *os << c.name; }

class SpoolAcrossFailures : public testing::TestWithParam<BodyKindCase> {};

// Uploads from the spool that the relay refuses or drops without an answer (its connection closed
// while the upload is under way) are sent again: every chunk arrives once stored, in order and
// exactly as captured, and each spool file goes once all of it is stored.
TEST_P(SpoolAcrossFailures, EveryChunkArrivesInOrderAndTheSpoolIsRemoved)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath("spool");
    ScriptedRelay relay;
    relay.framed = GetParam().framed;
    ScriptedResponse dropped{200, {}};
    dropped.closeWithoutAnswer = true;
    relay.eventAnswers = {ScriptedResponse{200, R"({"accepted":1})"}, dropped, failing(503, "relay away"), dropped};
    relay.eventDelayMs = 50;
    TerminalPipeline::Options options = flowControl(1000, 500, 8000, 1000);
    options.spoolFolder = folder;
    options.memoryBytes = 2000;
    options.maxSpoolBytes = 8 << 20;
    options.spoolFileBytes = 20000;
    options.endUploadAttempts = 10;
    options.endRetryPause = 20ms;
    auto pipeline = TerminalPipeline::create(relay.client(), options);
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));
    QSignalSpy uploadsEnded(pipeline.get(), &TerminalPipeline::requestFinished);

    QList<QByteArray> blocks;
    for (int i = 0; i < 120; ++i) {
        QByteArray block = "\x1b[3" + QByteArray::number(i % 8) + "m" + QByteArray::number(i) + " \"\\ \xC3\xA9\x00 ";
        block += QByteArray(200 + 7 * i, char('a' + i % 26)) + "\r\n";
        blocks.append(block);
        pipeline->capture("output", block);
        // Some uploads end (stored, dropped, refused) while the terminal still prints.
        if (i % 30 == 29) {
            const qsizetype ended = uploadsEnded.size();
            ASSERT_TRUE(QTest::qWaitFor([&] { return uploadsEnded.size() > ended; }, testing_support::kPatienceMs));
        }
    }
    // The end sends what is still queued, again after each failure.
    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, 20000));
    EXPECT_EQ(pipeline->backlogBytes(), 0);
    EXPECT_FALSE(pipeline->lastError());
    EXPECT_EQ(pipeline->droppedBytes(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return filesBelow(folder, QStringLiteral("*.spool")).isEmpty(); }, testing_support::kPatienceMs))
        << filesBelow(folder, QStringLiteral("*.spool")).join(',').toStdString();

    // The record holds the refused and dropped batches too: the later copy of a seq counts.
    QMap<qint64, TerminalEventChunk> stored;
    for (const RecordedRequest &upload : relay.requestsTo("/events")) {
        EXPECT_EQ(upload.headers.value("content-type"),
                  GetParam().framed ? QByteArray(TerminalPipeline::kChunkFramesType) : QByteArray("application/json"));
        for (const TerminalEventChunk &chunk : ScriptedRelay::chunksOf(upload))
            stored.insert(chunk.seq, chunk);
    }
    ASSERT_GE(relay.requestsTo("/events").size(), 4);
    ASSERT_EQ(stored.size(), blocks.size());
    qint64 seq = 0;
    for (const TerminalEventChunk &chunk : std::as_const(stored)) {
        EXPECT_EQ(chunk.seq, ++seq);
        EXPECT_TRUE(chunk.data.toUtf8() == blocks.at(seq - 1)) << "chunk " << seq;
    }
    ASSERT_TRUE(capture_probes::letPipelineGo(pipeline));
    EXPECT_TRUE(QDir(folder).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(TerminalPipeline, SpoolAcrossFailures,
                         testing::Values(BodyKindCase{"json", false}, BodyKindCase{"framed", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The upload thread stops after the work already handed to it, rather than dropping what is still
// queued when the stop comes.
TEST(CaptureUploadThread, StopsAfterTheWorkAlreadyHandedToIt)
{
    for (int round = 0; round < 20; ++round) {
        const auto ran = std::make_shared<std::atomic<bool>>(false);
        QMetaObject::invokeMethod(CaptureUploadThread::context(), [ran] { *ran = true; }, Qt::QueuedConnection);
        CaptureUploadThread::stop();
        EXPECT_TRUE(ran->load()) << "round " << round;
    }
}

// At the application's end the event loop has stopped: an upload's answer, the end of another
// request and a retry pause can no longer arrive. Whatever a pipeline waits for then, the teardown
// ends it, and the pipeline goes once its owner has let it go.
enum class WaitingAtExit { UploadAfterOwnerLetGo, EndBehindAnUpload, EndRetryPause, SessionStart, SessionEnd };

class TearDownAtExit : public ::testing::TestWithParam<WaitingAtExit> {};

TEST_P(TearDownAtExit, FreesThePipelineWhateverItWaitsFor)
{
    ScriptedRelay relay;
    TerminalPipeline::Options options;
    options.batchDelay = 10ms;
    options.endRetryPause = 60s;
    const WaitingAtExit waiting = GetParam();
    // The answers stay away while the test runs.
    if (waiting == WaitingAtExit::EndRetryPause)
        relay.eventAnswers = {failing(500, "down"), failing(500, "down"), failing(500, "down")};
    else if (waiting == WaitingAtExit::SessionStart)
        relay.sessionAnswers = {ScriptedResponse{.status = 201, .body = R"({"id":"s1","started_at":"2026-01-01T00:00:00Z"})", .delayMs = 60000}};
    else if (waiting == WaitingAtExit::SessionEnd)
        relay.otherDelayMs = 60000;
    else
        relay.eventDelayMs = 60000;
    std::weak_ptr<TerminalPipeline> weak;
    const qsizetype uploadsExpected = waiting == WaitingAtExit::SessionStart ? 0 : 1;
    {
        auto pipeline = TerminalPipeline::create(relay.client(), options);
        weak = pipeline;
        pipeline->start();
        if (waiting == WaitingAtExit::SessionStart) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return relay.requestsTo("/sessions").size() == 1; }, testing_support::kPatienceMs));
            pipeline->capture("output", "on its way");
            pipeline->end();
        } else {
            ASSERT_TRUE(waitForSession(pipeline));
            pipeline->capture("output", "on its way");
        }
        if (waiting == WaitingAtExit::SessionEnd) {
            pipeline->end();
            ASSERT_TRUE(QTest::qWaitFor([&] { return relay.requestsTo("/end").size() == 1; }, testing_support::kPatienceMs));
        } else if (waiting == WaitingAtExit::SessionStart) {
        } else if (waiting == WaitingAtExit::EndRetryPause) {
            pipeline->end();
            ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->lastError().has_value(); }, testing_support::kPatienceMs));
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return relay.requestsTo("/events").size() == 1; }, testing_support::kPatienceMs));
            if (waiting == WaitingAtExit::EndBehindAnUpload)
                pipeline->end();
        }
        ASSERT_TRUE(pipeline->backlogBytes() > 0 || waiting == WaitingAtExit::SessionEnd);
    }
    ASSERT_FALSE(weak.expired()) << "what is under way keeps the pipeline";

    TerminalPipeline::tearDownAll(); // as the application's destruction does, with no event loop
    EXPECT_TRUE(weak.expired()) << "a coroutine left suspended still holds the pipeline";
    EXPECT_EQ(relay.requestsTo("/events").size(), uploadsExpected) << "nothing more is sent once torn down";
    EXPECT_EQ(relay.requestsTo("/end").size(), waiting == WaitingAtExit::SessionEnd ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(TerminalPipeline, TearDownAtExit,
                         ::testing::Values(WaitingAtExit::UploadAfterOwnerLetGo, WaitingAtExit::EndBehindAnUpload,
                                           WaitingAtExit::EndRetryPause, WaitingAtExit::SessionStart,
                                           WaitingAtExit::SessionEnd));

TEST(TerminalPipeline, PipelinesMadeAfterATearDownUploadAsUsual)
{
    TerminalPipeline::tearDownAll();
    ScriptedRelay relay;
    auto pipeline = TerminalPipeline::create(relay.client());
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));
    pipeline->capture("output", "after");
    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, testing_support::kPatienceMs));
    EXPECT_FALSE(pipeline->lastError());
    ASSERT_EQ(relay.requestsTo("/events").size(), 1);
    EXPECT_EQ(ScriptedRelay::chunksOf(relay.requestsTo("/events").front()).front().data, "after");
}

} // namespace

// A terminal that has gone quiet still gets its backlog through once the relay answers again: the
// failed upload is tried again by itself, each pause at least as long as the one before.
TEST(TerminalPipeline, AQuietTerminalsBacklogLeavesOnceTheRelayAnswersAgain)
{
    ScriptedRelay relay;
    const int refusals = 4;
    relay.eventAnswers = QList<ScriptedResponse>(refusals, failing(503, "relay away"));
    TerminalPipeline::Options options;
    options.batchDelay = 20ms;
    options.retryPause = 100ms;
    options.maxRetryPause = 400ms;
    auto pipeline = TerminalPipeline::create(relay.client(), options);
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));
    pipeline->capture("output", "echo hi\r\n");
    pipeline->capture("output", "hi\r\n");
    // Nothing is captured from here on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->isSynced(); }, 10000)) << relay.requestsTo("/events").size();
    EXPECT_FALSE(pipeline->lastError());
    const QList<RecordedRequest> uploads = relay.requestsTo("/events");
    ASSERT_EQ(uploads.size(), refusals + 1);
    EXPECT_EQ(ScriptedRelay::seqsOf(uploads.back()), (QList<qint64>{1, 2}));
    const QList<qint64> at = relay.arrivalsOf("/events");
    const QList<qint64> pauses{100, 200, 400, 400};
    for (int i = 0; i < refusals; ++i)
        EXPECT_GE(at.at(i + 1) - at.at(i), pauses.at(i) - 5) << "pause " << i + 1;
    // Once through, nothing more is sent.
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return relay.requestsTo("/events").size() == refusals + 1; }, 600));
}

// The opening of a session is sent again after a lost answer or a refusal, always with the same
// Idempotency-Key, so a relay that stored the first makes no second; the next session has a new key.
TEST(TerminalPipeline, EveryAttemptToOpenASessionCarriesTheSameIdempotencyKey)
{
    ScriptedRelay relay;
    ScriptedResponse dropped;
    dropped.closeWithoutAnswer = true;
    relay.sessionAnswers = {dropped, failing(503, "busy")};
    TerminalPipeline::Options options;
    options.retryPause = 50ms;
    auto pipeline = TerminalPipeline::create(relay.client(), options);
    pipeline->start();
    pipeline->capture("output", "waiting");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->isSynced(); }, 10000));
    const QList<RecordedRequest> opened = relay.requestsTo("/v1/terminal/sessions");
    ASSERT_EQ(opened.size(), 3);
    const QByteArray key = opened.front().headers.value("idempotency-key");
    EXPECT_FALSE(key.isEmpty());
    for (const RecordedRequest &each : opened)
        EXPECT_EQ(each.headers.value("idempotency-key"), key);

    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, testing_support::kPatienceMs));
    pipeline->start();
    ASSERT_TRUE(waitForSession(pipeline));
    const QByteArray next = relay.requestsTo("/v1/terminal/sessions").back().headers.value("idempotency-key");
    EXPECT_FALSE(next.isEmpty());
    EXPECT_NE(next, key);
}
