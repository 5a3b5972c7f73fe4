/*
 * Tests RelayClient against a ScriptedHttpServer on this machine, which records every request and
 * plays back scripted answers, stalls or closed connections. The tests check how requests are
 * built (method, target, headers, body, token), how failed statuses and transport failures become
 * error messages, how cancellation, the health check, logout and redirects behave, and that a
 * request which changes something is not sent twice. Most tests run a client call to its end with
 * testing_support::await and then inspect server.requests(). The ReplyEnd and at-exit cases check
 * that a coroutine awaiting a reply is resumed and its frame freed when its thread or the
 * application stops.
 */
#include "relay/RelayClient.h"

#include "relay/NetworkManager.h"

#include "support/Await.h"
#include "support/ScriptedHttpServer.h"
#include "support/Patience.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QTcpServer>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

using testing_support::await;
using testing_support::errorOf;

namespace {

const QByteArray kUser = R"({"id":"u1","email":"a@b.c"})";

TEST(RelayClientRequest, SignedInGetCarriesExactlyContentTypeAndBearer)
{
    ScriptedHttpServer server;
    server.respond(200, kUser);
    RelayClient client(server.baseUrl(), QStringLiteral("tok"));

    // await runs the task to its end, returning its value or throwing its error, so the assertions
    // below see the finished exchange.
    const RelayUser user = await(client.currentUser());

    EXPECT_EQ(user, (RelayUser{"u1", "a@b.c"}));
    // Exactly one recorded request shows that the call made no extra request before or after the
    // GET.
    ASSERT_EQ(server.requests().size(), 1);
    const RecordedRequest &r = server.requests().front();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/v1/me");
    EXPECT_EQ(r.headers.value("content-type"), "application/json");
    EXPECT_EQ(r.headers.value("authorization"), "Bearer tok");
    EXPECT_FALSE(r.headers.contains("accept"));
    EXPECT_TRUE(r.body.isEmpty());
}

TEST(RelayClientRequest, ResolvesPathsAgainstABasePath)
{
    ScriptedHttpServer server;
    server.respond(200, kUser);
    // The base URL ends in "/relay/", so the relative path "v1/me" lands under that prefix as
    // "/relay/v1/me".
    RelayClient client(server.baseUrl("/relay/"), QStringLiteral("t"));
    await(client.currentUser());
    EXPECT_EQ(server.requests().front().target, "/relay/v1/me");
}

// A missing token (nullopt) and an empty token differ: the first fails with "not signed in" before
// anything is sent, the second is still sent.
TEST(RelayClientRequest, NoTokenFailsBeforeSendingAndEmptyTokenIsSent)
{
    ScriptedHttpServer server;
    server.respond(200, kUser);
    RelayClient signedOut(server.baseUrl(), std::nullopt);
    EXPECT_EQ(errorOf(signedOut.currentUser()), "not signed in");
    // Nothing reached the server, so front() below is the request of the empty-token client.
    EXPECT_TRUE(server.requests().isEmpty());

    RelayClient empty(server.baseUrl(), QString());
    await(empty.currentUser());
    // With an empty token the recorded header reads just "Bearer".
    EXPECT_EQ(server.requests().front().headers.value("authorization"), "Bearer");
}

// signInLocally sends no authorization header even though the client holds "old", posts the body
// "{}" and returns the token from the answer.
TEST(RelayClientRequest, UnauthenticatedCallsSendNoAuthorizationEvenWithAToken)
{
    ScriptedHttpServer server;
    server.respond(200, R"({"token":"new","user":{"id":"u","email":"e"}})");
    RelayClient client(server.baseUrl(), QStringLiteral("old"));
    const AuthResponse response = await(client.signInLocally());
    EXPECT_EQ(response.token, "new");
    const RecordedRequest &r = server.requests().front();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/auth/local");
    EXPECT_EQ(r.body, "{}");
    EXPECT_FALSE(r.headers.contains("authorization"));
}

// The space and the bad escape "%zz" make the path unusable, and the error is "invalid relay URL"
// even with no token. URL checking therefore comes before the sign-in check, and request() throws
// at once, before anything is sent to port 1.
TEST(RelayClientRequest, AnUnusablePathIsInvalidBeforeNotSignedIn)
{
    RelayClient client(QUrl(QStringLiteral("http://127.0.0.1:1/")), std::nullopt);
    try {
        client.request(QStringLiteral("v1/a b%zz"), "GET", true);
        FAIL();
    } catch (const RelayError &error) {
        EXPECT_EQ(error.message(), "invalid relay URL");
    }
}

// One row of the status table: the scripted status and body, and the exact message the RelayError
// must carry.
struct StatusCase {
    const char *name;
    int status;
    QByteArray body;
    QString expected;
};

// Lets gtest print a row by its name instead of dumping the struct's bytes.
void PrintTo(const StatusCase &c, std::ostream *os)
{
    *os << c.name;
}


class RelayClientStatus : public ::testing::TestWithParam<StatusCase> {};

// A non-2xx status must fail, and message() and what() must give the same text.
TEST_P(RelayClientStatus, FailedStatusGivesTheRelaysText)
{
    const StatusCase &c = GetParam();
    ScriptedHttpServer server;
    ScriptedResponse response;
    response.status = c.status;
    response.body = c.body;
    server.respond(response);
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    try {
        await(client.currentUser());
        FAIL() << "call succeeded";
    } catch (const RelayError &error) {
        EXPECT_EQ(error.message(), c.expected);
        EXPECT_EQ(QString::fromStdString(error.what()), c.expected);
    }
}

// An {"error":{"message":M}} envelope gives M, with a string request_id appended in parentheses.
// So "req-7" yields "bad token (req-7)", an empty id still yields "M ()", and a null id adds
// nothing. An object whose values are all strings gives its "error" text. A numeric id, a numeric
// sibling, "detail" alone, an error without a message, HTML and an empty body all fall back to
// "relay returned <status>". 304 counts as a failure too.
INSTANTIATE_TEST_SUITE_P(
    Table, RelayClientStatus,
    ::testing::Values(
        StatusCase{"envelope_with_id", 401, R"({"error":{"message":"bad token"},"request_id":"req-7"})", "bad token (req-7)"},
        StatusCase{"envelope_null_id", 400, R"({"error":{"message":"M"},"request_id":null})", "M"},
        StatusCase{"envelope_empty_id", 400, R"({"error":{"message":"M"},"request_id":""})", "M ()"},
        StatusCase{"envelope_numeric_id", 400, R"({"error":{"message":"M"},"request_id":12})", "relay returned 400"},
        StatusCase{"object_of_texts", 403, R"({"error":"E","hint":"h"})", "E"},
        StatusCase{"object_with_number", 403, R"({"error":"E","code":5})", "relay returned 403"},
        StatusCase{"only_detail", 422, R"({"detail":"nope"})", "relay returned 422"},
        StatusCase{"error_without_message", 500, R"({"error":{"code":"x"}})", "relay returned 500"},
        StatusCase{"html", 502, "<html><body>Bad gateway</body></html>", "relay returned 502"},
        StatusCase{"empty", 503, "", "relay returned 503"},
        StatusCase{"redirect_status_304", 304, "", "relay returned 304"}),
    [](const auto &info) { return std::string(info.param.name); });

// A 204 with no body makes currentUser fail while decoding JSON, while endTerminalSession succeeds
// because it does not read the answer.
TEST(RelayClientAnswer, NoContentFailsAReadButNotAnIgnoredAnswer)
{
    ScriptedHttpServer server;
    server.respond(204, "");
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    EXPECT_THROW(await(client.currentUser()), wire::JsonDecodeError);
    EXPECT_NO_THROW(await(client.endTerminalSession(QStringLiteral("s1"))));
}

TEST(RelayClientAnswer, TransportFailurePassesThroughAsReadableError)
{
    // Binding port 0 and closing again yields a local port with no listener, so the connection is
    // refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    RelayClient client(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)), QStringLiteral("t"));
    try {
        await(client.currentUser());
        FAIL();
    } catch (const TransportError &error) {
        // The error keeps Qt's reply code and adds a readable sentence for it.
        EXPECT_EQ(error.code(), QNetworkReply::ConnectionRefusedError);
        EXPECT_STREQ(error.what(), "Could not connect to the relay: the connection was refused.");
    }
}

TEST(RelayClientAnswer, AFileBaseURLIsNoRelay)
{
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    // A local file turned into a base URL with a trailing slash cannot be a relay: any call must
    // fail with some message, and the health check reports false rather than throwing.
    RelayClient client(QUrl::fromLocalFile(file.fileName() + "/"), QStringLiteral("t"));
    const std::string error = errorOf(client.currentUser());
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(await(client.isReachable()));
}

TEST(RelayClientCancel, StoppingAbortsTheTransfer)
{
    ScriptedHttpServer server;
    ScriptedResponse stall;
    // A stalled response never answers, so only the stop can end the call.
    stall.stall = true;
    server.respond(stall);
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    std::stop_source stop;
    // send takes the prepared request, the body and a stop token; the stop is requested only once
    // the server has signalled that the request arrived.
    auto task = RelayClient::send(client.request(QStringLiteral("v1/complete"), "POST", true), QByteArray("{}"),
                                  stop.get_token());
    // Stopped once the request is under way: the server has it.
    QObject::connect(&server, &ScriptedHttpServer::requestReceived, [&] { stop.request_stop(); });
    // Timed from before the await, so the bound covers the whole wait and shows the abort did not
    // sit out the stall.
    QElapsedTimer elapsed;
    elapsed.start();
    try {
        await(std::move(task));
        FAIL();
    } catch (const TransportError &error) {
        // Cancellation surfaces as a TransportError marked as cancelled, with its own message.
        EXPECT_TRUE(error.isCancelled());
        EXPECT_STREQ(error.what(), "The request to the relay was cancelled.");
    }
    EXPECT_LT(elapsed.elapsed(), testing_support::kPatienceMs) << "the stalled answer was not waited for";
}

// One health-check row: the status the server answers with and whether the relay must count as
// reachable.
struct HealthCase {
    const char *name;
    int status;
    bool reachable;
};

void PrintTo(const HealthCase &c, std::ostream *os)
{
    *os << c.name;
}


class RelayClientHealth : public ::testing::TestWithParam<HealthCase> {};

// Only 200 counts: 204 and 503 both give false. The health check targets /v1/health without the
// client's "secret" token and without a content-type header.
TEST_P(RelayClientHealth, OnlyStatus200CountsAndNoTokenIsSent)
{
    ScriptedHttpServer server;
    server.respond(GetParam().status, "");
    RelayClient client(server.baseUrl(), QStringLiteral("secret"));
    EXPECT_EQ(await(client.isReachable()), GetParam().reachable);
    ASSERT_EQ(server.requests().size(), 1);
    const RecordedRequest &r = server.requests().front();
    EXPECT_EQ(r.target, "/v1/health");
    EXPECT_FALSE(r.headers.contains("authorization"));
    EXPECT_FALSE(r.headers.contains("content-type"));
}

INSTANTIATE_TEST_SUITE_P(Table, RelayClientHealth,
                         ::testing::Values(HealthCase{"ok", 200, true}, HealthCase{"no_content", 204, false},
                                           HealthCase{"unavailable", 503, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RelayClientHealthCheck, NoListenerAndAStallAreUnreachable)
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    // The client is a temporary with no token; the health check needs none.
    EXPECT_FALSE(await(RelayClient(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)), std::nullopt).isReachable()));

    ScriptedHttpServer server;
    ScriptedResponse stall;
    stall.stall = true;
    server.respond(stall);
    QElapsedTimer elapsed;
    elapsed.start();
    // Against a stalled server the health check gives up by itself: it must take at least 2.5 s
    // and less than 10 s, not wait forever.
    EXPECT_FALSE(await(RelayClient(server.baseUrl(), std::nullopt).isReachable()));
    EXPECT_GE(elapsed.elapsed(), 2500);
    EXPECT_LT(elapsed.elapsed(), 10000);
}

// The server answers 401, yet logout must not throw; a refused connection must not throw either.
TEST(RelayClientLogout, SendsTheGivenTokenAndNeverFails)
{
    ScriptedHttpServer server;
    server.respond(401, R"({"error":{"message":"no"}})");
    RelayClient client(server.baseUrl(), QStringLiteral("client-token"));

    // With no token to revoke, logout sends nothing at all.
    await(client.logout(std::nullopt));
    EXPECT_TRUE(server.requests().isEmpty());

    EXPECT_NO_THROW(await(client.logout(QStringLiteral("old"))));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().front().method, "POST");
    EXPECT_EQ(server.requests().front().target, "/v1/auth/logout");
    // The token passed in ("old") is the one sent, not the client's "client-token".
    EXPECT_EQ(server.requests().front().headers.value("authorization"), "Bearer old");
    // Accepts either no body or an empty one.
    EXPECT_FALSE(server.requests().front().hasBody && !server.requests().front().body.isEmpty());
    // Logging out a given token leaves the client's own token unchanged.
    EXPECT_EQ(client.token(), QStringLiteral("client-token"));

    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    RelayClient down(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)), std::nullopt);
    EXPECT_NO_THROW(await(down.logout(QStringLiteral("t"))));
}

// A relay that redirects elsewhere must not hand that server the token or the request's body.
TEST(RelayClientRedirect, ARedirectToAnotherOriginIsNotFollowed)
{
    ScriptedHttpServer other;
    // The body satisfies both currentUser and verifyCode, so a followed redirect would succeed and
    // would show up as a request on `other`.
    other.respond(200, R"({"id":"x","email":"x@y.z","token":"t","user":{"id":"x","email":"x@y.z"}})");
    ScriptedHttpServer relay;
    // Another port, and the same port under another host name: both are other origins.
    const QList<QByteArray> targets = {
        other.baseUrl().toEncoded() + "v1/me",
        QByteArray("http://localhost:") + QByteArray::number(relay.port()) + "/v1/me",
    };
    for (const QByteArray &target : targets) {
        SCOPED_TRACE(target.toStdString());
        // Cleared on each pass, so the count of three checked below belongs to this target alone.
        relay.clear();
        ScriptedResponse redirect;
        redirect.status = 307;
        redirect.headers = {{"Location", target}};
        relay.respond(redirect);
        RelayClient client(relay.baseUrl(), QStringLiteral("secret-token"));

        // Each of the three calls must stop at the redirect: the two requests fail with some
        // message, and the health check reports false.
        EXPECT_NE(errorOf(client.currentUser()), "");
        EXPECT_NE(errorOf(client.verifyCode(QStringLiteral("a@b.c"), QStringLiteral("123456"))), "");
        EXPECT_FALSE(await(client.isReachable()));

        // Three requests, one per call, and none at `other`: the token and the verification body
        // never left the relay.
        EXPECT_EQ(relay.requests().size(), 3);
        EXPECT_TRUE(other.requests().isEmpty());
    }
}

TEST(RelayClientRedirect, ARedirectWithinTheRelayIsFollowedWithTheToken)
{
    ScriptedHttpServer relay;
    // The handler answers per request: /v1/me redirects to a path on the same origin, and every
    // other target gets the user.
    relay.setHandler([](const RecordedRequest &request) {
        if (request.target == "/v1/me") {
            ScriptedResponse redirect;
            redirect.status = 307;
            redirect.headers = {{"Location", "/moved/v1/me"}};
            return redirect;
        }
        return ScriptedResponse{200, kUser};
    });
    RelayClient client(relay.baseUrl(), QStringLiteral("tok"));

    EXPECT_EQ(await(client.currentUser()), (RelayUser{"u1", "a@b.c"}));
    // Two requests: the original and the followed one, which still carries the bearer token.
    ASSERT_EQ(relay.requests().size(), 2);
    EXPECT_EQ(relay.requests().at(1).target, "/moved/v1/me");
    EXPECT_EQ(relay.requests().at(1).headers.value("authorization"), "Bearer tok");
}

// A request awaited on a worker thread (as capture uploads are) whose thread stops: the coroutine
// awaiting the reply ends with the thread, whether the reply had already finished (its resumption
// was waiting for a loop that no longer runs) or was still under way.
enum class WhenTheThreadStops { RightAfterTheReplyFinished, WhileThePeerNeverAnswers };

class ReplyEndOnAWorkerThread : public ::testing::TestWithParam<WhenTheThreadStops> {};

// `frame` is held by the coroutine's frame only, so it expires exactly when the frame goes.
QCoro::Task<void> awaitReply(QPointer<QNetworkReply> reply, std::shared_ptr<int> frame, std::atomic<bool> *resumed)
{
    std::shared_ptr<int> held = std::move(frame);
    ReplyEnd end{reply};
    co_await end;
    resumed->store(true);
}

TEST_P(ReplyEndOnAWorkerThread, TheAwaitingCoroutineEndsWithTheThread)
{
    const WhenTheThreadStops when = GetParam();
    ScriptedHttpServer server;
    ScriptedResponse answer{200, "{}"};
    // Only the second case stalls; in the first the server answers and the thread quits on the
    // finished signal.
    answer.stall = when == WhenTheThreadStops::WhileThePeerNeverAnswers;
    server.respond(answer);
    QThread worker;
    QObject context;
    // Moving `context` to the worker makes the queued lambda below run on the worker thread, so
    // the reply is created and awaited there.
    context.moveToThread(&worker);
    worker.start();
    // The only strong reference is moved into the lambda and then into the coroutine; the weak
    // pointer expiring proves the frame was destroyed.
    auto frame = std::make_shared<int>(0);
    std::weak_ptr<int> frameAlive = frame;
    std::atomic<bool> resumed{false};
    const QUrl url = server.baseUrl();
    QMetaObject::invokeMethod(
        &context,
        [url, frame = std::move(frame), &resumed, when]() mutable {
            QNetworkReply *reply = networkManager().get(QNetworkRequest(url));
            // The coroutine is started and not awaited; it suspends on the reply, and the worker's
            // loop must drive it from here on.
            awaitReply(reply, std::move(frame), &resumed);
            // Connected after the awaiter's own handler: the thread's loop stops as soon as the
            // reply has finished, before the resumption that finishing posted can run.
            if (when == WhenTheThreadStops::RightAfterTheReplyFinished)
                QObject::connect(reply, &QNetworkReply::finished, reply, [] { QThread::currentThread()->quit(); });
        },
        Qt::QueuedConnection);
    // Waiting until the server has recorded the request ensures the reply is under way before the
    // worker is told to quit.
    if (when == WhenTheThreadStops::WhileThePeerNeverAnswers) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 1; }, 10'000));
        worker.quit();
    }
    // The server answers from this thread's loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker.isFinished(); }, 10'000));
    // Joins the finished thread before the flags are read.
    worker.wait();

    EXPECT_TRUE(resumed.load()) << "the coroutine awaiting the reply was left suspended";
    EXPECT_TRUE(frameAlive.expired()) << "the coroutine's frame outlived its thread";
}

INSTANTIATE_TEST_SUITE_P(RelayClient, ReplyEndOnAWorkerThread,
                         ::testing::Values(WhenTheThreadStops::RightAfterTheReplyFinished,
                                           WhenTheThreadStops::WhileThePeerNeverAnswers));

// The application's own thread: a request still under way when the application goes ends with it.
TEST(RelayClientAtExit, ARequestTheRelayNeverAnswersEndsWithTheApplication)
{
    // REPLY_AT_EXIT_HELPER names a separate executable, so the whole application can end around a
    // pending request; it must exit normally with code 0 and print "ended".
    QProcess helper;
    helper.start(QStringLiteral(REPLY_AT_EXIT_HELPER), {});
    ASSERT_TRUE(helper.waitForFinished(60'000));
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    // On failure the helper's standard error is shown with the assertion.
    EXPECT_EQ(helper.exitCode(), 0) << helper.readAllStandardError().toStdString();
    EXPECT_EQ(helper.readAllStandardOutput().trimmed().toStdString(), "ended") << "the coroutine awaiting the request outlived the application";
}


// A relay that takes a request and closes the connection without answering: a request that changes
// something reaches it once, and the caller sees the failure (Qt would otherwise send it again).
struct ClosedBeforeAnswerCase {
    // The HTTP method the server must record for this row.
    const char *name;
    QByteArray method;
    // Runs one client operation that changes something on the relay; only its failure matters, not
    // its result.
    std::function<QCoro::Task<void>(const RelayClient &)> call;
};

void PrintTo(const ClosedBeforeAnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

class RelayClientClosedBeforeAnswer : public testing::TestWithParam<ClosedBeforeAnswerCase> {};

TEST_P(RelayClientClosedBeforeAnswer, AChangeIsSentOnceAndFails)
{
    ScriptedHttpServer server;
    ScriptedResponse closing;
    // The server reads the request and closes the connection without sending any answer.
    closing.closeWithoutAnswer = true;
    server.respond(closing);
    RelayClient client(server.baseUrl(), QStringLiteral("t"));

    try {
        await(GetParam().call(client));
        FAIL() << "a closed connection must fail";
    } catch (const TransportError &error) {
        // The failure carries Qt's ContentReSendError code with a message saying the request was
        // not sent again.
        EXPECT_EQ(error.code(), QNetworkReply::ContentReSendError);
        EXPECT_STREQ(error.what(),
                     "The relay closed the connection before answering; the request was not sent again.");
    }
    // Exactly one recorded request proves the change reached the relay once.
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().front().method, GetParam().method);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, RelayClientClosedBeforeAnswer,
    testing::Values(
        ClosedBeforeAnswerCase{"post_with_body", "POST",
                               [](const RelayClient &c) -> QCoro::Task<void> {
                                   // With no id, saveUsageClassifier posts a new classifier; with
                                   // an id ("put" row) the same call sends PUT.
                                   co_await c.saveUsageClassifier(std::nullopt, ClassifierInput{});
                               }},
        ClosedBeforeAnswerCase{"post_without_body", "POST",
                               [](const RelayClient &c) -> QCoro::Task<void> {
                                   // A POST that carries no body must not be resent either.
                                   co_await c.designatePresetVersion(QStringLiteral("p"), 2);
                               }},
        ClosedBeforeAnswerCase{"put", "PUT",
                               [](const RelayClient &c) -> QCoro::Task<void> {
                                   co_await c.saveUsageClassifier(QStringLiteral("c1"), ClassifierInput{});
                               }},
        ClosedBeforeAnswerCase{"delete", "DELETE",
                               [](const RelayClient &c) -> QCoro::Task<void> {
                                   co_await c.deleteInferencePreset(QStringLiteral("p"));
                               }},
        ClosedBeforeAnswerCase{"provider_test", "POST",
                               [](const RelayClient &c) -> QCoro::Task<void> {
                                   // A provider probe is a POST as well and is covered the same
                                   // way.
                                   co_await c.probeProvider(QStringLiteral("lane"));
                               }}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
