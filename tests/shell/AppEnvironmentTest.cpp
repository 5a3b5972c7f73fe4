// The environment's reactions to sign-in, with the real stores against the stand-in relay and no
// view: the queue follows the sign-in state, and the first sign-in reads the agents' status before
// it asks for the terminal drawer, starts polling and probing, and asks for onboarding after the
// status read again after the wait; later sign-ins ask for nothing.

#include "support/ClosedPort.h"
#include "support/RelayStandIn.h"
#include "support/TestEnvironment.h"

#include <QTest>

#include <gtest/gtest.h>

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
    ASSERT_TRUE(QTest::qWaitFor([&] { return env->app()->client() == nullptr; }, 5000));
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
