/*
 * Exercises AuthStore against a scripted FakeRelay, and once against a real RelayStandIn, through
 * the bootstrap (stored token, local sign-in, launching and probing a relay), the e-mail code and
 * second-factor steps, the checks on tokens the relay hands out, edits of the relay URL, the
 * client source, and sign-out with its revocations. The fixture swaps in an in-memory keychain and
 * a launcher that counts calls and can throw or run a hook. Every state change is logged as its
 * describe() text, so a test can check the exact sequence of states. Assertions read the relay's
 * recorded requests, the keychain through KeychainHelper and the "relayURL" setting in QSettings.
 */
#include "auth/AuthStore.h"
#include "platform/KeychainHelper.h"
#include "auth/RelayLaunchError.h"
#include "relay/Attempt.h"
#include "platform/KeychainBackend.h"
#include "relay/RelayError.h"

#include "FakeRelay.h"
#include "Printers.h"
#include "support/Quiet.h"
#include "support/Await.h"
#include "support/RelayStandIn.h"
#include "support/Patience.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHostInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

using testing_support::await;

namespace {

using Kind = AuthStore::State::Kind;

// Fixture shared by every test here and by the parameterised suites that derive from it; it holds
// the keychain, the launch counters and the log of states.
class AuthStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SetUp runs before each test, so each one starts with an empty keychain of its own; the
        // store and these helpers both reach it through KeychainHelper.
        keychain = std::make_shared<InMemoryKeychainBackend>();
        KeychainHelper::setBackend(keychain);
    }

    // The store reads its relay URL from this setting when it is built, so call this before
    // makeStore() or before building an AuthStore.
    void useRelayURL(const QString &url) { QSettings().setValue(QStringLiteral("relayURL"), url); }

    ::testing::AssertionResult storeToken(const QString &url, const QString &token)
    {
        // Writes under the same account name the store derives from the URL text, so a token put
        // here is the one the store loads when it starts.
        if (KeychainHelper::set(token, AuthStore::tokenAccount(url)))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the keychain did not take the token for " << url.toStdString();
    }

    // Returns nullopt when nothing is kept under that URL's account, which is how the tests check
    // that a token was forgotten or never stored.
    std::optional<QString> tokenFor(const QString &url) { return KeychainHelper::get(AuthStore::tokenAccount(url)); }

    /// A store that does not bootstrap by itself; its launcher is counted and scripted.
    std::unique_ptr<AuthStore> makeStore(int launchPort = 8787)
    {
        AuthStore::Options options;
        // With bootstrap off, nothing happens until a test calls bootstrap() or
        // setRelayURLString(); tests that call neither see no requests at all.
        options.bootstrapOnCreation = false;
        // The launch port decides whether a relay URL counts as launchable; tests pass the fake
        // relay's own port to make it so, or 8787 to keep it apart.
        options.launchPort = launchPort;
        // Millisecond pauses keep up to twenty-two probes, and revocations retried until the relay
        // takes them, well inside the tests' waits.
        options.probePause = std::chrono::milliseconds(1);
        options.revocationPause = std::chrono::milliseconds(20);
        options.maxRevocationPause = std::chrono::milliseconds(80);
        // Each call the store makes to start a relay is counted, then either fails with the
        // scripted message or runs the test's hook, such as moving the fake relay's health point.
        options.startRelay = [this] {
            ++launches;
            if (launchError)
                throw RelayLaunchError(*launchError);
            if (onLaunch)
                onLaunch();
        };
        auto store = std::make_unique<AuthStore>(options);
        // Connected with the store as context, so the log stops when the store is destroyed; each
        // entry is the state as described right after the change.
        QObject::connect(store.get(), &AuthStore::stateChanged, store.get(),
                         [this, s = store.get()] { states << s->state().describe(); });
        return store;
    }

    std::shared_ptr<InMemoryKeychainBackend> keychain;
    // How many times the store asked for a relay launch.
    int launches = 0;
    // When set, every launch throws with this message.
    std::optional<QString> launchError;
    std::function<void()> onLaunch;
    // Describe() texts of the states in the order they were set, for example "signedIn(usr_1,...)"
    // or "needsEmail".
    QStringList states;
};

// --- bootstrap -----------------------------------------------------------------------------------

TEST_F(AuthStoreTest, RelayUpWithAValidStoredTokenSignsInAtCreation)
{
    FakeRelay relay;
    useRelayURL(relay.url());
    ASSERT_TRUE(storeToken(relay.url(), QStringLiteral("stored-token")));

    // Options left at their defaults apart from the launcher, so this store bootstraps on its own
    // as soon as it is built.
    AuthStore::Options options;
    options.startRelay = [this] { ++launches; };
    AuthStore store(options);
    // The store starts out checking, with the stored token already on its client before any answer
    // has come.
    EXPECT_EQ(store.state(), AuthStore::State::checking());
    EXPECT_EQ(store.client()->token(), QStringLiteral("stored-token"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return store.state().kind == Kind::signedIn; }, 10000));
    EXPECT_EQ(store.state(), AuthStore::State::signedIn(RelayUser{"usr_1", "me@example.com"}));
    // A healthy relay with a valid token costs two health probes and a single /v1/me, with no
    // local sign-in and no launch.
    EXPECT_EQ(relay.healthCount, 2);
    EXPECT_EQ(relay.requestsTo("/v1/me").size(), 1);
    EXPECT_TRUE(relay.requestsTo("/v1/auth/local").isEmpty());
    EXPECT_EQ(launches, 0);
    EXPECT_EQ(store.authError(), std::nullopt);
}

TEST_F(AuthStoreTest, NoTokenAtALocalRelaySignsInLocallyAndKeepsTheToken)
{
    FakeRelay relay;
    useRelayURL(relay.url());
    auto store = makeStore();

    await(store->bootstrap());

    // A single state change is logged: the store goes to signedIn with no other recorded state in
    // between.
    EXPECT_EQ(states, (QStringList{"signedIn(usr_local,local@orvanta.local)"}));
    EXPECT_EQ(relay.healthCount, 2);
    EXPECT_TRUE(relay.requestsTo("/v1/me").isEmpty());
    const auto local = relay.requestsTo("/v1/auth/local");
    ASSERT_EQ(local.size(), 1);
    // The local sign-in posts an empty JSON object and carries no Authorization header.
    EXPECT_EQ(local.front().body, "{}");
    EXPECT_FALSE(local.front().headers.contains("authorization"));
    EXPECT_EQ(store->client()->token(), QStringLiteral("local-token"));
    // The token from the local sign-in is both set on the client and kept in the keychain under
    // the relay's URL.
    EXPECT_EQ(tokenFor(relay.url()), QStringLiteral("local-token"));
}

TEST_F(AuthStoreTest, ARefusedTokenAtALocalRelayIsReplacedByTheLocalSignIn)
{
    FakeRelay relay;
    useRelayURL(relay.url());
    ASSERT_TRUE(storeToken(relay.url(), QStringLiteral("old-token")));
    auto store = makeStore();

    await(store->bootstrap());

    EXPECT_EQ(store->state().kind, Kind::signedIn);
    // The stored token is tried first on /v1/me; only after the relay refuses it does the local
    // sign-in replace it, with no error left to show.
    EXPECT_EQ(relay.requestsTo("/v1/me").front().headers.value("authorization"), "Bearer old-token");
    EXPECT_EQ(relay.requestsTo("/v1/auth/local").size(), 1);
    EXPECT_EQ(tokenFor(relay.url()), QStringLiteral("local-token"));
    EXPECT_EQ(store->authError(), std::nullopt);
}

// A name other than the three local ones that still reaches this machine's loopback address.
QString nonLocalLoopbackName()
{
    // An empty host name or "localhost" itself gives no usable name, and the empty result makes
    // the calling test skip.
    const QString name = QHostInfo::localHostName();
    if (name.isEmpty() || name == QLatin1String("localhost"))
        return {};
    const QHostInfo info = QHostInfo::fromName(name);
    // The name counts only when one of its resolved addresses is the IPv4 loopback, so requests to
    // it reach the fake relay on this machine.
    for (const QHostAddress &address : info.addresses())
        if (address == QHostAddress(QHostAddress::LocalHost))
            return name;
    return {};
}

TEST_F(AuthStoreTest, ARefusedTokenAtAnotherRelayAsksForTheEmailAndStaysStored)
{
    const QString name = nonLocalLoopbackName();
    if (name.isEmpty())
        GTEST_SKIP() << "this machine's host name does not resolve to 127.0.0.1";
    FakeRelay relay;
    // Same machine and same port as the fake relay, reached under a host name the store does not
    // treat as local.
    const QString url = QStringLiteral("http://%1:%2/").arg(name).arg(relay.server.port());
    useRelayURL(url);
    ASSERT_TRUE(storeToken(url, QStringLiteral("old-token")));
    // Passing the relay's port as the launch port leaves the host name as the only thing that
    // makes this relay "another" one.
    auto store = makeStore(relay.server.port());

    await(store->bootstrap());

    // At a relay the store does not treat as local, a refused token asks for the e-mail; no local
    // sign-in is tried and the old token stays both on the client and in the keychain.
    EXPECT_EQ(states, (QStringList{"needsEmail"}));
    EXPECT_EQ(relay.requestsTo("/v1/me").size(), 1);
    EXPECT_TRUE(relay.requestsTo("/v1/auth/local").isEmpty());
    EXPECT_EQ(tokenFor(url), QStringLiteral("old-token"));
    EXPECT_EQ(store->client()->token(), QStringLiteral("old-token"));
    EXPECT_EQ(launches, 0);
}

TEST_F(AuthStoreTest, ARelayThatMustBeLaunchedIsProbedUntilItAnswers)
{
    FakeRelay relay;
    // Set to 0 here, and with no hook moving it the relay never reports healthy.
    relay.healthyFrom = 0;
    // The launched relay answers on the fifth probe after the launch.
    onLaunch = [&] { relay.healthyFrom = relay.healthCount + 5; };
    useRelayURL(relay.url());
    auto store = makeStore(relay.server.port());

    await(store->bootstrap());

    EXPECT_EQ(launches, 1);
    // Seven probes in all, written as the test counts them: one before the launch, five after it,
    // one more.
    EXPECT_EQ(relay.healthCount, 1 + 5 + 1);
    EXPECT_EQ(states, (QStringList{"signedIn(usr_local,local@orvanta.local)"}));
    EXPECT_EQ(tokenFor(relay.url()), QStringLiteral("local-token"));
}

TEST_F(AuthStoreTest, ALaunchedRelayThatNeverAnswersCostsTwentyTwoProbes)
{
    FakeRelay relay;
    relay.healthyFrom = 0;
    useRelayURL(relay.url());
    auto store = makeStore(relay.server.port());

    await(store->bootstrap());

    EXPECT_EQ(launches, 1);
    // Twenty-two probes in all, written as 1 + 20 + 1; the store then settles on relayUnreachable
    // and shows no error, since the launch itself did not fail.
    EXPECT_EQ(relay.healthCount, 1 + 20 + 1);
    EXPECT_EQ(states, (QStringList{"relayUnreachable"}));
    EXPECT_EQ(store->authError(), std::nullopt);
}

TEST_F(AuthStoreTest, ALaunchFailureIsShownAndTheRelayIsProbedOnceMore)
{
    FakeRelay relay;
    relay.healthyFrom = 0;
    launchError = QStringLiteral("Python 3 is required to run the local relay.");
    useRelayURL(relay.url());
    auto store = makeStore(relay.server.port());

    await(store->bootstrap());

    EXPECT_EQ(launches, 1);
    // A failed launch is followed by one more probe only, two in all, and the launcher's message
    // becomes the shown error.
    EXPECT_EQ(relay.healthCount, 2);
    EXPECT_EQ(store->state(), AuthStore::State::relayUnreachable());
    EXPECT_EQ(store->authError(), QStringLiteral("Python 3 is required to run the local relay."));
}

// A relay URL at ::1 is launchable, so the relay launched for it must answer there.
TEST_F(AuthStoreTest, ARelayLaunchedForAnIPv6LoopbackURLAnswersThere)
{
    QTcpServer probe;
    // Skips where no IPv6 loopback can be bound.
    if (!probe.listen(QHostAddress::LocalHostIPv6, 0))
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    const quint16 port = probe.serverPort();
    probe.close();

    RelayStandIn::Options standInOptions;
    standInOptions.port = port;
    RelayStandIn standIn(standInOptions);
    onLaunch = [&] { ASSERT_TRUE(standIn.start()) << standIn.error().toStdString(); };
    const QString url = QStringLiteral("http://[::1]:%1/").arg(port);
    useRelayURL(url);
    auto store = makeStore(port);

    await(store->bootstrap());

    EXPECT_EQ(launches, 1);
    EXPECT_EQ(store->state().kind, Kind::signedIn) << store->state().describe().toStdString();
    EXPECT_EQ(store->state().user.email, QStringLiteral("local@orvanta.local"));
    // The local sign-in's token is kept under the bracketed IPv6 URL text.
    EXPECT_TRUE(tokenFor(url).has_value());
}

TEST_F(AuthStoreTest, ALocalRelayOnAnotherPortIsNotLaunched)
{
    FakeRelay relay;
    relay.healthyFrom = 0;
    // A localhost URL whose port differs from the launch port is probed but never launched.
    useRelayURL(QStringLiteral("http://localhost:%1/").arg(relay.server.port()));
    auto store = makeStore(8787);
    // An error set before the bootstrap survives an unreachable outcome, since the bootstrap shows
    // no new one.
    store->setAuthError(QStringLiteral("earlier"));

    await(store->bootstrap());

    EXPECT_EQ(launches, 0);
    EXPECT_EQ(relay.healthCount, 2);
    EXPECT_EQ(store->state(), AuthStore::State::relayUnreachable());
    EXPECT_EQ(store->authError(), QStringLiteral("earlier"));
}

TEST_F(AuthStoreTest, ALocalRelayOnAnotherPortThatAnswersGetsTheLocalSignIn)
{
    FakeRelay relay;
    useRelayURL(QStringLiteral("http://localhost:%1/").arg(relay.server.port()));
    auto store = makeStore(8787);

    await(store->bootstrap());

    EXPECT_EQ(launches, 0);
    EXPECT_EQ(store->state().kind, Kind::signedIn);
    EXPECT_EQ(relay.requestsTo("/v1/auth/local").size(), 1);
}

TEST_F(AuthStoreTest, ALocalURLWithoutAPortLaunchesTheRelayAndIsProbedThere)
{
    // The relay is launched (on its own port) while the probes go to the scheme's default port.
    auto store = makeStore(8787);
    store->setRelayURLString(QStringLiteral("http://127.0.0.1/"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->state().kind != Kind::checking; }, 15000));

    EXPECT_EQ(launches, 1);
    EXPECT_EQ(store->client()->baseURL(), QUrl(QStringLiteral("http://127.0.0.1/")));
    EXPECT_EQ(store->state(), AuthStore::State::relayUnreachable());
}

TEST_F(AuthStoreTest, AnotherHostThatDoesNotAnswerIsNeverLaunched)
{
    auto store = makeStore(8787);
    // A name under the reserved .invalid domain never resolves, and it is not local, so the store
    // never launches anything for it.
    store->setRelayURLString(QStringLiteral("http://relay.invalid:8787/"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->state().kind != Kind::checking; }, 15000));

    EXPECT_EQ(launches, 0);
    EXPECT_EQ(store->state(), AuthStore::State::relayUnreachable());
    EXPECT_EQ(store->authError(), std::nullopt);
}

// One refusal of the local sign-in: the relay's error message, and the error the store is expected
// to show for it, nullopt when none is shown.
struct RefusalCase {
    const char *name;
    QString message;
    std::optional<QString> shown;
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

class LocalSignInRefused : public AuthStoreTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LocalSignInRefused, LeadsToTheEmailSignIn)
{
    const RefusalCase &c = GetParam();
    FakeRelay relay;
    // The local sign-in is refused with status 403 and the case's message in the relay's error
    // body.
    relay.localStatus = 403;
    relay.localBody = FakeRelay::error(c.message);
    useRelayURL(relay.url());
    auto store = makeStore();

    await(store->bootstrap());

    EXPECT_EQ(store->state(), AuthStore::State::needsEmail());
    EXPECT_EQ(store->authError(), c.shown);
    // A refused local sign-in keeps no token in the keychain.
    EXPECT_EQ(tokenFor(relay.url()), std::nullopt);
}

// Messages saying local authentication is disabled, in any letter case, lead to the e-mail sign-in
// with no error shown; any other refusal is shown word for word.
INSTANTIATE_TEST_SUITE_P(
    Table, LocalSignInRefused,
    ::testing::Values(
        RefusalCase{"disabled", QStringLiteral("local authentication is disabled on this relay"), std::nullopt},
        RefusalCase{"disabled_in_capitals", QStringLiteral("LOCAL AUTHENTICATION IS DISABLED"), std::nullopt},
        RefusalCase{"other_refusal", QStringLiteral("relay is busy"), QStringLiteral("relay is busy")}));

TEST_F(AuthStoreTest, ANewerBootstrapIsNotOverwrittenByAnOlderOneThatEndsLater)
{
    // The first relay answers its probes slowly and is down; the second is up at once.
    FakeRelay slow;
    // The slow relay is down and takes 700 ms for each health answer, so the older bootstrap ends
    // well after the newer one has signed in.
    slow.healthyFrom = 0;
    slow.healthDelayMs = 700;
    FakeRelay fast;
    useRelayURL(slow.url());
    auto store = makeStore(8787);

    auto older = store->bootstrap();
    // The edit points the store at the fast relay and starts a bootstrap there while the older one
    // is still waiting.
    store->setRelayURLString(fast.url());   // starts the newer bootstrap
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->state().kind == Kind::signedIn; }, 10000));
    // Once the older bootstrap has ended, every answer of the slow relay it waited for has come.
    await(std::move(older));

    EXPECT_GE(slow.healthCount, 1);
    EXPECT_EQ(store->state().kind, Kind::signedIn);
    // No relayUnreachable is ever logged, so the older bootstrap's outcome was dropped rather than
    // laid over the newer sign-in.
    EXPECT_FALSE(states.contains(QStringLiteral("relayUnreachable"))) << states.join(' ').toStdString();
    EXPECT_EQ(store->client()->baseURL(), fast.server.baseUrl());
}

TEST_F(AuthStoreTest, ARetryWhileCheckingLeavesOneOutcome)
{
    FakeRelay relay;
    // Health answers delayed by 200 ms, so the two bootstraps overlap.
    relay.healthDelayMs = 200;
    useRelayURL(relay.url());
    auto store = makeStore();

    auto first = store->bootstrap();
    auto second = store->bootstrap();
    await(std::move(second));
    await(std::move(first));   // both have ended: nothing else changes the state

    // Two overlapping bootstraps give one logged state change and one local sign-in between them.
    EXPECT_EQ(states, (QStringList{"signedIn(usr_local,local@orvanta.local)"}));
    EXPECT_EQ(relay.requestsTo("/v1/auth/local").size(), 1);
}

// --- e-mail code and second factor ---------------------------------------------------------------

TEST_F(AuthStoreTest, EmailCodeThenSecondFactorSignsIn)
{
    FakeRelay relay;
    useRelayURL(relay.url());
    auto store = makeStore();
    store->setState(AuthStore::State::needsEmail());
    store->setAuthError(QStringLiteral("earlier"));

    await(store->requestCode(QStringLiteral("  Foo@Example.COM\n")));
    EXPECT_EQ(store->state(), AuthStore::State::codeSent(QStringLiteral("foo@example.com")));
    EXPECT_EQ(store->authError(), std::nullopt);
    const auto codeRequest = relay.requestsTo("/v1/auth/request-code");
    ASSERT_EQ(codeRequest.size(), 1);
    EXPECT_EQ(codeRequest.front().body, R"({"email":"foo@example.com"})");
    EXPECT_FALSE(codeRequest.front().headers.contains("authorization"));

    await(store->verifyCode(QStringLiteral(" 42 ")));
    // The code is sent as typed, spaces included; Qt writes JSON object keys in sorted order, so
    // "code" comes before "email".
    EXPECT_EQ(relay.requestsTo("/v1/auth/verify-code").front().body, R"({"code":" 42 ","email":"foo@example.com"})");
    EXPECT_EQ(store->state(), AuthStore::State::needsSecondFactor(QStringLiteral("foo@example.com"),
                                                                  QStringLiteral("ticket-1"), {SecondFactor::totp}));

    // A refused second-factor code leaves the store in needsSecondFactor with the relay's message
    // shown, so the user can try again.
    await(store->verifySecondFactor(QStringLiteral("000000")));
    EXPECT_EQ(store->authError(), QStringLiteral("invalid authentication code"));
    EXPECT_EQ(store->state().kind, Kind::needsSecondFactor);

    await(store->verifySecondFactor(QStringLiteral("123456")));
    const auto tries = relay.requestsTo("/v1/auth/mfa/verify");
    ASSERT_EQ(tries.size(), 2);
    // The second try goes out with the ticket taken from the code step.
    EXPECT_EQ(tries.back().body, R"({"code":"123456","mfa_ticket":"ticket-1"})");
    EXPECT_EQ(store->state(), AuthStore::State::signedIn(RelayUser{"usr_2", "foo@example.com"}));
    EXPECT_EQ(store->authError(), std::nullopt);
    EXPECT_EQ(store->client()->token(), QStringLiteral("mfa-token"));
    EXPECT_EQ(tokenFor(relay.url()), QStringLiteral("mfa-token"));
}

TEST_F(AuthStoreTest, ACodeWithoutSecondFactorSignsInAndFailuresKeepTheState)
{
    FakeRelay relay;
    relay.verifyStatus = 401;
    relay.verifyBody = R"({"error":{"message":"invalid code"},"request_id":"req_9"})";
    useRelayURL(relay.url());
    auto store = makeStore();

    // A refused code request keeps needsEmail and shows the relay's message.
    relay.requestCodeStatus = 400;
    relay.requestCodeBody = FakeRelay::error(QStringLiteral("a valid e-mail address is required"));
    store->setState(AuthStore::State::needsEmail());
    await(store->requestCode(QStringLiteral("nope")));
    EXPECT_EQ(store->state(), AuthStore::State::needsEmail());
    EXPECT_EQ(store->authError(), QStringLiteral("a valid e-mail address is required"));

    relay.requestCodeStatus = 200;
    relay.requestCodeBody = R"({"sent":true})";
    await(store->requestCode(QStringLiteral("a@b.c")));
    await(store->verifyCode(QStringLiteral("111111")));
    EXPECT_EQ(store->state(), AuthStore::State::codeSent(QStringLiteral("a@b.c")));
    // A refused code keeps codeSent, and the shown error joins the message with the request id:
    // "invalid code" plus "req_9" gives "invalid code (req_9)".
    EXPECT_EQ(store->authError(), QStringLiteral("invalid code (req_9)"));

    relay.verifyStatus = 200;
    // An answer with mfa_required false signs in directly and keeps its token under the relay URL.
    relay.verifyBody = R"({"mfa_required":false,"token":"code-token","user":{"id":"u3","email":"a@b.c"}})";
    await(store->verifyCode(QStringLiteral("222222")));
    EXPECT_EQ(store->state(), AuthStore::State::signedIn(RelayUser{"u3", "a@b.c"}));
    EXPECT_EQ(tokenFor(relay.url()), QStringLiteral("code-token"));
}

TEST_F(AuthStoreTest, VerifyingOutsideItsStateSendsNothing)
{
    FakeRelay relay;
    useRelayURL(relay.url());
    auto store = makeStore();
    store->setState(AuthStore::State::needsEmail());
    store->setAuthError(QStringLiteral("kept"));

    // verifyCode outside codeSent and verifySecondFactor outside needsSecondFactor send no request
    // and change neither the state nor the shown error.
    await(store->verifyCode(QStringLiteral("123456")));
    await(store->verifySecondFactor(QStringLiteral("123456")));

    EXPECT_TRUE(relay.server.requests().isEmpty());
    EXPECT_EQ(store->state(), AuthStore::State::needsEmail());
    EXPECT_EQ(store->authError(), QStringLiteral("kept"));
}

// A token the relay hands out goes into every later "Authorization" header as it is, so one that
// would break the header (CR, LF, spaces, control or non-ASCII characters) is never used or kept.
class UnusableToken : public AuthStoreTest, public ::testing::WithParamInterface<const char *> {
protected:
    // Builds a sign-in answer whose token is the test's parameter, for the user id given.
    QByteArray session(const QString &userId) const
    {
        const QJsonObject user{{QStringLiteral("id"), userId}, {QStringLiteral("email"), QStringLiteral("a@b.c")}};
        return QJsonDocument(QJsonObject{{QStringLiteral("token"), QString::fromUtf8(GetParam())},
                                         {QStringLiteral("user"), user}})
            .toJson(QJsonDocument::Compact);
    }
};

TEST_P(UnusableToken, FromTheLocalSignInLeadsToTheEmailSignInWithAnError)
{
    FakeRelay relay;
    // The local sign-in hands out the parameter's token.
    relay.localBody = session(QStringLiteral("u1"));
    useRelayURL(relay.url());
    auto store = makeStore();

    await(store->bootstrap());

    EXPECT_EQ(store->state(), AuthStore::State::needsEmail());
    // An unusable token from the local sign-in is neither set on the client nor stored; the store
    // falls back to the e-mail sign-in with its fixed error text.
    EXPECT_EQ(store->authError(), AuthStore::unusableTokenError);
    EXPECT_EQ(store->client()->token(), std::nullopt);
    EXPECT_EQ(tokenFor(relay.url()), std::nullopt);
}

TEST_P(UnusableToken, FromACodeOrASecondFactorKeepsTheStateAndShowsAnError)
{
    FakeRelay relay;
    useRelayURL(relay.url());
    auto store = makeStore();
    store->setState(AuthStore::State::codeSent(QStringLiteral("a@b.c")));
    relay.verifyBody = session(QStringLiteral("u2"));
    // Inserting right after the opening brace adds mfa_required false, turning the session into a
    // verify-code answer that signs in with no second factor.
    relay.verifyBody.insert(1, R"("mfa_required":false,)");

    await(store->verifyCode(QStringLiteral("123456")));
    EXPECT_EQ(store->state(), AuthStore::State::codeSent(QStringLiteral("a@b.c")));
    EXPECT_EQ(store->authError(), AuthStore::unusableTokenError);

    store->setState(AuthStore::State::needsSecondFactor(QStringLiteral("a@b.c"), QStringLiteral("ticket-1"),
                                                        {SecondFactor::totp}));
    // The answer the second-factor step gets, again carrying the unusable token.
    relay.sessionBody = session(QStringLiteral("u3"));
    await(store->verifySecondFactor(QStringLiteral("123456")));
    EXPECT_EQ(store->state().kind, Kind::needsSecondFactor);
    EXPECT_EQ(store->authError(), AuthStore::unusableTokenError);

    EXPECT_EQ(store->client()->token(), std::nullopt);
    EXPECT_EQ(tokenFor(relay.url()), std::nullopt);
    // Nothing was sent with the refused token.
    EXPECT_TRUE(relay.requestsTo("/v1/me").isEmpty());
}

// Each value is empty or holds a byte outside visible ASCII: line breaks, a space, a tab, a
// delete, non-ASCII bytes or a control byte.
INSTANTIATE_TEST_SUITE_P(Tokens, UnusableToken,
                         ::testing::Values("tok\r\nX-Injected: 1", "tok\nen", "two words", "", "tab\tbed",
                                           "del\x7f", "t\xc3\xb6ken", "nul\x01"));

TEST_F(AuthStoreTest, EveryVisibleASCIITokenIsUsed)
{
    QString all;
    // From 0x21 to 0x7E: all 94 visible ASCII characters in one token, which must be accepted
    // whole.
    for (char c = 0x21; c <= 0x7E; ++c)
        all += QLatin1Char(c);
    EXPECT_TRUE(AuthStore::isUsableToken(all));
    EXPECT_TRUE(AuthStore::isUsableToken(QStringLiteral("a")));

    FakeRelay relay;
    // A token made only of punctuation found in common token alphabets is used for the sign-in and
    // kept exactly as sent.
    relay.localBody = R"({"token":"abc-._~+/=","user":{"id":"u","email":"e"}})";
    useRelayURL(relay.url());
    auto store = makeStore();
    await(store->bootstrap());
    EXPECT_EQ(store->state().kind, Kind::signedIn);
    EXPECT_EQ(tokenFor(relay.url()), QStringLiteral("abc-._~+/="));
}

// --- relay URL, sign-out -------------------------------------------------------------------------

TEST_F(AuthStoreTest, AnEditThatDoesNotParseIsSavedButChangesNothingElse)
{
    FakeRelay relay;
    useRelayURL(relay.url());
    auto store = makeStore();
    const RelayClientPtr before = store->client();
    store->setState(AuthStore::State::needsEmail());

    // The bracket is never closed, so the text does not parse as a URL.
    store->setRelayURLString(QStringLiteral("http://[::1"));

    // The setting keeps the text as typed even though it does not parse.
    EXPECT_EQ(QSettings().value(QStringLiteral("relayURL")).toString(), QStringLiteral("http://[::1"));
    EXPECT_EQ(store->client(), before);
    EXPECT_EQ(store->state(), AuthStore::State::needsEmail()) << "a bootstrap would be checking at once";
    // For 200 ms no request reaches the relay, so the failed edit started no bootstrap.
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return relay.server.requests().isEmpty(); }, 200));
}

TEST_F(AuthStoreTest, AStoredURLThatDoesNotParseUsesTheDefaultBase)
{
    useRelayURL(QStringLiteral("http://[::1"));
    auto store = makeStore();
    EXPECT_EQ(store->relayURLString(), QStringLiteral("http://[::1"));
    // The setting's text is still reported as it is, while the client falls back to the default
    // relay URL.
    EXPECT_EQ(store->client()->baseURL(), QUrl(AuthStore::defaultRelayURL));
}

TEST_F(AuthStoreTest, AnEditGetsANewClientWithThatURLsTokenAndBootstraps)
{
    FakeRelay first;
    FakeRelay second;
    useRelayURL(first.url());
    // Dropping the final "/" shows that the token account follows the text as typed, and that the
    // client still reaches the second relay.
    const QString edited = second.url().chopped(1);   // without its final "/"
    ASSERT_TRUE(storeToken(edited, QStringLiteral("stored-token")));
    auto store = makeStore();
    // The older account is for the start-up move only; an edit never looks at it.
    ASSERT_TRUE(KeychainHelper::set(QStringLiteral("older"), AuthStore::olderTokenAccount));
    const RelayClientPtr before = store->client();

    store->setRelayURLString(edited);

    // An edit to a new relay URL replaces the client object, and the new one carries the token
    // stored for the edited text.
    EXPECT_NE(store->client(), before) << "a new relay URL gets a client of its own";
    EXPECT_EQ(store->client()->baseURL(), second.server.baseUrl());
    EXPECT_EQ(store->client()->token(), QStringLiteral("stored-token"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->state().kind == Kind::signedIn; }, 10000));
    EXPECT_EQ(second.requestsTo("/v1/me").front().headers.value("authorization"), "Bearer stored-token");
    // The first relay never hears from the store, since bootstrap is off and the edit moved away
    // before anything was sent.
    EXPECT_TRUE(first.server.requests().isEmpty());
    EXPECT_EQ(QSettings().value(QStringLiteral("relayURL")).toString(), edited);
    EXPECT_EQ(KeychainHelper::get(AuthStore::olderTokenAccount), QStringLiteral("older"));
}

// Stores and views keep the source, never a client: what they get is the client of the moment,
// the new one after an edit, and nothing once the sign-in store is gone.
TEST_F(AuthStoreTest, TheClientSourceGivesTheClientOfTheMomentAndNothingAfterTheStore)
{
    FakeRelay first;
    FakeRelay second;
    useRelayURL(first.url());
    auto store = makeStore();
    // A source is kept and asked again each time, and it returns whichever client the store holds
    // at that moment.
    const ClientSource source = store->clientSource();
    ASSERT_TRUE(source());
    EXPECT_EQ(source(), store->client());

    store->setRelayURLString(second.url());
    EXPECT_EQ(source(), store->client());
    EXPECT_EQ(source()->baseURL(), second.server.baseUrl());

    store.reset();
    // Once the store is destroyed the source gives nullptr rather than the last client.
    EXPECT_EQ(source(), nullptr);
    try {
        // required() throws RelayError with "not signed in" when there is no client; reaching the
        // next line means no exception was thrown.
        source.required();
        ADD_FAILURE() << "a source without a client gave one";
    } catch (const RelayError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("not signed in"));
    }
    EXPECT_EQ(ClientSource()(), nullptr) << "an empty source gives no client";
}

// One detour for the relay URL field: a function from the signed-in relay's URL to the text the
// field holds before the edit back.
struct SessionEditCase {
    const char *name;
    QString (*detour)(const QString &relayURL);   // what the field reads between the edits
};
void PrintTo(const SessionEditCase &c, std::ostream *os) { *os << c.name; }

// Runs the detour cases with the keychain switched off, so a token lives only on the client in
// memory.
class RelayURLEditWithoutKeyring : public AuthStoreTest, public ::testing::WithParamInterface<SessionEditCase> {};

TEST_P(RelayURLEditWithoutKeyring, AnEditBackToTheSignedInRelayKeepsTheSession)
{
    // No keyring: the session token lives only in memory, so a new client for the same relay
    // would have none and the user would be signed out by a keystroke.
    keychain->setAvailable(false);
    FakeRelay relay;
    relay.localStatus = 403;
    // The local sign-in is refused, so the only way in is the e-mail code, whose answer carries
    // the session token.
    relay.localBody = FakeRelay::error(QStringLiteral("local sign-in is disabled"));
    relay.verifyBody = R"({"mfa_required":false,"token":"stored-token","user":{"id":"u3","email":"a@b.c"}})";
    useRelayURL(relay.url());
    auto store = makeStore();
    store->setState(AuthStore::State::needsEmail());
    await(store->requestCode(QStringLiteral("a@b.c")));
    await(store->verifyCode(QStringLiteral("123456")));
    ASSERT_EQ(store->state().kind, Kind::signedIn);
    const RelayClientPtr signedIn = store->client();

    // The detour gets a client of its own with no token, and the store does not end up signed in
    // there.
    store->setRelayURLString(GetParam().detour(relay.url()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->state().kind != Kind::checking; }, 10000));
    EXPECT_NE(store->state().kind, Kind::signedIn);
    EXPECT_NE(store->client(), signedIn);
    EXPECT_EQ(store->client()->token(), std::nullopt) << "another relay never gets this token";

    store->setRelayURLString(relay.url());
    // Editing back restores the same client object and the signed-in state at once, before any
    // request, because without a keyring there is nowhere else the token could come from.
    EXPECT_EQ(store->state(), AuthStore::State::signedIn(RelayUser{"u3", "a@b.c"}));
    EXPECT_EQ(store->client(), signedIn);
    EXPECT_EQ(store->client()->token(), QStringLiteral("stored-token"));
    // It stays so: nothing left over from the detour changes it.
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return store->state().kind == Kind::signedIn; }, 300));
    // A /v1/me call with the restored client succeeds, so the relay still takes its token.
    const Attempt<RelayUser> me = await(attempt(store->client()->currentUser()));
    EXPECT_TRUE(me);

    // Signing out ends it: the same edits then start over.
    store->signOut();
    store->setRelayURLString(GetParam().detour(relay.url()));
    store->setRelayURLString(relay.url());
    EXPECT_NE(store->state().kind, Kind::signedIn);
    EXPECT_EQ(store->client()->token(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    AuthStoreTest, RelayURLEditWithoutKeyring,
    ::testing::Values(SessionEditCase{"a_letter_typed", [](const QString &u) { return u + QStringLiteral("x"); }},
                      SessionEditCase{"another_relay", [](const QString &) { return QStringLiteral("http://127.0.0.1:1/"); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AuthStoreTest, SignOutSendsTheOldTokenAndForgetsIt)
{
    FakeRelay relay;
    useRelayURL(relay.url());
    // Both accounts are filled before the store is built, so the last check shows the sign-out
    // forgets only the relay's token.
    ASSERT_TRUE(storeToken(relay.url(), QStringLiteral("stored-token")));
    ASSERT_TRUE(KeychainHelper::set(QStringLiteral("older"), AuthStore::olderTokenAccount));
    auto store = makeStore();
    await(store->bootstrap());
    ASSERT_EQ(store->state().kind, Kind::signedIn);
    store->setAuthError(QStringLiteral("kept"));

    store->signOut();

    // The state, the client's token and the keychain entry change at once on sign-out; the shown
    // error is left as it was.
    EXPECT_EQ(store->state(), AuthStore::State::needsEmail());
    EXPECT_EQ(store->client()->token(), std::nullopt);
    EXPECT_EQ(tokenFor(relay.url()), std::nullopt);
    EXPECT_EQ(store->authError(), QStringLiteral("kept"));
    // The revocation is sent afterwards, carrying the old token it revokes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !relay.requestsTo("/v1/auth/logout").isEmpty(); }, testing_support::kPatienceMs));
    EXPECT_EQ(relay.requestsTo("/v1/auth/logout").front().headers.value("authorization"), "Bearer stored-token");
    EXPECT_EQ(KeychainHelper::get(AuthStore::olderTokenAccount), QStringLiteral("older"));
}

// A sign-out whose revocation the relay does not take (it is away, or busy) is kept in the keychain
// and sent again until the relay takes it, by the next start too; then nothing of it is kept.
TEST_F(AuthStoreTest, ASignOutTheRelayDoesNotTakeIsSentAgainUntilItDoesAcrossARestart)
{
    FakeRelay relay;
    useRelayURL(relay.url());
    ASSERT_TRUE(storeToken(relay.url(), QStringLiteral("stored-token")));
    auto store = makeStore();
    await(store->bootstrap());
    ASSERT_EQ(store->state().kind, Kind::signedIn);
    // From here the relay answers every logout with 503, so the revocation is never taken.
    relay.logoutStatus = 503;

    store->signOut();
    // Retries come at least three times, paced by the 20–80 ms revocation pauses set in
    // makeStore().
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.requestsTo("/v1/auth/logout").size() >= 3; }, testing_support::kPatienceMs));
    // One pending revocation, kept in the keychain with the token in its text and flagged in the
    // settings, so a later start can find it.
    EXPECT_EQ(store->pendingRevocations(), 1);
    const std::optional<QString> kept = KeychainHelper::get(AuthStore::pendingRevocationsAccount);
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->contains(QStringLiteral("stored-token")));
    EXPECT_TRUE(QSettings().value(AuthStore::revocationsKeptKey).toBool());
    for (const RecordedRequest &r : relay.requestsTo("/v1/auth/logout"))
        EXPECT_EQ(r.headers.value("authorization"), "Bearer stored-token");

    // The application ends before the relay takes it; the next start sends it again.
    store.reset();
    relay.server.clear();
    relay.logoutStatus = 200;
    // The next store sends the kept revocation on its own, even with bootstrap off and no sign-in.
    auto next = makeStore();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !relay.requestsTo("/v1/auth/logout").isEmpty(); }, testing_support::kPatienceMs));
    EXPECT_EQ(relay.requestsTo("/v1/auth/logout").front().headers.value("authorization"), "Bearer stored-token");
    ASSERT_TRUE(QTest::qWaitFor([&] { return next->pendingRevocations() == 0; }, testing_support::kPatienceMs));
    EXPECT_EQ(KeychainHelper::get(AuthStore::pendingRevocationsAccount), std::nullopt);
    // Once the relay takes it, the keychain entry and the settings flag are both removed, and for
    // 300 ms no further logout is sent.
    EXPECT_FALSE(QSettings().contains(AuthStore::revocationsKeptKey));
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return relay.requestsTo("/v1/auth/logout").size() == 1; }, 300))
        << "taken once, it is not sent again";
}

// One way of typing the relay URL, paired with the sign-in path that leads to a token.
struct TypedURLCase {
    const char *name;
    // Maps the fake relay's URL, which ends in "/", to the text as the user typed it.
    QString (*typed)(const QString &relayURL);   // the setting as the user typed it
    // True follows the e-mail code; false follows the local sign-in of the bootstrap.
    bool emailSignIn;                             // else the automatic local sign-in
};
void PrintTo(const TypedURLCase &c, std::ostream *os) { *os << c.name; }

class TokenAccountOfTheTypedURL : public AuthStoreTest, public ::testing::WithParamInterface<TypedURLCase> {};

TEST_P(TokenAccountOfTheTypedURL, KeepsAndForgetsTheTokenUnderTheTextAsTyped)
{
    // The account is named after the setting's text as typed, not after the URL the client
    // makes of it (which gains a final "/" and loses capitals in scheme and host).
    const TypedURLCase &c = GetParam();
    FakeRelay relay;
    // Each case chops the final "/", so it must be there for the typed text to differ from the
    // client's URL.
    ASSERT_TRUE(relay.url().endsWith(QLatin1Char('/')));
    const QString typed = c.typed(relay.url());
    useRelayURL(typed);
    auto store = makeStore();
    QString token;
    if (c.emailSignIn) {
        // No mfa_required field appears in this answer, and the sign-in still completes.
        relay.verifyBody = R"({"token":"code-token","user":{"id":"usr_3","email":"a@b.c"}})";
        store->setState(AuthStore::State::needsEmail());
        await(store->requestCode(QStringLiteral("a@b.c")));
        await(store->verifyCode(QStringLiteral("123456")));
        token = QStringLiteral("code-token");
    } else {
        await(store->bootstrap());
        token = QStringLiteral("local-token");
    }
    ASSERT_EQ(store->state().kind, Kind::signedIn) << store->state().describe().toStdString();
    EXPECT_EQ(store->relayURLString(), typed);
    // The token is kept under the typed text; neither the relay's URL with its "/" nor the
    // client's normalised base finds it.
    EXPECT_EQ(tokenFor(typed), token);
    EXPECT_EQ(tokenFor(relay.url()), std::nullopt) << "stored under the client's URL";
    EXPECT_EQ(tokenFor(store->client()->baseURL().toString()), std::nullopt);

    // The next start finds it there.
    auto next = makeStore();
    EXPECT_EQ(next->client()->token(), token);
    next.reset();

    // Sign-out forgets the token under that same typed account.
    store->signOut();
    EXPECT_EQ(tokenFor(typed), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    AuthStoreTest, TokenAccountOfTheTypedURL,
    ::testing::Values(
        TypedURLCase{"local_without_final_slash", [](const QString &u) { return u.chopped(1); }, false},
        TypedURLCase{"code_without_final_slash", [](const QString &u) { return u.chopped(1); }, true},
        TypedURLCase{"local_capitals_without_final_slash",
                     [](const QString &u) { return u.chopped(1).replace(QStringLiteral("http"), QStringLiteral("HTTP")); },
                     false},
        TypedURLCase{"code_capitals_without_final_slash",
                     [](const QString &u) { return u.chopped(1).replace(QStringLiteral("http"), QStringLiteral("HTTP")); },
                     true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AuthStoreTest, ADestroyedStoreIgnoresItsLateAnswers)
{
    FakeRelay relay;
    // The first health answer takes 300 ms, so the store is gone before it arrives.
    relay.healthDelayMs = 300;
    useRelayURL(relay.url());
    auto store = makeStore();
    auto task = store->bootstrap();
    // The store is destroyed while its bootstrap is still waiting; the task is then awaited to let
    // its late answers come in.
    store.reset();
    await(std::move(task));
    // No local sign-in was sent, so the destroyed store's bootstrap did not go on after its
    // answers arrived.
    EXPECT_TRUE(relay.requestsTo("/v1/auth/local").isEmpty());
}

} // namespace
