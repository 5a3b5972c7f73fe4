// Tests that need the relay's own port 8787; ctest runs them one at a time (RESOURCE_LOCK).

#include "auth/AuthStore.h"
#include "platform/KeychainHelper.h"
#include "auth/RelayLaunchError.h"
#include "auth/RelayProcessManager.h"
#include "platform/KeychainBackend.h"

#include "Printers.h"
#include "support/Await.h"
#include "support/RelayStandIn.h"

#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

using testing_support::await;

namespace {

using Kind = AuthStore::State::Kind;

bool portIsFree()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, 8787);
}

bool relayAnswers()
{
    RelayClient client(QUrl(AuthStore::defaultRelayURL), std::nullopt);
    return await(client.isReachable());
}

class DefaultPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        KeychainHelper::setBackend(std::make_shared<InMemoryKeychainBackend>());
        if (!portIsFree())
            GTEST_SKIP() << "something else is using port 8787";
        // The relay is launched with the first python3 on PATH. A version manager's shim there
        // looks the version up at every call, which on a busy machine takes longer than the
        // bootstrap waits for a relay it launched; the launch gets the interpreter the shim
        // stands for, resolved when the tests were configured.
        qputenv("PATH", QFileInfo(RelayStandIn::interpreter()).absolutePath().toLocal8Bit() + ':' + qgetenv("PATH"));
    }
};

TEST_F(DefaultPort, LaunchesTheRelaySignsInRestartsAndStopsIt)
{
    RelayProcessManager &manager = RelayProcessManager::shared();
    // Should the test end early, the relay it launched must not hold the port for the next ones.
    const std::unique_ptr<RelayProcessManager, void (*)(RelayProcessManager *)> stopAtExit(
        &manager, [](RelayProcessManager *launched) { launched->stop(); });
    AuthStore store;   // default relay URL, first bootstrap at creation

    ASSERT_TRUE(QTest::qWaitFor([&] { return store.state().kind != Kind::checking; }, 30000));
    ASSERT_EQ(store.state().kind, Kind::signedIn) << store.state().describe().toStdString() << " "
                                                  << store.authError().value_or(QString()).toStdString();
    EXPECT_EQ(store.state().user.email, QStringLiteral("local@orvanta.local"));
    EXPECT_EQ(store.authError(), std::nullopt);
    const auto token = KeychainHelper::get(AuthStore::tokenAccount(AuthStore::defaultRelayURL));
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(store.client()->token(), token);

    // The relay keeps its files in this run's own configuration folder.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Orvanta";
    EXPECT_TRUE(QFileInfo::exists(folder + "/relay.db"));
    const qint64 first = manager.processId();
    ASSERT_NE(first, 0);

    // A restart replaces the process; the sessions live in relay.db, so the token still works.
    ASSERT_TRUE(manager.restart());
    EXPECT_NE(manager.processId(), first);
    EXPECT_NE(::kill(static_cast<pid_t>(first), 0), 0);
    ASSERT_TRUE(QTest::qWaitFor([] { return relayAnswers(); }, 15000));
    await(store.bootstrap());
    EXPECT_EQ(store.state().kind, Kind::signedIn);

    const qint64 second = manager.processId();
    manager.stop();
    EXPECT_EQ(manager.processId(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ::kill(static_cast<pid_t>(second), 0) != 0; }, 10000));
    EXPECT_FALSE(relayAnswers());
    EXPECT_THROW(manager.restart(), RelayLaunchError);
}

TEST_F(DefaultPort, ARelayAlreadyListeningIsUsedButNeverManaged)
{
    RelayStandIn::Options options;
    options.port = 8787;
    RelayStandIn relay(options);
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    RelayProcessManager &manager = RelayProcessManager::shared();

    AuthStore store;
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.state().kind != Kind::checking; }, 15000));
    EXPECT_EQ(store.state().kind, Kind::signedIn);
    EXPECT_EQ(manager.processId(), 0);

    try {
        manager.restart();
        FAIL() << "restart() did not throw";
    } catch (const RelayLaunchError &error) {
        EXPECT_EQ(error.message(), "This relay was not launched by Orvanta, so the app will not restart it.");
    }
    manager.stop();
    EXPECT_TRUE(relay.isRunning());
    EXPECT_TRUE(relayAnswers());
}

} // namespace
