// The Improve automation settings store against a scripted relay: loading, changing with only the
// keys asked for, a failed change that keeps its error and reloads, no client, and a reset that
// leaves calls still under way unheard.

#include "improve/ImproveSettingsStore.h"

#include "support/ScriptedHttpServer.h"
#include "support/Patience.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Builds the relay's compact JSON reply; open_suggestions is always 2, a field the store never
// sends, so tests can see it come back from the relay.
QByteArray answer(bool automatic, int cadence)
{
    return QJsonDocument(QJsonObject{{"automatic", automatic}, {"cadence_hours", cadence}, {"open_suggestions", 2}})
        .toJson(QJsonDocument::Compact);
}

/// A relay that keeps the settings it is sent; POSTs fail with `failStatus` when it is set.
struct Relay {
    ScriptedHttpServer server;
    // The relay's current settings, starting off and at 24 hours; each successful POST overwrites
    // only the keys its body carries.
    bool automatic = false;
    int cadence = 24;
    // Zero lets POSTs succeed; any other value is sent back as the HTTP status with an error
    // message body.
    int failStatus = 0;
    // Declared after server, so server.baseUrl() already exists when this is built; tests hand
    // this shared pointer to the store through a lambda.
    RelayClientPtr client = std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("tok"));

    Relay()
    {
        // Every request is answered with the current settings, and a POST first merges its body
        // into them, so a GET after a change reads the changed values.
        server.setHandler([this](const RecordedRequest &request) {
            ScriptedResponse response;
            if (request.method == "POST") {
                if (failStatus) {
                    response.status = failStatus;
                    response.body = R"({"error":{"message":"improve is paused"}})";
                    return response;
                }
                const QJsonObject body = QJsonDocument::fromJson(request.body).object();
                // toBool(automatic) keeps the old value when the key is absent, so a body with
                // only cadence_hours leaves automatic as it was.
                automatic = body.value("automatic").toBool(automatic);
                cadence = body.value("cadence_hours").toInt(cadence);
            }
            response.body = answer(automatic, cadence);
            return response;
        });
    }

    // Each request as "METHOD target" in arrival order, so a whole call sequence can be compared
    // at once.
    QList<QByteArray> calls() const
    {
        QList<QByteArray> list;
        for (const RecordedRequest &request : server.requests())
            list.append(request.method + ' ' + request.target);
        return list;
    }
};

TEST(ImproveSettingsStore, LoadsTheRelaysSettings)
{
    Relay relay;
    ImproveSettingsStore store([&] { return relay.client; });
    // Before any load the store holds no settings.
    EXPECT_FALSE(store.settings());
    QSignalSpy settled(&store, &ImproveSettingsStore::settled);
    store.load();
    ASSERT_TRUE(settled.wait(testing_support::kPatienceMs));
    ASSERT_TRUE(store.settings());
    EXPECT_FALSE(store.settings()->automatic);
    EXPECT_EQ(store.settings()->cadence_hours, 24);
    EXPECT_EQ(store.settings()->open_suggestions, 2);
    EXPECT_FALSE(store.isBusy());
    EXPECT_FALSE(store.error());
    // One load makes exactly one GET, and it carries the client's token as a bearer header.
    EXPECT_EQ(relay.calls(), QList<QByteArray>({"GET /v1/improve/settings"}));
    EXPECT_EQ(relay.server.requests().first().headers.value("authorization"), "Bearer tok");
}

TEST(ImproveSettingsStore, AFailedLoadLeavesNothingKnownAndSaysNothing)
{
    Relay relay;
    ImproveSettingsStore store([&] { return relay.client; });
    QSignalSpy settled(&store, &ImproveSettingsStore::settled);
    store.load();
    ASSERT_TRUE(settled.wait(testing_support::kPatienceMs));
    ASSERT_TRUE(store.settings());

    // respond() swaps the handler for a fixed 500, so the second load fails; the store then drops
    // the settings it had but leaves error() empty.
    relay.server.respond(500, "{}");
    store.load();
    ASSERT_TRUE(settled.wait(testing_support::kPatienceMs));
    EXPECT_FALSE(store.settings());
    EXPECT_FALSE(store.error());
    EXPECT_FALSE(store.isBusy());
}

// One case per change: the optional arguments for change(), the exact JSON body expected on the
// wire, and the values the store should hold after the relay answers.
struct ChangeCase {
    const char *name;
    std::optional<bool> automatic;
    std::optional<qint64> cadence;
    QJsonObject sent;
    bool automaticAfter;
    qint64 cadenceAfter;
};
void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

class ImproveChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(ImproveChange, SendsOnlyWhatIsAskedAndTakesTheAnswer)
{
    const ChangeCase &c = GetParam();
    Relay relay;
    ImproveSettingsStore store([&] { return relay.client; });
    QSignalSpy settled(&store, &ImproveSettingsStore::settled);
    // Busy is already true when change() returns, before the relay has answered.
    store.change(c.automatic, c.cadence);
    EXPECT_TRUE(store.isBusy());
    ASSERT_TRUE(settled.wait(testing_support::kPatienceMs));
    // A successful change settles once; only a failed change also reloads.
    EXPECT_EQ(settled.size(), 1);
    EXPECT_FALSE(store.isBusy());
    EXPECT_FALSE(store.error());
    ASSERT_EQ(relay.calls(), QList<QByteArray>({"POST /v1/improve/settings"}));
    // Comparing whole objects checks that an absent optional is left out of the body, not sent as
    // null or as its old value.
    EXPECT_EQ(QJsonDocument::fromJson(relay.server.requests().first().body).object(), c.sent);
    ASSERT_TRUE(store.settings());
    EXPECT_EQ(store.settings()->automatic, c.automaticAfter);
    EXPECT_EQ(store.settings()->cadence_hours, c.cadenceAfter);
}

// switch_on sends only automatic, so the cadence stays at the relay's 24; cadence sends only 6
// hours, so automatic stays false.
INSTANTIATE_TEST_SUITE_P(
    Keys, ImproveChange,
    testing::Values(ChangeCase{"switch_on", true, std::nullopt, QJsonObject{{"automatic", true}}, true, 24},
                    ChangeCase{"cadence", std::nullopt, 6, QJsonObject{{"cadence_hours", 6}}, false, 6}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ImproveSettingsStore, AFailedChangeKeepsItsErrorAndReloadsBeforeItEnds)
{
    Relay relay;
    ImproveSettingsStore store([&] { return relay.client; });
    QSignalSpy settled(&store, &ImproveSettingsStore::settled);
    store.load();
    ASSERT_TRUE(settled.wait(testing_support::kPatienceMs));
    settled.clear();

    // 503 makes the POST fail, and the error message in its body is what the store should show
    // through error().
    relay.failStatus = 503;
    bool busyAtReload = false;
    // Connected after the spy, so on the first settled the spy has already counted 1; busyAtReload
    // then records whether the store still reports busy while the reload settles.
    QObject::connect(&store, &ImproveSettingsStore::settled, &store, [&] {
        if (settled.size() == 1)   // the spy, connected first, has counted it already
            busyAtReload = store.isBusy();
    });
    store.change(true, std::nullopt);
    // The reload settles first, then the change itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled.size() >= 2; }, testing_support::kPatienceMs));
    EXPECT_TRUE(busyAtReload);
    EXPECT_FALSE(store.isBusy());
    EXPECT_EQ(store.error(), QString("improve is paused"));
    // The relay sees the earlier load's GET, the failed POST, then the reload's GET, and the
    // settings read back keep automatic off because the relay never took the change.
    EXPECT_EQ(relay.calls(), QList<QByteArray>({"GET /v1/improve/settings", "POST /v1/improve/settings",
                                                "GET /v1/improve/settings"}));
    ASSERT_TRUE(store.settings());
    EXPECT_FALSE(store.settings()->automatic);

    // The next change starts without the old error.
    relay.failStatus = 0;
    store.change(true, std::nullopt);
    EXPECT_FALSE(store.error());
    // The relay now accepts, so the third settle brings automatic on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled.size() >= 3; }, testing_support::kPatienceMs));
    EXPECT_TRUE(store.settings()->automatic);
}

TEST(ImproveSettingsStore, WithoutAClientAChangeSaysNotSignedIn)
{
    // The provider returns an empty pointer, as when no one is signed in; the change still settles
    // twice, ending with the error text and no settings.
    ImproveSettingsStore store([] { return RelayClientPtr(); });
    QSignalSpy settled(&store, &ImproveSettingsStore::settled);
    store.change(true, std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled.size() >= 2; }, testing_support::kPatienceMs));
    EXPECT_EQ(store.error(), QString("not signed in"));
    EXPECT_FALSE(store.settings());
    EXPECT_FALSE(store.isBusy());
}

TEST(ImproveSettingsStore, AResetStartsOverAndLeavesEarlierCallsUnheard)
{
    Relay relay;
    ImproveSettingsStore store([&] { return relay.client; });
    QSignalSpy settled(&store, &ImproveSettingsStore::settled);
    store.load();
    ASSERT_TRUE(settled.wait(testing_support::kPatienceMs));
    relay.failStatus = 503;
    store.change(true, std::nullopt);
    // Three settles: the first load, then the failed change's reload and the change itself,
    // leaving an error for the reset to wipe.
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled.size() >= 3; }, testing_support::kPatienceMs));
    ASSERT_TRUE(store.error());
    settled.clear();

    // A slow answer from before the reset, then a quick one after it.
    int served = 0;
    // The first request gets automatic on after 100 ms and the second gets automatic off after 400
    // ms, so the answer from before the reset arrives first.
    relay.server.setHandler([&](const RecordedRequest &) {
        ScriptedResponse response;
        ++served;
        response.body = answer(served == 1, 24);
        response.delayMs = served == 1 ? 100 : 400;
        return response;
    });
    store.load();
    // Called straight after load(), while its GET is still under way; settings, error and busy all
    // clear at once.
    store.reset();
    EXPECT_FALSE(store.settings());
    EXPECT_FALSE(store.error());
    EXPECT_FALSE(store.isBusy());
    store.load();
    // Waits for the later answer with automatic off; had the earlier answer been taken, settings
    // would have shown automatic on first and settled would count two.
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.settings() && !store.settings()->automatic; }, testing_support::kPatienceMs));
    EXPECT_EQ(settled.size(), 1) << "the answer to the load before the reset was taken";
    // Both GETs reached the relay, so the first was sent and answered but its result was not
    // taken.
    EXPECT_EQ(served, 2);
}

} // namespace
