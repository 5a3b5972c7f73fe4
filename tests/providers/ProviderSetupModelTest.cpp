// Apply, probe and delete: against the stand-in relay launched by a real process manager, and
// against scripted peers for the failures.

#include "Lanes.h"

#include "auth/AuthStore.h"
#include "auth/RelayLaunchError.h"
#include "auth/RelayProcessManager.h"
#include "platform/ConfigFolder.h"
#include "providers/ProviderSetupModel.h"
#include "relay/RelayClient.h"
#include "support/Await.h"
#include "support/ClosedPort.h"
#include "support/ScriptedHttpServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QTcpServer>
#include <QSignalSpy>
#include <QTest>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <qcoro/qcorotimer.h>

using testing_support::await;
using Kind = AuthStore::State::Kind;

namespace {

// Listening on port 0 makes the system pick a free loopback port, which is read back and released
// when the server goes out of scope; nothing holds it for the relay afterwards.
quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

/// The stand-in relay as the application launches it, on a free port instead of 8787.
class ManagedRelay {
public:
    // The port is set before the body runs, so url() and the environment lambda both see the
    // chosen one.
    ManagedRelay()
        : port(freePort())
    {
        RelayProcessManager::Setup setup;
        setup.sourceRoot = QStringLiteral(ORVANTA_SOURCE_ROOT);
        setup.fixedInterpreters = {QStringLiteral("/usr/bin/python3")};
        setup.configFolder = &ConfigFolder::path;
        const QString portText = QString::number(port);
        // The lambda keeps its own copy of the port text, so it stays usable after the constructor
        // returns; it starts from the store's managed environment (empty when there is none) and
        // adds the port the relay is to listen on.
        setup.inventoryEnvironment = [portText] {
            QMap<QString, QString> environment =
                ProviderConfigurationStore::managedInventoryEnvironment().value_or(QMap<QString, QString>());
            environment.insert(QStringLiteral("TESK_RELAY_PORT"), portText);
            return std::optional<QMap<QString, QString>>(environment);
        };
        manager = std::make_unique<RelayProcessManager>(setup);
        // The relay URL goes into the default settings so that AuthStore and the model reach this
        // relay rather than the usual one.
        QSettings().setValue(QStringLiteral("relayURL"), url());
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(port); }

    // The AuthStore launches the relay through startRelay and then probes launchPort: 400 probes
    // 50 ms apart allow about 20 seconds.
    std::unique_ptr<AuthStore> makeAuth()
    {
        AuthStore::Options options;
        options.launchPort = port;
        options.launchProbes = 400;   // a busy machine may take a while to start Python
        options.probePause = std::chrono::milliseconds(50);
        // The callback keeps a pointer to this ManagedRelay, so the relay object must outlive the
        // AuthStore it made.
        options.startRelay = [this] { manager->start(); };
        return std::make_unique<AuthStore>(options);
    }

    ProviderSetupModel::Options modelOptions()
    {
        ProviderSetupModel::Options options;
        // The model restarts the relay through the same manager that launched it, then makes up to
        // 400 readiness attempts.
        options.restartRelay = [this]() -> QCoro::Task<void> { co_await manager->restartAsync(); };
        options.readinessAttempts = 400;
        return options;
    }

    // Declared before manager: the constructor fills port first and reads it while building the
    // setup.
    quint16 port;
    std::unique_ptr<RelayProcessManager> manager;
};

// Blocks on the signed-in client's router catalog and turns the answer into JSON, so tests can
// read fields such as "adapters" directly.
QJsonObject catalog(AuthStore &auth)
{
    const RelayClientPtr client = auth.client();
    const RouterCatalog answer = await(client->routerCatalog());
    return wire::toJson(answer).toObject();
}

// Points a well-formed lane at the scripted upstream; the structured_output capability is what the
// relay is expected to list as the response_format parameter.
ProviderProfile upstreamLane(const ScriptedHttpServer &upstream)
{
    ProviderProfile lane = wellFormedLane(QStringLiteral("acme/model-a"));
    lane.endpoint = upstream.baseUrl(QStringLiteral("/v1/chat/completions")).toString();
    lane.capabilities = {QStringLiteral("structured_output")};
    return lane;
}

// Runs the event loop until the store reaches the wanted state, for at most 60 seconds; false on
// timeout.
bool waitForState(AuthStore &auth, Kind kind)
{
    return QTest::qWaitFor([&] { return auth.state().kind == kind; }, 60000);
}

} // namespace

// The whole round trip with a real relay process: sign in, apply one lane, check it in the
// catalog, probe it twice, then delete it and check the relay has dropped it.
TEST(ProviderApply, RestartsTheRelayWithTheInventoryWaitsAndSignsInAgain)
{
    MemoryKeychain keychain;
    ScriptedHttpServer upstream;
    // Every upstream request gets this answer; the probe's cost checked below is worked out from
    // these token counts and the lane's prices.
    upstream.respond(200, R"({"usage":{"prompt_tokens":8,"completion_tokens":1}})");
    ManagedRelay relay;
    auto auth = relay.makeAuth();
    // Creating the store bootstraps, which launches the relay; on failure the state's description
    // is printed.
    ASSERT_TRUE(waitForState(*auth, Kind::signedIn)) << auth->state().describe().toStdString();
    // The first process id is kept so that a restart shows up as a different id.
    const qint64 firstPid = relay.manager->processId();
    ASSERT_NE(firstPid, 0);
    // A freshly launched relay has no lanes before anything is applied.
    EXPECT_TRUE(catalog(*auth).value(QStringLiteral("adapters")).toArray().isEmpty());

    ProviderConfigurationStore store;
    store.save(upstreamLane(upstream), QStringLiteral("sk-test-0123456789"));
    ProviderSetupModel model(auth.get(), &store, relay.modelOptions());
    QList<Kind> states;
    // Every state the store passes through during the apply is recorded; the first being checking
    // shows that sign-in was redone after the restart.
    QObject::connect(auth.get(), &AuthStore::stateChanged, [&] { states << auth->state().kind; });
    await(model.applyConfiguration(), 90000);

    EXPECT_EQ(model.message(), ProviderSetupModel::appliedMessage);
    EXPECT_FALSE(model.isApplying());
    EXPECT_EQ(auth->state().kind, Kind::signedIn);
    ASSERT_FALSE(states.isEmpty());
    EXPECT_EQ(states.first(), Kind::checking);
    // A new process id means the relay process was replaced, not just reloaded.
    EXPECT_NE(relay.manager->processId(), firstPid);
    EXPECT_TRUE(relay.manager->isRunning());

    // The new relay holds the lane, with its credential and the parameters of its capabilities.
    const QJsonArray adapters = catalog(*auth).value(QStringLiteral("adapters")).toArray();
    ASSERT_EQ(adapters.size(), 1);
    const QJsonObject adapter = adapters.at(0).toObject();
    EXPECT_EQ(adapter.value(QStringLiteral("model_id")).toString(), QStringLiteral("acme/model-a"));
    EXPECT_TRUE(adapter.value(QStringLiteral("ready")).toBool());
    EXPECT_TRUE(adapter.value(QStringLiteral("supported_parameters")).toArray().contains(QStringLiteral("response_format")));

    // A test probe goes through the relay to the lane's upstream.
    model.test(store.profiles().at(0));
    EXPECT_EQ(model.probingModel(), QStringLiteral("acme/model-a"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.probingModel(); }, 30000));
    const QString result = model.probeMessages().value(QStringLiteral("acme/model-a"));
    EXPECT_TRUE(result.startsWith(QStringLiteral("Connected · "))) << result.toStdString();
    // The result reads "Connected · <latency>ms · $<cost>", and the cost comes from the upstream's
    // usage counts.
    EXPECT_TRUE(result.endsWith(QStringLiteral("ms · $0.000020"))) << result.toStdString();
    ASSERT_EQ(upstream.requests().size(), 1);
    // Exactly one request reached the upstream, and it carried the lane's saved credential as a
    // bearer token.
    EXPECT_EQ(upstream.requests().at(0).headers.value("authorization"), QByteArray("Bearer sk-test-0123456789"));

    // An upstream that refuses the key: its status, with the key masked.
    upstream.respond(401, R"({"error":{"message":"Incorrect API key provided: sk-test-0123456789."}})");
    model.test(store.profiles().at(0));
    // Starting a new probe drops the lane's earlier result straight away, before the new one
    // arrives.
    EXPECT_FALSE(model.probeMessages().contains(QStringLiteral("acme/model-a")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.probingModel(); }, 30000));
    const QString refused = model.probeMessages().value(QStringLiteral("acme/model-a"));
    EXPECT_TRUE(refused.startsWith(QStringLiteral("acme answered 401: Incorrect API key provided: ****"))) << refused.toStdString();
    // The key that the upstream echoed back is masked, so none of its digits remain.
    EXPECT_FALSE(refused.contains(QStringLiteral("0123456789")));

    // Deleting the lane applies again, and the relay no longer has it.
    model.deleteProfile(store.profiles().at(0));
    EXPECT_TRUE(model.isApplying());
    EXPECT_FALSE(model.probeMessages().contains(QStringLiteral("acme/model-a")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.isApplying(); }, 90000));
    EXPECT_EQ(model.message(), ProviderSetupModel::appliedMessage);
    ASSERT_TRUE(waitForState(*auth, Kind::signedIn));
    EXPECT_TRUE(catalog(*auth).value(QStringLiteral("adapters")).toArray().isEmpty());
    // Stopping the relay keeps its process from outliving the test.
    relay.manager->stop();
}

TEST(ProviderApply, AThousandLanesLaunchTheRelayAndItListsThemAll)
{
    // Far more than one environment string can hold: the launch must not fail with E2BIG.
    MemoryKeychain keychain;
    QList<ProviderProfile> lanes;
    // Ids are zero-padded to four digits (acme/lane-0000 to acme/lane-0999), which is why index
    // 999 is expected to be acme/lane-0999.
    for (int n = 0; n < 1000; ++n)
        lanes << wellFormedLane(QStringLiteral("acme/lane-%1").arg(n, 4, 10, QLatin1Char('0')));
    // The inventory file is written before the relay starts, so the launch itself has to carry all
    // 1000 lanes; the credential goes under ACME_API_KEY, the variable the acme lanes use.
    ASSERT_TRUE(writeFile(inventoryPath(), ProviderConfigurationStore::encodeInventoryFile(lanes)));
    ASSERT_TRUE(keychain.store(QStringLiteral("ACME_API_KEY"), QStringLiteral("sk-acme")));

    ManagedRelay relay;
    auto auth = relay.makeAuth();
    // On failure the store's sign-in error is printed along with its state.
    ASSERT_TRUE(waitForState(*auth, Kind::signedIn))
        << auth->state().describe().toStdString() << " " << auth->authError().value_or(QString()).toStdString();
    const QJsonArray adapters = catalog(*auth).value(QStringLiteral("adapters")).toArray();
    ASSERT_EQ(adapters.size(), 1000);
    EXPECT_EQ(adapters.at(999).toObject().value(QStringLiteral("model_id")).toString(), QStringLiteral("acme/lane-0999"));
    // The lane being ready means the relay found the credential stored under its variable.
    EXPECT_TRUE(adapters.at(0).toObject().value(QStringLiteral("ready")).toBool());
    relay.manager->stop();
}

TEST(ProviderApply, ARelayNotLaunchedHereIsNotRestarted)
{
    MemoryKeychain keychain;
    // The relay URL is a closed loopback port, so the bootstrap that follows the apply finds no
    // relay.
    QSettings().setValue(QStringLiteral("relayURL"), closedLoopbackUrl().toString());
    AuthStore::Options authOptions;
    authOptions.bootstrapOnCreation = false;
    authOptions.launchPort = 1;   // never ours to launch
    authOptions.startRelay = [] {};
    AuthStore auth(authOptions);
    // With an empty setup this manager has launched nothing; the model reports that instead of
    // restarting, and the apply still ends.
    RelayProcessManager manager(RelayProcessManager::Setup{});
    ProviderConfigurationStore store;
    ProviderSetupModel::Options options;
    options.restartRelay = [&]() -> QCoro::Task<void> { co_await manager.restartAsync(); };
    ProviderSetupModel model(&auth, &store, options);
    await(model.applyConfiguration());
    EXPECT_EQ(model.message(), QStringLiteral("This relay was not launched by Orvanta, so the app will not restart it."));
    EXPECT_FALSE(model.isApplying());
    // The bootstrap ran again and found nothing.
    EXPECT_EQ(auth.state().kind, Kind::relayUnreachable);
}

TEST(ProviderApply, ARelayThatNeverAnswers200EndsUnreachable)
{
    ScriptedHttpServer relay;
    // Every request gets 503, so no readiness attempt ever succeeds.
    relay.respond(503, "{}");
    QSettings().setValue(QStringLiteral("relayURL"), relay.baseUrl().toString());
    AuthStore::Options authOptions;
    authOptions.bootstrapOnCreation = false;
    authOptions.launchPort = 1;
    AuthStore auth(authOptions);
    ProviderConfigurationStore store;
    ProviderSetupModel::Options options;
    // The restart does nothing, so the apply goes straight to its readiness probes.
    options.restartRelay = []() -> QCoro::Task<void> { co_return; };
    // A 5 ms pause keeps the 30 failing attempts quick.
    options.readinessPause = std::chrono::milliseconds(5);
    ProviderSetupModel model(&auth, &store, options);
    await(model.applyConfiguration());
    EXPECT_EQ(model.message(), QStringLiteral("The local relay did not become ready after restart."));
    EXPECT_EQ(auth.state().kind, Kind::relayUnreachable);
    // No attempt count is set here, so the 30 requests are the default number of readiness
    // attempts; nothing else reached the relay, and none of them carried a session token.
    ASSERT_EQ(relay.requests().size(), 30);
    for (const RecordedRequest &request : relay.requests()) {
        EXPECT_EQ(request.target, QByteArray("/v1/health"));
        EXPECT_FALSE(request.headers.contains("authorization"));
    }
}

TEST(ProviderApply, A200OnTheLastAttemptCountsAsReady)
{
    ScriptedHttpServer relay;
    int health = 0;
    // The first 29 health checks get 503 and the 30th and later get 200; any other path gets 500.
    relay.setHandler([&](const RecordedRequest &request) {
        if (request.target == "/v1/health")
            return ScriptedResponse{++health >= 30 ? 200 : 503, "{}"};
        return ScriptedResponse{500, "{}"};
    });
    QSettings().setValue(QStringLiteral("relayURL"), relay.baseUrl().toString());
    AuthStore::Options authOptions;
    authOptions.bootstrapOnCreation = false;
    authOptions.launchPort = 1;
    AuthStore auth(authOptions);
    ProviderConfigurationStore store;
    ProviderSetupModel::Options options;
    options.restartRelay = []() -> QCoro::Task<void> { co_return; };
    options.readinessPause = std::chrono::milliseconds(5);
    ProviderSetupModel model(&auth, &store, options);
    await(model.applyConfiguration());
    EXPECT_EQ(model.message(), ProviderSetupModel::appliedMessage);
    // The 30th attempt is the last one allowed, so this checks that a success on the final attempt
    // still counts.
    EXPECT_GE(health, 31);   // 30 readiness probes, then the bootstrap's own
}

TEST(ProviderApply, OnlyOneApplyRunsAtATime)
{
    QSettings().setValue(QStringLiteral("relayURL"), closedLoopbackUrl().toString());
    AuthStore::Options authOptions;
    authOptions.bootstrapOnCreation = false;
    authOptions.launchPort = 1;
    AuthStore auth(authOptions);
    ProviderConfigurationStore store;
    QStringList events;
    int restarts = 0;
    ProviderSetupModel::Options options;
    // Each restart is numbered, logs when it begins and ends with a 50 ms sleep between, and then
    // fails with a launch error that carries its number.
    options.restartRelay = [&]() -> QCoro::Task<void> {
        const int n = ++restarts;
        events << QStringLiteral("restart %1 begins").arg(n);
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        events << QStringLiteral("restart %1 ends").arg(n);
        throw RelayLaunchError(QStringLiteral("launch %1 failed").arg(n));
    };
    ProviderSetupModel first(&auth, &store, options);
    ProviderSetupModel second(&auth, &store, options);
    // Both models share the same AuthStore, and both say they are applying at once, even though
    // the second one is waiting.
    first.startApply();
    second.startApply();
    EXPECT_TRUE(first.isApplying());
    EXPECT_TRUE(second.isApplying());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !first.isApplying() && !second.isApplying(); }, 30000));
    // The log shows no overlap: the second restart began only after the first ended.
    EXPECT_EQ(events, (QStringList{"restart 1 begins", "restart 1 ends", "restart 2 begins", "restart 2 ends"}));
    // Each model shows the error thrown by its own restart.
    EXPECT_EQ(first.message(), QStringLiteral("launch 1 failed"));
    EXPECT_EQ(second.message(), QStringLiteral("launch 2 failed"));
}

TEST(ProviderApply, AnApplyRunsToItsEndAfterTheSheetCloses)
{
    QSettings().setValue(QStringLiteral("relayURL"), closedLoopbackUrl().toString());
    AuthStore::Options authOptions;
    authOptions.bootstrapOnCreation = false;
    authOptions.launchPort = 1;
    AuthStore auth(authOptions);
    bool ended = false;
    ProviderSetupModel::Options options;
    // ended is set only once the 20 ms restart has run to the end.
    options.restartRelay = [&]() -> QCoro::Task<void> {
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        ended = true;
    };
    // Two attempts 1 ms apart let the readiness wait against the closed port fail fast.
    options.readinessAttempts = 2;
    options.readinessPause = std::chrono::milliseconds(1);
    {
        ProviderConfigurationStore store;
        ProviderSetupModel model(&auth, &store, options);
        model.startApply();
    }
    // The apply still ran to the end: the restart finished and the bootstrap that follows it left
    // the store unreachable.
    EXPECT_TRUE(QTest::qWaitFor([&] { return auth.state().kind == Kind::relayUnreachable && ended; }, 30000));
}

TEST(ProviderDelete, ARefusedDeleteShowsTheErrorKeepsTheResultAndDoesNotApply)
{
    MemoryKeychain keychain;
    AuthStore::Options authOptions;
    authOptions.bootstrapOnCreation = false;
    AuthStore auth(authOptions);
    ProviderConfigurationStore store;
    // The lane is saved with a credential, so deleting it also has to delete that credential from
    // the keyring.
    store.save(wellFormedLane(), QStringLiteral("sk"));
    int restarts = 0;
    ProviderSetupModel::Options options;
    options.restartRelay = [&]() -> QCoro::Task<void> {
        ++restarts;
        co_return;
    };
    ProviderSetupModel model(&auth, &store, options);
    // The keyring refuses everything, with this reason, only while the delete runs; it is reset at
    // once so it cannot affect what comes after.
    keychain.backend->setFailAll(true);
    keychain.backend->setFailureReason(QStringLiteral("access was denied"));
    model.deleteProfile(wellFormedLane());
    keychain.backend->setFailAll(false);
    // The model shows the store's refusal text for a delete, built from the keyring's own reason.
    EXPECT_EQ(model.message(),
              ProviderConfigurationStore::keyringRefusal(QStringLiteral("delete"), QStringLiteral("access was denied")));
    EXPECT_TRUE(model.message().value_or(QString()).contains(QStringLiteral(": access was denied.")));
    EXPECT_FALSE(model.isApplying());
    // The lane is still there and no restart was attempted.
    EXPECT_EQ(store.profiles().size(), 1);
    EXPECT_EQ(restarts, 0);
}

namespace {

// A probe's result is about the lane as it was tested: editing the lane (its endpoint, say)
// forgets it; saving it unchanged, or another lane's change, keeps it.
TEST(ProviderProbe, AResultIsForgottenOnceItsLaneChanges)
{
    MemoryKeychain keychain;
    AuthStore::Options authOptions;
    authOptions.bootstrapOnCreation = false;
    AuthStore auth(authOptions);
    ProviderConfigurationStore store;
    ProviderProfile lane = wellFormedLane();
    store.save(lane, QStringLiteral("sk"));
    store.save(wellFormedLane(QStringLiteral("acme/model-b")), QStringLiteral("sk"));
    ProviderSetupModel::Options options;
    options.restartRelay = []() -> QCoro::Task<void> { co_return; };
    ProviderSetupModel model(&auth, &store, options);

    model.test(lane);   // not signed in: the result is that failure
    // The failed result is recorded under the lane's id like any other result.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.probingModel(); }, 10000));
    ASSERT_TRUE(model.probeMessages().contains(lane.id));

    // Saving the lane again unchanged, or changing a different lane's endpoint, leaves this lane's
    // result in place.
    store.save(lane, std::nullopt);
    EXPECT_TRUE(model.probeMessages().contains(lane.id));
    ProviderProfile other = wellFormedLane(QStringLiteral("acme/model-b"));
    other.endpoint = QStringLiteral("https://b.example.com/v1");
    store.save(other, std::nullopt);
    EXPECT_TRUE(model.probeMessages().contains(lane.id));

    // Changing this lane's endpoint drops its result and emits changed, so views redraw.
    lane.endpoint = QStringLiteral("https://elsewhere.example.com/v1");
    QSignalSpy changed(&model, &ProviderSetupModel::changed);
    store.save(lane, std::nullopt);
    EXPECT_FALSE(model.probeMessages().contains(lane.id));
    EXPECT_FALSE(changed.isEmpty());
}

// What the user reads when the keyring does not take or give up a credential: the keyring's own
// reason, or that there is no keyring at all; none names macOS or guesses a reason.
struct KeyringCase {
    // Used as the case's test name and by PrintTo.
    const char *name;
    // Whether the fake keyring says that a keyring exists.
    bool available;
    // The action passed to keyringRefusal, "store" or "delete".
    const char *action;
    // The keyring's reason; an empty one must produce the no-reason wording.
    const char *reason;
    // Substrings that the text has to contain.
    QStringList says;
    /// Why the store says there is none (such as no session bus to reach one on).
    const char *unreachable = "";
    // Substrings that the text must not contain.
    QStringList never = {};
};
// Lets the test framework print a failing case by its name.
void PrintTo(const KeyringCase &c, std::ostream *os) { *os << c.name; }

class KeyringTexts : public testing::TestWithParam<KeyringCase> {};

TEST_P(KeyringTexts, SayWhatHappenedAndWhatToDo)
{
    MemoryKeychain keychain;
    keychain.backend->setAvailable(GetParam().available);
    // The unreachable reason goes to the fake keyring, which is where keyringRefusal looks for it.
    keychain.backend->setUnavailableReason(QString::fromUtf8(GetParam().unreachable));
    const QString text = ProviderConfigurationStore::keyringRefusal(QString::fromLatin1(GetParam().action),
                                                                    QString::fromUtf8(GetParam().reason));
    for (const QString &part : GetParam().says)
        EXPECT_TRUE(text.contains(part)) << text.toStdString() << " lacks " << part.toStdString();
    for (const QString &part : GetParam().never)
        EXPECT_FALSE(text.contains(part)) << text.toStdString() << " says " << part.toStdString();
    // Whatever the case, the text never claims that an unlock was cancelled.
    EXPECT_FALSE(text.contains(QStringLiteral("unlock was cancelled"))) << text.toStdString();
    for (const char *macOS : {"macOS", "Keychain", "Mac", "app bundle"})
        EXPECT_FALSE(text.contains(QLatin1String(macOS))) << text.toStdString();
}

// Each case's name becomes its test name; in the no_bus case the reason the keyring cannot be
// reached replaces the advice to install one.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyringTexts,
    testing::Values(KeyringCase{"store_refused", true, "store", "No such secret collection at path: /",
                                {"refused to store the provider credential: No such secret collection at path: /.",
                                 "Nothing was changed"}},
                    KeyringCase{"delete_locked", true, "delete", "it is locked, and its unlock prompt was dismissed",
                                {"refused to delete the provider credential: it is locked, and its unlock prompt was "
                                 "dismissed."}},
                    KeyringCase{"no_reason", true, "store", "", {"refused to store", "gave no reason"}},
                    KeyringCase{"none_store", false, "store", "", {"No desktop keyring", "gnome-keyring", "KWallet"}},
                    KeyringCase{"none_delete", false, "delete", "", {"No desktop keyring", "gnome-keyring", "KWallet"}},
                    // A keyring may be installed and still out of reach: no advice to install one.
                    KeyringCase{"no_bus", false, "store", "",
                                {"cannot be reached: there is no D-Bus session bus to reach it on.",
                                 "desktop session", "Nothing was changed"},
                                "there is no D-Bus session bus to reach it on",
                                {"No desktop keyring is running", "Install", "gnome-keyring package"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A session bus with no keyring service on it: a keyring that is installed is said to be not
// running on this bus, not to need installing; only when none is installed is installing advised.
TEST(KeyringTexts, ABusWithoutAKeyringSaysItIsNotRunningWhenOneIsInstalled)
{
    MemoryKeychain keychain;
    keychain.backend->setAvailable(false);
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    // PATH is saved and then cut down to one empty temporary folder, so the first text is written
    // when no keyring daemon can be found.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin.path()));
    const QString none = ProviderConfigurationStore::keyringRefusal(QStringLiteral("store"), QString());
    QFile daemon(bin.filePath(QStringLiteral("gnome-keyring-daemon")));
    ASSERT_TRUE(daemon.open(QIODevice::WriteOnly));
    daemon.write("#!/bin/sh\n");
    daemon.close();
    // With an executable gnome-keyring-daemon script in that folder, the second text is written as
    // if a keyring is installed but not running.
    ASSERT_TRUE(daemon.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString installed = ProviderConfigurationStore::keyringRefusal(QStringLiteral("store"), QString());
    // The old PATH is restored before any checks run.
    qputenv("PATH", path);

    for (const QString &text : {none, installed}) {
        EXPECT_TRUE(text.contains(QStringLiteral("No desktop keyring is running on this session's bus"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("Nothing was changed"))) << text.toStdString();
    }
    EXPECT_TRUE(none.contains(QStringLiteral("Install"))) << none.toStdString();
    EXPECT_TRUE(none.contains(QStringLiteral("gnome-keyring package"))) << none.toStdString();
    EXPECT_TRUE(installed.contains(QStringLiteral("gnome-keyring-daemon is installed but not running in this session")))
        << installed.toStdString();
    EXPECT_FALSE(installed.contains(QStringLiteral("Install"))) << installed.toStdString();
    EXPECT_FALSE(installed.contains(QStringLiteral("package"))) << installed.toStdString();
}

// Saving a credential with no keyring at all says that one is needed and how to get one.
TEST(KeyringTexts, SavingWithoutAKeyringSaysAKeyringIsNeeded)
{
    MemoryKeychain keychain;
    keychain.backend->setAvailable(false);
    ProviderConfigurationStore store;
    // A save with no keyring has to throw ProviderValidationError, not return.
    try {
        store.save(wellFormedLane(), QStringLiteral("sk"));
        FAIL() << "nothing can be stored without a keyring";
    } catch (const ProviderValidationError &error) {
        // The thrown message is the same text as the store refusal with no reason.
        EXPECT_EQ(QString::fromStdString(error.what()),
                  ProviderConfigurationStore::keyringRefusal(QStringLiteral("store"), QString()));
        EXPECT_TRUE(QString::fromStdString(error.what()).contains(QStringLiteral("gnome-keyring")));
    }
    // A refused save leaves no lane behind.
    EXPECT_TRUE(store.profiles().isEmpty());
}

} // namespace
