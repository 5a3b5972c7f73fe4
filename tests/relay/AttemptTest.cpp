/*
 * Checks that attempt() turns a relay call's outcome into an Attempt value instead of a thrown
 * error. A call that succeeds keeps its value with an empty error text, a relay refusal keeps the
 * relay's message with cancelled left false, and a call without a value is simply true or false
 * with its transport error. The two helpers wrap one call each and co_await it through attempt(),
 * so the tests only run the event loop with await() and inspect the result.
 */
#include "relay/Attempt.h"
#include "relay/RelayClient.h"

#include "support/Await.h"
#include "support/ClosedPort.h"
#include "support/ScriptedHttpServer.h"

#include <gtest/gtest.h>

using testing_support::await;

namespace {

// The call's task is taken first and then moved into attempt(), so a failed call comes back as
// Attempt state rather than as an exception out of this coroutine.
QCoro::Task<Attempt<RelayUser>> userOf(const RelayClient &client)
{
    auto call = client.currentUser();
    Attempt<RelayUser> user = co_await attempt(std::move(call));
    co_return user;
}

// The same wrapping for a call that gives no value: the Attempt<void> converts to true only when
// the relay answered.
QCoro::Task<Attempt<void>> endSessionOf(const RelayClient &client)
{
    auto call = client.endTerminalSession(QStringLiteral("s1"));
    Attempt<void> ended = co_await attempt(std::move(call));
    co_return ended;
}

TEST(Attempt, KeepsTheValueOfACallThatSucceeds)
{
    ScriptedHttpServer server;
    server.respond(200, R"({"id":"u1","email":"a@b.c"})");
    RelayClient client(server.baseUrl(), QStringLiteral("tok"));

    const Attempt<RelayUser> user = await(userOf(client));

    ASSERT_TRUE(user);
    EXPECT_EQ(user->email, "a@b.c");
    EXPECT_TRUE(user.error.isEmpty());
}

TEST(Attempt, KeepsTheRelaysErrorTextInsteadOfThrowing)
{
    ScriptedHttpServer server;
    server.respond(403, R"({"error":{"message":"not yours","request_id":"r1"}})");
    RelayClient client(server.baseUrl(), QStringLiteral("tok"));

    const Attempt<RelayUser> user = await(userOf(client));

    EXPECT_FALSE(user);
    EXPECT_TRUE(user.error.contains(QStringLiteral("not yours"))) << user.error.toStdString();
    EXPECT_FALSE(user.cancelled);
}

TEST(Attempt, AVoidCallReportsSuccessAndAnUnansweredOneItsTransportError)
{
    ScriptedHttpServer server;
    server.respond(200, "{}");
    RelayClient answered(server.baseUrl(), QStringLiteral("tok"));
    EXPECT_TRUE(await(endSessionOf(answered)));

    // Nothing answers at this URL, so the call fails in transport and its error text must still be
    // filled in.
    RelayClient unanswered(closedLoopbackUrl(), QStringLiteral("tok"));
    const Attempt<void> ended = await(endSessionOf(unanswered));
    EXPECT_FALSE(ended);
    EXPECT_FALSE(ended.error.isEmpty());
}

} // namespace
