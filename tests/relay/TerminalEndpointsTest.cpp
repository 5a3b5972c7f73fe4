/*
 * Drives RelayClient's terminal, run-event, provider-health and CLI-status calls against a
 * ScriptedHttpServer, which answers requests with the response set by respond() and records what
 * arrived. Each test sets an answer, makes a call, blocks on it with await, then inspects
 * server.requests() for method, target, headers and body. Other tests check that a refused or
 * malformed answer surfaces as an exception. The answer must be set before the call that consumes
 * it, and later respond() calls set the answer for later requests.
 */
#include "relay/RelayClient.h"

#include "support/Await.h"
#include "support/ScriptedHttpServer.h"

#include <gtest/gtest.h>

using testing_support::await;

namespace {

// The chunks are compared after a round trip through wire::fromJson. This checks that the body
// holds only the "chunks" key, and that order and every field survive encoding, including an empty
// data string.
TEST(TerminalEndpoints, AppendSendsTheChunksInOrderUnderOneKey)
{
    ScriptedHttpServer server;
    server.respond(200, R"({"accepted":2})");
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    const QList<TerminalEventChunk> chunks{{1, "input", "ls\r", "2026-01-31T09:15:02Z"},
                                           {2, "output", "", "2026-01-31T09:15:03Z"}};
    await(client.appendTerminalEvents(QStringLiteral("s-1"), chunks));
    const RecordedRequest &r = server.requests().front();
    EXPECT_EQ(r.target, "/v1/terminal/sessions/s-1/events");
    const QJsonObject body = QJsonDocument::fromJson(r.body).object();
    EXPECT_EQ(body.keys(), QStringList{"chunks"});
    EXPECT_EQ(wire::fromJson<QList<TerminalEventChunk>>(body.value("chunks")), chunks);
}

// The body is deliberately unlike the codec's own output: its spacing, key order and escape would
// all differ. An equal recorded body therefore proves the bytes were forwarded without
// re-encoding. The answer's accepted count is still decoded, giving 2.
TEST(TerminalEndpoints, AnEncodedUploadReachesTheRelayByteForByteOnAConnectionOfItsOwn)
{
    ScriptedHttpServer server;
    server.respond(200, R"({"accepted":2})");
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    // Not what the codec would write (spacing, key order, an escape left as it is): sent untouched.
    const QByteArray body = "{ \"chunks\" : [{\"ts\":\"2026-01-31T09:15:02Z\",\"seq\":1,\"stream\":\"output\","
                            "\"data\":\"a\\u00e9\\r\\n\"},\n {\"seq\":2,\"stream\":\"input\",\"data\":\"\",\"ts\":\"x\"}] }";
    const qint64 accepted = await(client.appendEncodedTerminalEvents(QStringLiteral("s-1"), body));
    EXPECT_EQ(accepted, 2);
    ASSERT_EQ(server.requests().size(), 1);
    const RecordedRequest &r = server.requests().front();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/terminal/sessions/s-1/events");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.headers.value("authorization"), "Bearer t");
    EXPECT_EQ(r.headers.value("content-type"), "application/json");
    // The header is lower-cased before comparing, so any capitalisation of "close" passes. The
    // value shows this upload asks for its connection to be closed rather than kept alive.
    EXPECT_EQ(r.headers.value("connection").toLower(), "close");
}

// Three failure paths for the encoded upload. An HTTP error joins its message and request_id as
// "message (id)". A 200 whose accepted is text rather than a number fails decoding. A client
// without a token fails with "not signed in".
TEST(TerminalEndpoints, AnEncodedUploadKeepsTheRelaysErrorTextAndReadsTheAnswer)
{
    ScriptedHttpServer server;
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    server.respond(413, R"({"error":{"message":"body too large"},"request_id":"r9"})");
    try {
        await(client.appendEncodedTerminalEvents(QStringLiteral("s"), "{\"chunks\":[]}"));
        ADD_FAILURE() << "a refused upload must fail";
    } catch (const RelayError &error) {
        EXPECT_EQ(error.message(), "body too large (r9)");
    }
    server.respond(200, R"({"accepted":"2"})");
    EXPECT_THROW(await(client.appendEncodedTerminalEvents(QStringLiteral("s"), "{\"chunks\":[]}")),
                 wire::JsonDecodeError);
    // Passing std::nullopt as the token builds a signed-out client.
    RelayClient signedOut(server.baseUrl(), std::nullopt);
    try {
        await(signedOut.appendEncodedTerminalEvents(QStringLiteral("s"), "{\"chunks\":[]}"));
        ADD_FAILURE() << "no token, no upload";
    } catch (const RelayError &error) {
        EXPECT_EQ(error.message(), "not signed in");
    }
}

// Answers are decoded strictly. A count sent as text, an answer without "accepted", or one CLIInfo
// lacking messages_today each throws JsonDecodeError instead of yielding a partial result.
TEST(TerminalEndpoints, AnswersThatDoNotMatchFailTheCall)
{
    ScriptedHttpServer server;
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    server.respond(200, R"({"accepted":"2"})");
    EXPECT_THROW(await(client.appendTerminalEvents("s", {})), wire::JsonDecodeError);
    server.respond(200, R"({"provider":"p"})");
    EXPECT_THROW(await(client.recordProviderHealth("p", true, 5)), wire::JsonDecodeError);
    server.respond(200, R"({"claude":{"installed":true,"authenticated":true,"tokens_today":1},
                            "codex":{"installed":false,"authenticated":false,"tokens_today":0,"messages_today":0}})");
    EXPECT_THROW(await(client.cliStatus()), wire::JsonDecodeError) << "a missing CLIInfo field fails the whole answer";
}

// An answer of accepted=false still completes the call. The body must carry exactly six keys, and
// zero cost and tokens must be written as JSON numbers.
TEST(TerminalEndpoints, RunEventWritesAllSixKeysWithNumbersAsNumbers)
{
    ScriptedHttpServer server;
    server.respond(200, R"({"accepted":false})");
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    EXPECT_NO_THROW(await(client.recordRunEvent(RunEventInput{"RUN", "claude · plan only", "started", 0, 0, "detail"})))
        << "accepted=false is still a success";
    const QJsonObject body = QJsonDocument::fromJson(server.requests().front().body).object();
    EXPECT_EQ(body.size(), 6);
    EXPECT_TRUE(body.value("cost_usd").isDouble());
    EXPECT_TRUE(body.value("tokens").isDouble());
    EXPECT_EQ(body.value("run_id").toString(), "RUN");
}

// The call completes even though the answer is not JSON. The request is a POST with an empty body
// that is still labelled application/json.
TEST(TerminalEndpoints, EndSendsNoBodyButKeepsTheContentType)
{
    ScriptedHttpServer server;
    server.respond(200, "not json");
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    await(client.endTerminalSession("abc"));
    const RecordedRequest &r = server.requests().front();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/terminal/sessions/abc/end");
    EXPECT_TRUE(r.body.isEmpty());
    EXPECT_EQ(r.headers.value("content-type"), "application/json");
}

// The CLI status is decoded into nested CLIInfo records. The session answer's unknown "extra" key
// is ignored. The create request's body holds only the source.
TEST(TerminalEndpoints, StatusAndSessionRecordsRead)
{
    ScriptedHttpServer server;
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    server.respond(200, R"({"claude":{"installed":true,"authenticated":false,"tokens_today":12,"messages_today":3},
                            "codex":{"installed":false,"authenticated":false,"tokens_today":0,"messages_today":0}})");
    const CLIStatusResponse status = await(client.cliStatus());
    EXPECT_EQ(status.claude, (CLIInfo{true, false, 12, 3}));
    server.respond(200, R"({"id":"sess","started_at":"2026-01-01T00:00:00Z","extra":1})");
    EXPECT_EQ(await(client.createTerminalSession("desktop")).id, "sess");
    EXPECT_EQ(QJsonDocument::fromJson(server.requests().last().body).object(), (QJsonObject{{"source", "desktop"}}));
}

} // namespace
