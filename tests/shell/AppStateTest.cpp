// The shell's state: preferences at start, connecting and dropping queue clients, navigation,
// and the road of a verdict to its toast.

#include "FakeQueueClient.h"

#include <thread>

#include "relay/RelayClient.h"
#include "shell/AppState.h"
#include "shell/MockClient.h"
#include "shell/TeskCloudClient.h"
#include "support/RelayStandIn.h"
#include "support/Patience.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Builds an approval interrupt whose run id, run name and prompt all derive from `id`. raisedAt is
// the current time, so two interrupts made from the same id at different moments need not compare
// equal.
Interrupt interrupt(const QString &id, InterruptKind kind = InterruptKind::approval)
{
    Interrupt i;
    i.id = id;
    i.runId = "run-" + id;
    i.runName = "name-" + id;
    i.kind = kind;
    i.prompt = "Prompt " + id;
    i.options = {"Approve", "Reject"};
    i.raisedAt = QDateTime::currentDateTimeUtc();
    return i;
}

Verdict approve()
{
    return Verdict{VerdictKind::approve, QStringLiteral("Approve"), QStringLiteral("desktop"),
                   QDateTime::currentDateTimeUtc()};
}

/// Each case starts from empty preferences, also when several run in one process.
class AppStateTest : public ::testing::Test {
protected:
    // QSettings is process-wide, so without this clear a value written by one case would leak into
    // the next.
    void SetUp() override { QSettings().clear(); }
};

TEST_F(AppStateTest, AFreshStartTurnsDemoModeOffAndCreatesTheProjectFolder)
{
    // The demo flag is stored, but without the standaloneQueueDefaultV1 marker a start treats it
    // as a first start and overwrites it with false.
    QSettings().setValue("useMock", true); // ignored without the marker
    // A token left in settings is expected to be removed at start; the token lives only in memory.
    QSettings().setValue("token", "stale-secret");
    AppState app;
    QSettings settings;
    EXPECT_FALSE(app.useMock());
    EXPECT_EQ(settings.value("useMock").toBool(), false);
    EXPECT_TRUE(settings.contains("useMock"));
    // The first start writes the marker, so the next start honours the stored demo flag (see the
    // next case).
    EXPECT_EQ(settings.value("standaloneQueueDefaultV1").toBool(), true);
    EXPECT_FALSE(settings.contains("token"));
    EXPECT_EQ(app.token(), "");
    EXPECT_EQ(app.baseURLString(), "http://127.0.0.1:8787/");
    EXPECT_TRUE(app.alwaysOnTop());
    // The default working folder is a fixed folder under home, and the start creates it.
    EXPECT_EQ(app.terminalWorkingDirectory(), QDir::homePath() + "/Orvanta");
    EXPECT_TRUE(QDir(app.terminalWorkingDirectory()).exists());
    EXPECT_EQ(app.client(), nullptr);
    EXPECT_FALSE(app.online());
    EXPECT_EQ(app.screen(), Screen::home);
    EXPECT_EQ(app.snapshot(), Snapshot());
}

TEST_F(AppStateTest, ALaterStartHonoursDemoModeAndConnectsItAtOnce)
{
    QSettings().setValue("standaloneQueueDefaultV1", true);
    QSettings().setValue("useMock", true);
    AppState app;
    EXPECT_TRUE(app.useMock());
    ASSERT_NE(dynamic_cast<MockClient *>(app.client()), nullptr);
    // The mock client is connected by the constructor itself; its first snapshot holds two
    // interrupts and a done count of 12, and it arrives through the event loop, hence the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.snapshot().interrupts.size() == 2; }, testing_support::kPatienceMs));
    EXPECT_TRUE(app.online());
    EXPECT_EQ(app.snapshot().done, 12);
}

TEST_F(AppStateTest, ValuesOfTheWrongTypeFallBackToTheirDefaults)
{
    QSettings().setValue("standaloneQueueDefaultV1", true);
    // Each key is given a value of the wrong type: a string for booleans and a number for the URL.
    // Each one falls back to its default, so demo mode stays off and no client is made.
    QSettings().setValue("useMock", "yes");
    QSettings().setValue("alwaysOnTop", "no");
    QSettings().setValue("baseURL", 42);
    AppState app;
    EXPECT_FALSE(app.useMock());
    EXPECT_TRUE(app.alwaysOnTop());
    EXPECT_EQ(app.client(), nullptr);
}

TEST_F(AppStateTest, StoredValuesAreReadBack)
{
    QSettings().setValue("standaloneQueueDefaultV1", true);
    QSettings().setValue("alwaysOnTop", false);
    QSettings().setValue("baseURL", "https://relay.example.com/x/");
    const QString folder = QDir::homePath() + "/projects/deep/one";
    QSettings().setValue("terminalWorkingDirectory", folder);
    AppState app;
    EXPECT_FALSE(app.alwaysOnTop());
    EXPECT_EQ(app.baseURLString(), "https://relay.example.com/x/");
    EXPECT_EQ(app.terminalWorkingDirectory(), folder);
    // The folder is three levels below home and need not exist; reading it back creates it
    // together with its parents.
    EXPECT_TRUE(QDir(folder).exists()); // with its missing parents
}

TEST_F(AppStateTest, PreferenceWritesAndTheirSideEffects)
{
    FakeClientFactory fakes;
    // The second option is the toast duration; 1400 ms keeps any toast well out of the way of
    // these checks.
    AppState app(AppState::Options{fakes.factory(), 1400ms});
    app.setAlwaysOnTop(false);
    EXPECT_EQ(QSettings().value("alwaysOnTop").toBool(), false);
    app.setBaseURLString("http://10.0.0.1:9000/");
    app.setToken("abc");
    EXPECT_EQ(QSettings().value("baseURL").toString(), "http://10.0.0.1:9000/");
    EXPECT_FALSE(QSettings().contains("token"));
    // Neither a URL change nor a token change reconnects on its own, and the token is never
    // written to settings.
    EXPECT_TRUE(fakes.made.isEmpty()); // neither reconnects

    const QString folder = QDir::homePath() + "/elsewhere/p";
    app.setTerminalWorkingDirectory(folder);
    EXPECT_EQ(QSettings().value("terminalWorkingDirectory").toString(), folder);
    EXPECT_TRUE(QDir(folder).exists());

    // Assigning the same demo value still writes it and reconnects.
    app.setUseMock(false);
    ASSERT_EQ(fakes.made.size(), 1);
    app.setUseMock(false);
    // Every call to setUseMock makes a new client, even with an unchanged value, and the previous
    // client is disconnected exactly once.
    ASSERT_EQ(fakes.made.size(), 2);
    EXPECT_EQ(fakes.made.first()->disconnects, 1);
    // Each connection request records (demo flag, base URL, token); the latest one carries the URL
    // and token set above.
    EXPECT_EQ(fakes.requests.last(), std::make_tuple(false, QUrl("http://10.0.0.1:9000/"), QString("abc")));
    app.setUseMock(true);
    EXPECT_EQ(QSettings().value("useMock").toBool(), true);
    EXPECT_EQ(std::get<0>(fakes.requests.last()), true);
}

TEST_F(AppStateTest, HeldPreferenceWritesLandInOrderWhenReleasedOrWhenTheStateGoes)
{
    enum class Release { byCall, byEnd };
    for (const Release release : {Release::byCall, Release::byEnd}) {
        SCOPED_TRACE(release == Release::byCall ? "released by call" : "released when the state goes");
        QSettings().clear();
        QSettings().setValue("token", "stale-secret");
        FakeClientFactory fakes;
        // The third option holds preference writes. The stale token is still removed at once, but
        // the first start's marker and demo flag are queued rather than written.
        auto app = std::make_unique<AppState>(AppState::Options{fakes.factory(), 1400ms, true});
        // The stored secret goes at once all the same; the first start's writes wait.
        EXPECT_FALSE(QSettings().contains("token"));
        EXPECT_TRUE(app->holdsPreferenceWrites());
        EXPECT_FALSE(QSettings().contains("standaloneQueueDefaultV1"));
        EXPECT_FALSE(QSettings().contains("useMock"));

        app->connectToRelay(RelayClient(QUrl("http://127.0.0.1:9999/"), QStringLiteral("tok-1")));
        app->setAlwaysOnTop(false);
        // Both base URL writes are queued under one key and only the later one lands; the getters
        // already report the queued values.
        app->setBaseURLString("http://127.0.0.1:7777/");   // the later write of a key wins
        EXPECT_EQ(app->baseURLString(), "http://127.0.0.1:7777/");
        EXPECT_FALSE(app->alwaysOnTop());
        EXPECT_FALSE(QSettings().contains("baseURL"));
        EXPECT_FALSE(QSettings().contains("alwaysOnTop"));

        if (release == Release::byCall) {
            app->releasePreferenceWrites();
            EXPECT_FALSE(app->holdsPreferenceWrites());
        } else {
            // Destroying the state flushes the held writes just as an explicit release does.
            app.reset();
        }
        QSettings settings;
        EXPECT_EQ(settings.value("standaloneQueueDefaultV1").toBool(), true);
        EXPECT_TRUE(settings.contains("useMock"));
        EXPECT_EQ(settings.value("useMock").toBool(), false);
        EXPECT_EQ(settings.value("baseURL").toString(), "http://127.0.0.1:7777/");
        EXPECT_EQ(settings.value("alwaysOnTop").toBool(), false);
        // The token passed through connectToRelay stays out of settings even after the flush.
        EXPECT_FALSE(settings.contains("token"));

        if (app) {
            // Released, later writes land at once.
            app->setTerminalWorkingDirectory(QDir::homePath() + "/later");
            EXPECT_EQ(QSettings().value("terminalWorkingDirectory").toString(), QDir::homePath() + "/later");
        }
    }
}

TEST_F(AppStateTest, AnUnparsableBaseURLLeavesNoClientOfflineAndKeepsTheSnapshot)
{
    FakeClientFactory fakes;
    AppState app(AppState::Options{fakes.factory(), 1400ms});
    app.connect();
    ASSERT_EQ(fakes.made.size(), 1);
    // The fake client's callbacks stand in for its stream: first it comes online, then it delivers
    // a snapshot that the state must show.
    fakes.made.last()->onConnectionChange(true);
    const Snapshot shown{4, 1, {interrupt("a")}, std::nullopt, std::nullopt};
    fakes.made.last()->onSnapshot(shown);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.online() && app.snapshot() == shown; }, testing_support::kPatienceMs));

    // An empty URL and one with a space both fail to parse. connect then drops the current client
    // and makes no new one, yet the last snapshot stays shown.
    for (const QString &text : {QString(""), QString("http://exa mple.com/")}) {
        app.setBaseURLString(text);
        app.connect();
        EXPECT_EQ(app.client(), nullptr) << text.toStdString();
        EXPECT_FALSE(app.online());
        EXPECT_EQ(app.snapshot(), shown);
    }
    // One client in total, disconnected once by the first bad URL; the second bad URL finds
    // nothing left to drop.
    EXPECT_EQ(fakes.made.size(), 1);
    EXPECT_EQ(fakes.made.first()->disconnects, 1);
}

TEST_F(AppStateTest, OnlyTheNewestClientReports)
{
    FakeClientFactory fakes;
    AppState app(AppState::Options{fakes.factory(), 1400ms});
    app.connect();
    FakeQueueClient *old = fakes.made.last();
    app.connect();
    FakeQueueClient *current = fakes.made.last();
    current->onConnectionChange(true);
    current->onSnapshot(Snapshot{1, 0, {}, std::nullopt, std::nullopt});
    // The dropped client's stream ends late and says offline, and a late snapshot arrives.
    old->onConnectionChange(false);
    // These reports from the superseded client arrive after the newest client's and would
    // overwrite them if they were applied.
    old->onSnapshot(Snapshot{99, 99, {}, std::nullopt, std::nullopt});
    // Reports are posted to the GUI thread, so they take effect only once posted events run.
    QCoreApplication::sendPostedEvents();   // the clients' reports are handed over to the GUI thread
    EXPECT_TRUE(app.online());
    EXPECT_EQ(app.snapshot().running, 1);

    app.disconnectQueue();
    EXPECT_FALSE(app.online());
    current->onConnectionChange(true);
    QCoreApplication::sendPostedEvents();
    // After disconnectQueue, even the client that used to be current is no longer heard.
    EXPECT_FALSE(app.online());
    EXPECT_EQ(app.client(), nullptr);
}

TEST_F(AppStateTest, SnapshotsArrivingTogetherAreAppliedOnceAsTheNewest)
{
    FakeClientFactory fakes;
    AppState app(AppState::Options{fakes.factory(), 1400ms});
    app.connect();
    int applied = 0;
    QObject::connect(&app, &AppState::snapshotChanged, [&] { ++applied; });
    // A burst from another thread, faster than the GUI thread applies them: nothing piles up.
    FakeQueueClient *client = fakes.made.last();
    // 200 snapshots posted from another thread before the GUI thread runs. They are expected to
    // collapse into one application of the newest (running 200), with snapshotChanged emitted
    // once.
    std::thread burst([client] {
        for (int i = 1; i <= 200; ++i)
            client->onSnapshot(Snapshot{i, 0, {}, std::nullopt, std::nullopt});
    });
    burst.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.snapshot().running == 200; }, testing_support::kPatienceMs));
    EXPECT_EQ(applied, 1);
    // A later one still comes through on its own.
    client->onSnapshot(Snapshot{201, 0, {}, std::nullopt, std::nullopt});
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.snapshot().running == 201; }, testing_support::kPatienceMs));
    EXPECT_EQ(applied, 2);
}

TEST_F(AppStateTest, ReportsAreAppliedOnTheEventLoopNotInsideTheCallback)
{
    FakeClientFactory fakes;
    AppState app(AppState::Options{fakes.factory(), 1400ms});
    app.connect();
    fakes.made.last()->onConnectionChange(true);
    // Still offline right after the callback: the report is queued, not applied inside it.
    EXPECT_FALSE(app.online());
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.online(); }, testing_support::kPatienceMs));
}

TEST_F(AppStateTest, SignInAdoptsTheRelayAndConnectsUnlessInDemoMode)
{
    FakeClientFactory fakes;
    AppState app(AppState::Options{fakes.factory(), 1400ms});
    const RelayClient relay(QUrl("http://127.0.0.1:9999/"), QStringLiteral("tok-1"));
    // Sign-in adopts the relay's URL, which is also persisted, and its token, which stays in
    // memory only, then makes a non-demo connection.
    app.connectToRelay(relay);
    EXPECT_EQ(app.baseURLString(), "http://127.0.0.1:9999/");
    EXPECT_EQ(QSettings().value("baseURL").toString(), "http://127.0.0.1:9999/");
    EXPECT_EQ(app.token(), "tok-1");
    ASSERT_EQ(fakes.requests.size(), 1);
    EXPECT_EQ(fakes.requests.last(), std::make_tuple(false, QUrl("http://127.0.0.1:9999/"), QString("tok-1")));

    app.setUseMock(true);
    ASSERT_EQ(fakes.requests.size(), 2);
    const RelayClient other(QUrl("http://127.0.0.1:7777/"), std::nullopt);
    // In demo mode a sign-in still adopts the URL and the token, an absent token reading as empty,
    // but it makes no connection request and keeps the demo client.
    app.connectToRelay(other);
    EXPECT_EQ(fakes.requests.size(), 2); // the demo client stays
    EXPECT_EQ(app.client(), fakes.made.last());
    EXPECT_EQ(app.baseURLString(), "http://127.0.0.1:7777/");
    EXPECT_EQ(app.token(), "");

    // Sign-out drops the demo client; signing in again does not bring it back.
    app.disconnectQueue();
    app.connectToRelay(relay);
    // After a disconnect in demo mode, a sign-in neither restores the demo client nor connects to
    // the relay.
    EXPECT_EQ(app.client(), nullptr);
    EXPECT_EQ(fakes.requests.size(), 2);
}

TEST_F(AppStateTest, BackStepsItemQueueHomeAndKeepsTheSelection)
{
    AppState app;
    // Back on home stays on home.
    app.back();
    EXPECT_EQ(app.screen(), Screen::home);
    app.setSelectedInterruptId(QStringLiteral("x"));
    app.setScreen(Screen::item);
    app.back();
    EXPECT_EQ(app.screen(), Screen::queue);
    EXPECT_EQ(app.selectedInterruptId(), QString("x"));
    app.back();
    EXPECT_EQ(app.screen(), Screen::home);
}

TEST_F(AppStateTest, SelectedInterruptFollowsTheSnapshot)
{
    AppState app;
    app.setSnapshot(Snapshot{0, 0, {interrupt("a"), interrupt("b")}, std::nullopt, std::nullopt});
    // Nothing is selected yet, so there is no selected interrupt even though the snapshot has two.
    EXPECT_FALSE(app.selectedInterrupt());
    app.setSelectedInterruptId(QStringLiteral("b"));
    ASSERT_TRUE(app.selectedInterrupt());
    EXPECT_EQ(app.selectedInterrupt()->runName, "name-b");
    app.setSnapshot(Snapshot{0, 0, {interrupt("a")}, std::nullopt, std::nullopt});
    // The selection is looked up in the current snapshot each time; once "b" leaves the snapshot
    // the lookup fails, though the id itself is kept (see the next case).
    EXPECT_FALSE(app.selectedInterrupt());
}

// An item screen whose interrupt was answered elsewhere stays until the user goes back (a new
// interrupt does not take the screen from under them); a sign-out, a sign-in, a bootstrap and a
// relay URL edit (each a disconnect, then a connect) leave the screen and the selection as they are.
TEST_F(AppStateTest, AnItemAnsweredElsewhereStaysThroughANewInterruptASignOutAndASignIn)
{
    FakeClientFactory fakes;
    AppState app(AppState::Options{fakes.factory(), 1400ms});
    // Stages the item screen for "b", then removes "b" from the snapshot as if it had been
    // answered elsewhere. The screen must stay, with no selected interrupt left to show.
    const auto onAnsweredItem = [&] {
        app.setSnapshot(Snapshot{0, 0, {interrupt("a"), interrupt("b")}, std::nullopt, std::nullopt});
        app.setSelectedInterruptId(QStringLiteral("b"));
        app.setScreen(Screen::item);
        app.setSnapshot(Snapshot{0, 0, {interrupt("a")}, std::nullopt, std::nullopt});
        ASSERT_EQ(app.screen(), Screen::item);
        ASSERT_FALSE(app.selectedInterrupt());
    };

    ASSERT_NO_FATAL_FAILURE(onAnsweredItem());
    app.setSnapshot(Snapshot{0, 0, {interrupt("a")}, std::nullopt, std::nullopt});   // nothing new
    EXPECT_EQ(app.screen(), Screen::item);
    app.setSnapshot(Snapshot{0, 0, {interrupt("a"), interrupt("c")}, std::nullopt, std::nullopt});
    // A new interrupt "c" appearing does not pull the user off the stale item screen, and the
    // selection stays "b".
    EXPECT_EQ(app.screen(), Screen::item);
    EXPECT_EQ(app.selectedInterruptId(), QString("b"));
    EXPECT_FALSE(app.selectedInterrupt());
    app.back();
    EXPECT_EQ(app.screen(), Screen::queue);

    ASSERT_NO_FATAL_FAILURE(onAnsweredItem());
    app.disconnectQueue();
    EXPECT_EQ(app.screen(), Screen::item);
    EXPECT_EQ(app.selectedInterruptId(), QString("b"));
    EXPECT_EQ(app.snapshot().interrupts.size(), 1);
    app.connectToRelay(RelayClient(QUrl("http://127.0.0.1:9999/"), QStringLiteral("tok")));
    EXPECT_EQ(app.screen(), Screen::item);
    EXPECT_EQ(app.selectedInterruptId(), QString("b"));
    // Another relay (a URL edit) and another sign-in alike.
    app.disconnectQueue();
    app.connectToRelay(RelayClient(QUrl("http://127.0.0.1:9998/"), QStringLiteral("other")));
    EXPECT_EQ(app.screen(), Screen::item);
    EXPECT_EQ(app.selectedInterruptId(), QString("b"));
    app.back();
    EXPECT_EQ(app.screen(), Screen::queue);
    app.disconnectQueue();
    // Disconnecting while on the queue screen also leaves the screen as it is.
    EXPECT_EQ(app.screen(), Screen::queue);

    // A new interrupt while the selected one is still there changes nothing.
    app.setSnapshot(Snapshot{0, 0, {interrupt("a")}, std::nullopt, std::nullopt});
    app.setSelectedInterruptId(QStringLiteral("a"));
    app.setScreen(Screen::item);
    app.setSnapshot(Snapshot{0, 0, {interrupt("a"), interrupt("d")}, std::nullopt, std::nullopt});
    EXPECT_EQ(app.screen(), Screen::item);
    EXPECT_EQ(app.selectedInterruptId(), QString("a"));
}

TEST_F(AppStateTest, AChangeToldByRowsActsAsTheWholeSnapshotItMakes)
{
    // On the item screen with "b" selected, before: a, b, c. Each change, told as rows, lands on
    // the same snapshot, screen and selection as the snapshot it makes, told whole.
    struct Case {
        const char *name;
        // `from` is the row where the change starts, `removed` how many rows it drops there, and
        // `inserted` the ids of the interrupts put in their place.
        qsizetype from, removed;
        QStringList inserted;
    };
    const QList<Case> cases{
        {"selected_answered", 1, 1, {}},
        {"selected_answered_and_one_new", 1, 1, {"d"}},
        {"one_new_selected_stays", 3, 0, {"d"}},
        {"selected_changed_in_place", 1, 1, {"b"}},
        {"another_answered", 0, 1, {}},
        {"all_answered", 0, 3, {}},
        {"all_replaced", 0, 3, {"x", "y"}},
    };
    FakeClientFactory fakes;
    // One snapshot for both: an interrupt carries the time it was made.
    const Snapshot before{0, 0, {interrupt("a"), interrupt("b"), interrupt("c")}, std::nullopt, std::nullopt};
    for (const Case &c : cases) {
        AppState byRows(AppState::Options{fakes.factory(), 1400ms});
        AppState whole(AppState::Options{fakes.factory(), 1400ms});
        for (AppState *app : {&byRows, &whole}) {
            app->setSnapshot(before);
            app->setSelectedInterruptId(QStringLiteral("b"));
            app->setScreen(Screen::item);
        }
        QueueUpdate change;
        change.whole = false;
        // Only the counts come from this snapshot; its empty interrupt list is replaced by the
        // rows, so running must come out as 1 for both states.
        change.snapshot = Snapshot{1, 2, {}, std::nullopt, std::nullopt};
        change.from = c.from;
        change.removed = c.removed;
        for (const QString &id : c.inserted)
            change.inserted.append(interrupt(id));
        Snapshot made = whole.snapshot();
        // Applied through a copy so that the untouched `change` still goes to byRows. For example,
        // "selected_answered" (from 1, removed 1) turns a, b, c into a, c.
        QueueUpdate(change).applyTo(made);
        whole.setSnapshot(made);
        byRows.applyUpdate(change);
        EXPECT_EQ(byRows.snapshot(), whole.snapshot()) << c.name;
        EXPECT_EQ(byRows.snapshot().running, 1) << c.name;
        EXPECT_EQ(byRows.screen(), whole.screen()) << c.name;
        EXPECT_EQ(byRows.selectedInterruptId(), whole.selectedInterruptId()) << c.name;
        // No change to the queue moves the user off the item screen.
        EXPECT_EQ(byRows.screen(), Screen::item) << c.name;
        EXPECT_EQ(byRows.selectedInterruptId(), QString("b")) << c.name;
    }
}

// One submission outcome: the fake client's answer, whether the queue still holds an interrupt,
// and the toast text, screen and selection expected after it.
struct SubmitCase {
    const char *name;
    FakeQueueClient::Outcome outcome;
    bool interruptsLeft;
    QString toast;
    Screen screen;
    bool selectionKept;
};

void PrintTo(const SubmitCase &c, std::ostream *os)
{
    *os << c.name;
}

class Submission : public ::testing::TestWithParam<SubmitCase> {
protected:
    void SetUp() override { QSettings().clear(); }
};

TEST_P(Submission, ShowsTheOutcomeThenClearsTheToast)
{
    const SubmitCase &c = GetParam();
    FakeClientFactory fakes;
    // A 300 ms toast, so the test can also wait for it to clear and check that it stayed up that
    // long.
    AppState app(AppState::Options{fakes.factory(), 300ms});
    app.connect();
    FakeQueueClient *client = fakes.made.last();
    client->outcome = c.outcome;
    app.setSnapshot(Snapshot{0, 0, c.interruptsLeft ? QList<Interrupt>{interrupt("a")} : QList<Interrupt>{},
                             std::nullopt, std::nullopt});
    // The id is not in the snapshot, yet the verdict is still sent for it: the submission goes by
    // the selected id alone.
    app.setSelectedInterruptId(QStringLiteral("gone-already")); // answered by id even when not listed
    app.setScreen(Screen::item);

    QSignalSpy sending(&app, &AppState::sendingChanged);
    QElapsedTimer sinceSubmit;
    sinceSubmit.start();
    app.submit(approve());
    EXPECT_TRUE(app.sending());
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.sentToast().has_value(); }, testing_support::kPatienceMs));
    EXPECT_EQ(*app.sentToast(), c.toast);
    EXPECT_EQ(app.screen(), c.screen);
    EXPECT_EQ(app.selectedInterruptId().has_value(), c.selectionKept);
    EXPECT_FALSE(app.sending());
    // sending goes true on submit and false on the outcome, which is two changes.
    EXPECT_EQ(sending.size(), 2);
    ASSERT_EQ(client->submitted.size(), 1);
    EXPECT_EQ(client->submitted.first().first, "gone-already");
    EXPECT_EQ(client->submitted.first().second.reply, QString("Approve"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.sentToast().has_value(); }, testing_support::kPatienceMs));
    EXPECT_GE(sinceSubmit.elapsed(), 300) << "the toast stays up for its whole time";
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Submission,
    ::testing::Values(
        SubmitCase{"sent_with_interrupts_left", FakeQueueClient::Outcome::sent, true, "SENT", Screen::queue, false},
        SubmitCase{"sent_with_empty_queue", FakeQueueClient::Outcome::sent, false, "SENT", Screen::home, false},
        SubmitCase{"already_resolved", FakeQueueClient::Outcome::alreadyResolved, false, "ALREADY RESOLVED ELSEWHERE",
                   Screen::queue, false},
        SubmitCase{"failed", FakeQueueClient::Outcome::serverError, true, "NOT SENT \u2014 TRY AGAIN", Screen::item,
                   true}),
    [](const ::testing::TestParamInfo<SubmitCase> &info) { return std::string(info.param.name); });

TEST_F(AppStateTest, SubmitWithoutASelectionDoesNothing)
{
    FakeClientFactory fakes;
    AppState app(AppState::Options{fakes.factory(), 300ms});
    app.connect();
    app.submit(approve());
    // Runs any posted work, so a queued send would have reached the fake client before the checks.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(fakes.made.last()->submitted.isEmpty());
    EXPECT_FALSE(app.sentToast());
    EXPECT_FALSE(app.sending());
}

TEST_F(AppStateTest, SubmitWithoutAClientFailsWithoutSending)
{
    // A default factory makes no client, so the submission fails with the failure toast and the
    // item screen and selection stay.
    AppState app(AppState::Options{{}, 300ms});
    app.setSelectedInterruptId(QStringLiteral("a"));
    app.setScreen(Screen::item);
    app.submit(approve());
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.sentToast().has_value(); }, testing_support::kPatienceMs));
    EXPECT_EQ(*app.sentToast(), QStringLiteral("NOT SENT \u2014 TRY AGAIN"));
    EXPECT_EQ(app.screen(), Screen::item);
    EXPECT_EQ(app.selectedInterruptId(), QString("a"));
}

TEST_F(AppStateTest, TheFirstToastTimerMayClearALaterToast)
{
    // Each answer's toast lasts its own time from its own outcome, and neither cancels the other:
    // the first answer's timer takes down the second answer's toast early, the second's own timer
    // then clears an empty toast once more. The second outcome has to arrive while the first toast
    // still shows; when a busy machine holds the test up past the first toast's time, the first
    // toast is already gone and the case is staged again with longer toasts.
    const std::chrono::milliseconds durations[] = {400ms, 2'000ms, 10'000ms};
    // Each pass tries a longer toast. A pass whose second outcome arrived only after the first
    // toast had cleared is skipped, except the last, whose result is checked either way.
    for (const std::chrono::milliseconds toastDuration : durations) {
        SCOPED_TRACE(testing::Message() << "toasts of " << toastDuration.count() << " ms");
        FakeClientFactory fakes;
        AppState app(AppState::Options{fakes.factory(), toastDuration});
        app.connect();
        fakes.made.last()->outcome = FakeQueueClient::Outcome::serverError;
        app.setSelectedInterruptId(QStringLiteral("a"));
        QList<std::optional<QString>> shown;
        // Records every toast change in order: set, replaced, cleared by the first timer, then
        // cleared again by the second.
        QObject::connect(&app, &AppState::sentToastChanged, &app, [&] { shown.append(app.sentToast()); });

        app.submit(approve());
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown.size() == 1; }, testing_support::kPatienceMs));
        fakes.made.last()->outcome = FakeQueueClient::Outcome::alreadyResolved;
        app.submit(approve());   // answered while the first toast shows
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown.size() == 2; }, testing_support::kPatienceMs));
        // A missing value at index 1 means the first timer cleared the toast before the second
        // outcome replaced it.
        if (!shown.at(1).has_value() && toastDuration != durations[std::size(durations) - 1])
            continue;   // the first toast ended before the second outcome came
        EXPECT_EQ(app.sentToast(), QStringLiteral("ALREADY RESOLVED ELSEWHERE")) << "the later outcome shows";
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown.size() == 4; }, testing_support::kPatienceMs));

        const QList<std::optional<QString>> expected{QStringLiteral("NOT SENT \u2014 TRY AGAIN"),
                                                     QStringLiteral("ALREADY RESOLVED ELSEWHERE"), std::nullopt,
                                                     std::nullopt};
        EXPECT_EQ(shown, expected);
        EXPECT_EQ(fakes.made.last()->submitted.size(), 2);
        return;
    }
}

struct AbandonCase {
    const char *name;
    std::chrono::milliseconds answerAfter;
    // answerAfter 0 ms with the toast showing tests a delivery waiting on its toast; 1 h with no
    // toast tests a verdict that never gets answered.
    bool toastShowing; // else the verdict is still on its way
};

void PrintTo(const AbandonCase &c, std::ostream *os)
{
    *os << c.name;
}

class AbandonedDelivery : public ::testing::TestWithParam<AbandonCase> {
protected:
    void SetUp() override { QSettings().clear(); }
};

TEST_P(AbandonedDelivery, AStateDestroyedMidwayEndsTheDeliveryAndLetsGoOfItsClient)
{
    // A delivery still waiting when its state goes must end with it, not stay suspended for good
    // holding its client and its verdict: the interrupt id it was given is a witness of its frame.
    const AbandonCase &c = GetParam();
    FakeClientFactory fakes;
    const QString id = QString::number(424242);
    QPointer<FakeQueueClient> client;
    {
        // A one-hour toast duration, so a delivery that has reached its toast is still waiting on
        // it when the state is destroyed.
        AppState app(AppState::Options{fakes.factory(), 1h});
        app.connect();
        client = fakes.made.last();
        client->answerAfter = c.answerAfter;
        app.setSelectedInterruptId(id);
        app.setScreen(Screen::item);
        app.submit(approve());
        if (c.toastShowing)
            ASSERT_TRUE(QTest::qWaitFor([&] { return app.sentToast().has_value(); }, testing_support::kPatienceMs));
        else
            ASSERT_TRUE(app.sending());
        // Drops the state's own copy of the id, so afterwards only a suspended delivery could
        // still share it.
        app.setSelectedInterruptId(std::nullopt);
    }
    // Runs the deleteLater of the client that went with the state, so the QPointer can turn null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(client.isNull()) << "the client went with the state";
    // QString shares its data between copies; the original is detached only when no copy of the id
    // survives anywhere.
    EXPECT_TRUE(id.isDetached()) << "no suspended delivery still holds the verdict's interrupt id";
}

INSTANTIATE_TEST_SUITE_P(
    Midway, AbandonedDelivery,
    ::testing::Values(AbandonCase{"verdict_on_its_way", 1h, false}, AbandonCase{"toast_showing", 0ms, true}),
    [](const ::testing::TestParamInfo<AbandonCase> &info) { return std::string(info.param.name); });

// --- against the stand-in relay --------------------------------------------------------------

TEST_F(AppStateTest, RelayStreamsTheRelayQueueAndSendsAVerdict)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    const QString token = relay.localToken();
    const QJsonObject raise{{"run_id", "r-1"}, {"run_name", "deploy-bot"}, {"kind", "question"},
                            {"prompt", "Which region?"}, {"options", QJsonArray{"eu", "us"}}};
    const auto [status, body] =
        relay.request("POST", "v1/interrupts", QJsonDocument(raise).toJson(QJsonDocument::Compact), token);
    ASSERT_EQ(status, 201);
    const QString id = QJsonDocument::fromJson(body).object().value("id").toString();

    AppState app;
    app.connectToRelay(RelayClient(relay.baseUrl(), token));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.online() && app.snapshot().interrupts.size() == 1; }, 10'000));
    app.setSelectedInterruptId(id);
    app.setScreen(Screen::item);
    app.submit(Verdict{VerdictKind::reply, QStringLiteral("eu"), QStringLiteral("desktop"), QDateTime::currentDateTimeUtc()});
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.sentToast() == QString("SENT"); }, 10'000));
    // The sent reply resolves the interrupt on the relay, whose streamed queue then empties and
    // counts one done; the state clears the selection of the answered item.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.snapshot().interrupts.isEmpty(); }, 10'000));
    EXPECT_EQ(app.snapshot().done, 1);
    EXPECT_FALSE(app.selectedInterruptId());
    app.disconnectQueue();
}

} // namespace
