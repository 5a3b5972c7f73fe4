// The environment's reactions to sign-in, with the real stores against the stand-in relay and no
// view: the queue follows the sign-in state, and the first sign-in reads the agents' status before
// it asks for the terminal drawer, starts polling and probing, and asks for onboarding after the
// status read again after the wait; later sign-ins ask for nothing. An account switch hands the
// drawer's captures to the right user's sessions.

#include "support/ClosedPort.h"
#include "support/RelayStandIn.h"
#include "support/TestEnvironment.h"
#include "support/Patience.h"

#include "terminal/TerminalPipeline.h"
#include "terminal/views/SyncBadge.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/types.h>

using namespace std::chrono_literals;

namespace {

struct Watched {
    std::unique_ptr<AppEnvironment> environment;
    QStringList asked;
    bool statusKnownAtDrawer = false;
    int readings = 0;

    explicit Watched(const QUrl &relayURL, bool holdFirstSignIn = false)
    {
        testing_support::EnvironmentSetup setup;
        setup.relayURL = relayURL;
        setup.cli.probe.deadline = 1500ms;
        setup.options.onboardingDelay = 300ms;
        setup.options.holdFirstSignIn = holdFirstSignIn;
        environment = testing_support::makeEnvironment(std::move(setup));
        AppEnvironment *env = environment.get();
        QObject::connect(env->cli(), &CLIStatusStore::statusChanged, env, [this] { ++readings; });
        QObject::connect(env, &AppEnvironment::terminalWanted, env, [this, env] {
            asked.append("drawer");
            statusKnownAtDrawer = readings > 0 && env->cli()->status().has_value();
        });
        QObject::connect(env, &AppEnvironment::onboardingWanted, env, [this] { asked.append("onboarding"); });
    }
};

TEST(AppEnvironment, TheFirstSignInAsksForTheDrawerThenForOnboardingAndLaterOnesForNothing)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    Watched w(relay.baseUrl());
    AppEnvironment *env = w.environment.get();
    EXPECT_FALSE(env->hasSeenFirstSignIn());

    ASSERT_TRUE(QTest::qWaitFor([&] { return env->app()->online(); }, 20'000))
        << env->auth()->state().describe().toStdString();
    EXPECT_TRUE(env->hasSeenFirstSignIn());
    EXPECT_EQ(env->app()->baseURLString(), relay.baseUrl().toString());

    // The stand-in reports no agent signed in: the drawer once the status is read, onboarding after
    // the wait and a second reading.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.asked.size() == 2; }, 10'000)) << w.asked.join(',').toStdString();
    EXPECT_EQ(w.asked, QStringList({"drawer", "onboarding"}));
    EXPECT_TRUE(w.statusKnownAtDrawer);
    EXPECT_GE(w.readings, 2);
    EXPECT_TRUE(env->cli()->isPolling());
    EXPECT_TRUE(env->cli()->isProbing());

    // Signing out disconnects the queue; signing in again only reconnects it.
    env->auth()->signOut();
    ASSERT_TRUE(QTest::qWaitFor([&] { return env->app()->client() == nullptr; }, testing_support::kPatienceMs));
    EXPECT_FALSE(env->app()->online());
    env->auth()->bootstrap();
    ASSERT_TRUE(QTest::qWaitFor([&] { return env->app()->online(); }, 20'000));
    EXPECT_EQ(w.asked, QStringList({"drawer", "onboarding"}));
    EXPECT_TRUE(env->cli()->isPolling());
}

TEST(AppEnvironment, AHeldFirstSignInConnectsTheQueueAndDoesItsWorkOnlyWhenReleased)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    Watched w(relay.baseUrl(), true);
    AppEnvironment *env = w.environment.get();
    ASSERT_TRUE(QTest::qWaitFor([&] { return env->app()->online(); }, 20'000))
        << env->auth()->state().describe().toStdString();
    EXPECT_TRUE(env->hasSeenFirstSignIn());
    // Signed in and the queue online, but no status read, no drawer, no polling while held.
    QCoreApplication::processEvents();
    EXPECT_EQ(w.readings, 0);
    EXPECT_TRUE(w.asked.isEmpty());
    EXPECT_FALSE(env->cli()->isPolling());

    env->releaseFirstSignIn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.asked.size() == 2; }, 10'000)) << w.asked.join(',').toStdString();
    EXPECT_EQ(w.asked, QStringList({"drawer", "onboarding"}));
    EXPECT_TRUE(w.statusKnownAtDrawer);
    EXPECT_TRUE(env->cli()->isPolling());
    env->releaseFirstSignIn();   // once only
    QCoreApplication::processEvents();
    EXPECT_EQ(w.asked, QStringList({"drawer", "onboarding"}));
}

TEST(AppEnvironment, AnUnreachableRelayConnectsNothingAndAsksForNothing)
{
    const QUrl url = closedLoopbackUrl();
    ASSERT_TRUE(url.isValid());
    Watched w(url);
    AppEnvironment *env = w.environment.get();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return env->auth()->state().kind == AuthStore::State::Kind::relayUnreachable; }, 20'000));
    EXPECT_FALSE(env->hasSeenFirstSignIn());
    EXPECT_EQ(env->app()->client(), nullptr);
    EXPECT_TRUE(w.asked.isEmpty());
    EXPECT_FALSE(env->cli()->isPolling());
}

TEST(AppEnvironment, ViewsReachTheRelayProcessManagerTheyAreGiven)
{
    AppEnvironment::Stores stores;
    auto own = std::make_unique<RelayProcessManager>();
    RelayProcessManager *given = own.get();
    stores.relayProcess = std::move(own);
    AuthStore::Options options;
    options.bootstrapOnCreation = false;
    stores.auth = std::make_unique<AuthStore>(options);
    AppEnvironment environment(std::move(stores));
    EXPECT_EQ(environment.relayProcess(), given);
    EXPECT_NE(environment.relayProcess(), &RelayProcessManager::shared());
    EXPECT_NE(environment.improveSettings(), nullptr);
}

} // namespace

namespace {

// Starts the stand-in and an environment that signs in to it; fails unless its queue goes online.
testing::AssertionResult onlineAt(RelayStandIn &relay, std::unique_ptr<Watched> &watched)
{
    if (!relay.start())
        return testing::AssertionFailure() << relay.error().toStdString();
    watched = std::make_unique<Watched>(relay.baseUrl());
    AppEnvironment *env = watched->environment.get();
    if (!QTest::qWaitFor([&] { return env->app()->online(); }, 20'000))
        return testing::AssertionFailure() << env->auth()->state().describe().toStdString();
    return testing::AssertionSuccess();
}

QString loginCode(const RelayStandIn &relay, const QString &email)
{
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(email.toUtf8(), QCryptographicHash::Sha256).toHex());
    QFile file(relay.databaseFolder() + QStringLiteral("/login-codes/") + hash + QStringLiteral(".txt"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed() : QString();
}

// The text the relay stored for a session, chunk by chunk, and their numbers; read as its owner.
struct StoredSession {
    int status = 0;
    QStringList texts;
    QList<qint64> seqs;
};

StoredSession storedSession(RelayStandIn &relay, const QString &id, const QString &token)
{
    const auto [status, body] = relay.request("GET", QStringLiteral("v1/terminal/sessions/") + id, {}, token);
    StoredSession stored{status, {}, {}};
    for (const QJsonValue &chunk : QJsonDocument::fromJson(body).object().value("chunks").toArray()) {
        stored.texts << chunk.toObject().value("data").toString();
        stored.seqs << chunk.toObject().value("seq").toInteger();
    }
    return stored;
}

} // namespace

// Sign out, sign in as someone else, go on typing: what was captured for the first user reaches
// their session under their token (sent before the sign-out revokes it), and the terminal goes on
// in a new session of the second user, numbered from 1, with what was typed in between first.
TEST(AppEnvironment, AnAccountSwitchSendsEachCaptureToTheSessionOfItsOwnUser)
{
    RelayStandIn relay;
    std::unique_ptr<Watched> w;
    ASSERT_TRUE(onlineAt(relay, w));
    AppEnvironment *env = w->environment.get();
    const RelayUser first = env->auth()->state().user;
    const QString firstToken = env->auth()->client()->token().value_or(QString());

    // A drawer tab's pipeline, with the shared client as the drawer has it.
    TerminalPipeline::Options options;
    options.batchDelay = 200ms;
    const TerminalPipelinePtr pipeline = TerminalPipeline::create(env->auth()->client(), options);
    pipeline->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->sessionId().has_value(); }, 10'000));
    const QString firstSession = *pipeline->sessionId();

    // Typed just before the sign-out: nothing of it has left yet.
    pipeline->capture(QStringLiteral("input"), "before one ");
    pipeline->capture(QStringLiteral("output"), "before two ");
    ASSERT_FALSE(pipeline->isSynced());
    env->auth()->signOut();
    pipeline->capture(QStringLiteral("input"), "signed out ");

    // The first user's token is revoked once their captures are in.
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.request("GET", "v1/me", {}, firstToken).first == 401; }, 20'000));
    EXPECT_FALSE(pipeline->sessionId().has_value());
    EXPECT_EQ(pipeline->lastError(), std::nullopt);

    // Someone else signs in with an e-mail code.
    const QString email = QStringLiteral("second@example.com");
    env->auth()->requestCode(email);
    ASSERT_TRUE(QTest::qWaitFor([&] { return env->auth()->state().kind == AuthStore::State::Kind::codeSent; }, 10'000))
        << env->auth()->authError().value_or(QString()).toStdString();
    env->auth()->verifyCode(loginCode(relay, email));
    ASSERT_TRUE(QTest::qWaitFor([&] { return env->auth()->state().kind == AuthStore::State::Kind::signedIn; }, 10'000))
        << env->auth()->authError().value_or(QString()).toStdString();
    const RelayUser second = env->auth()->state().user;
    ASSERT_NE(second.id, first.id);
    const QString secondToken = env->auth()->client()->token().value_or(QString());

    pipeline->capture(QStringLiteral("output"), "after ");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->sessionId() && pipeline->isSynced(); }, 10'000))
        << pipeline->lastError().value_or(QString()).toStdString();
    EXPECT_EQ(pipeline->lastError(), std::nullopt);
    const QString secondSession = *pipeline->sessionId();
    EXPECT_NE(secondSession, firstSession);

    // Read back by each owner (the first user signs in again for it).
    const StoredSession before = storedSession(relay, firstSession, relay.localToken());
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(before.texts, QStringList({"before one ", "before two "}));
    const StoredSession after = storedSession(relay, secondSession, secondToken);
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.texts, QStringList({"signed out ", "after "}));
    EXPECT_EQ(after.seqs, QList<qint64>({1, 2}));
    // Neither sees the other's session.
    EXPECT_EQ(storedSession(relay, firstSession, secondToken).status, 404);

    // A sign-in as the first user again without a sign-out in between (the token changes under the
    // session): the open session is closed under its own token and the next one is the new user's.
    const QString again = relay.localToken();
    pipeline->capture(QStringLiteral("output"), "last of second ");
    env->auth()->client()->setToken(again);
    TerminalPipeline::resumeAll();
    pipeline->capture(QStringLiteral("output"), "first again ");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->sessionId() && *pipeline->sessionId() != secondSession
                                              && pipeline->isSynced(); }, 10'000))
        << pipeline->lastError().value_or(QString()).toStdString();
    EXPECT_EQ(storedSession(relay, secondSession, secondToken).texts,
              QStringList({"signed out ", "after ", "last of second "}));
    EXPECT_EQ(storedSession(relay, *pipeline->sessionId(), again).texts, QStringList({"first again "}));
    pipeline->end();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, 10'000));
}

namespace {

struct LivenessCase {
    const char *name;
    int signal;   // what happens to the relay
};
void PrintTo(const LivenessCase &c, std::ostream *os) { *os << c.name; }

class RelayLiveness : public testing::TestWithParam<LivenessCase> {};

} // namespace

// A relay that is killed, or stopped (its connections stay open, it says nothing), is seen as gone
// within seconds, well inside the stream's own 60 s limit: the header goes offline. The drawer's
// badge tells the tab's own truth: the queue's connection does not move it (the queue may be at
// another relay); the tab's next upload does: NOT SYNCING with its own error when the relay is
// killed, SYNCING while a stopped relay holds it, and SYNCED once a stopped relay goes on.
TEST_P(RelayLiveness, TheHeaderSeesAGoneRelayWithinSecondsAndTheBadgeTheTabsOwnUploads)
{
    RelayStandIn relay;
    std::unique_ptr<Watched> w;
    ASSERT_TRUE(onlineAt(relay, w));
    AppEnvironment *env = w->environment.get();
    const TerminalPipelinePtr pipeline = TerminalPipeline::create(env->auth()->client());
    pipeline->start();
    pipeline->capture(QStringLiteral("output"), "hello ");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->sessionId() && pipeline->isSynced(); }, 10'000));
    const auto badge = [&] {
        return SyncBadge::textFor(pipeline->sessionId(), pipeline->lastError(), pipeline->droppedBytes(),
                                  pipeline->isSynced());
    };
    ASSERT_EQ(badge(), "SYNCED");

    const qint64 pid = relay.processId();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid_t(pid), GetParam().signal), 0);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !env->app()->online(); }, 45'000));
    EXPECT_LT(clock.elapsed(), 30'000);   // seconds, not the stream's minute of silence
    EXPECT_EQ(badge(), "SYNCED") << "the queue's connection is not the tab's";

    pipeline->capture(QStringLiteral("output"), "while gone ");
    if (GetParam().signal == SIGKILL) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return badge().startsWith("NOT SYNCING"); }, 20'000)) << badge().toStdString();
        EXPECT_TRUE(pipeline->lastError().has_value());
    } else {
        ASSERT_TRUE(QTest::qWaitFor([&] { return badge().startsWith("SYNCING"); }, 20'000)) << badge().toStdString();
        ::kill(pid_t(pid), SIGCONT);
        ASSERT_TRUE(QTest::qWaitFor([&] { return env->app()->online(); }, 20'000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return badge() == "SYNCED"; }, 20'000)) << badge().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, RelayLiveness,
                         testing::Values(LivenessCase{"killed", SIGKILL}, LivenessCase{"stopped", SIGSTOP}),
                         [](const auto &info) { return std::string(info.param.name); });
