// The project list store against the stand-in relay, and against a scripted relay where the
// answers must be forced (another root path, late answers).

#include "project/ProjectStore.h"

#include "support/Await.h"
#include "support/ClosedPort.h"
#include "support/RelayStandIn.h"
#include "support/ScriptedHttpServer.h"
#include "support/Patience.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using testing_support::await;

namespace {

// Compact JSON for one project with both timestamps "t". registerFolder sends an empty id and the
// name and root exactly as given.
QByteArray projectJson(const QString &id, const QString &name, const QString &root)
{
    return QJsonDocument(QJsonObject{{"id", id}, {"name", name}, {"root_path", root}, {"created_at", "t"},
                                     {"updated_at", "t"}})
        .toJson(QJsonDocument::Compact);
}

class ProjectStoreRelay : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The relay must be running before the client is made, since the client takes its URL and
        // local token.
        ASSERT_TRUE(relay.start()) << relay.error().toStdString();
        client = std::make_shared<RelayClient>(relay.baseUrl(), relay.localToken());
    }

    ::testing::AssertionResult registerFolder(const QString &name, const QString &root)
    {
        // Posts to the relay directly, not through the store; the path has no leading slash. The
        // AssertionResult lets ASSERT_TRUE print the status and body when a registration fails.
        const auto [status, body] = relay.request("POST", "v1/projects", projectJson({}, name, root), *client->token());
        if (status == 200)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the relay answered " << status << ": " << body.toStdString();
    }

    RelayStandIn relay;
    RelayClientPtr client;
    ProjectStore store;
};

} // namespace

TEST_F(ProjectStoreRelay, LoadListsTheRelaysProjectsAndOnlyThoseWithARootAreSelectable)
{
    ASSERT_TRUE(registerFolder("app", "/src/app"));
    // An empty root registers a project that has no folder.
    ASSERT_TRUE(registerFolder("nameless", ""));
    QSignalSpy loading(&store, &ProjectStore::isLoadingChanged);
    await(store.load(client));
    EXPECT_EQ(store.projects().size(), 2);
    ASSERT_EQ(store.selectable().size(), 1);
    EXPECT_EQ(store.selectable()[0].name, "app");
    EXPECT_FALSE(store.isLoading());
    // isLoadingChanged fires twice for one load: once as it starts and once as it ends.
    EXPECT_EQ(loading.count(), 2);
    EXPECT_FALSE(store.error());
    // An empty path matches nothing, not even the project whose root is empty.
    EXPECT_FALSE(store.projectForPath(""));
}

TEST_F(ProjectStoreRelay, AdoptRegistersTheFolderUnderItsNameAndReloads)
{
    QTemporaryDir folder;
    const QString path = folder.path() + "/my-app";
    // The folder itself is never created; adopt works from the path text alone.
    const std::optional<QString> root = await(store.adopt(path + "/", client));
    ASSERT_TRUE(root);
    // The relay keeps the path exactly as sent; the name leaves the trailing "/" aside.
    EXPECT_EQ(*root, path + "/");
    ASSERT_EQ(store.projects().size(), 1);
    EXPECT_EQ(store.projects()[0].name, "my-app");
    EXPECT_EQ(store.projects()[0].root_path, path + "/");
    // Adopting again updates the same project.
    await(store.adopt(path + "/", client));
    EXPECT_EQ(store.projects().size(), 1);
}

TEST_F(ProjectStoreRelay, AFailedRegistrationKeepsTheListAndRecordsTheError)
{
    ASSERT_TRUE(registerFolder("app", "/src/app"));
    await(store.load(client));
    auto unsigned_ = std::make_shared<RelayClient>(relay.baseUrl(), std::nullopt);
    // A client without a token fails before sending, and the listed project stays.
    EXPECT_FALSE(await(store.adopt("/src/other", unsigned_)));
    EXPECT_EQ(store.error(), QStringLiteral("not signed in"));
    EXPECT_EQ(store.projects().size(), 1);

    // closedLoopbackUrl gives an address where nothing listens, so the load fails at the
    // connection and keeps the earlier list.
    auto down = std::make_shared<RelayClient>(closedLoopbackUrl(), QStringLiteral("t"));
    await(store.load(down));
    EXPECT_TRUE(store.error());
    EXPECT_EQ(store.projects().size(), 1);
    EXPECT_FALSE(store.isLoading());
}

TEST(ProjectStore, PathsMatchAsTextWithCanonicalUnicodeOnly)
{
    ProjectStore store;
    // "café" in composed form matches "cafe" with a combining accent, yet a change of case or a
    // trailing "/" still makes the paths differ.
    EXPECT_TRUE(ProjectStore::samePathText(QString::fromUtf8("/src/caf\u00e9"), QString::fromUtf8("/src/cafe\u0301")));
    EXPECT_FALSE(ProjectStore::samePathText("/src/App", "/src/app"));
    EXPECT_FALSE(ProjectStore::samePathText("/src/app/", "/src/app"));
    // folderName leaves out a trailing "/" before taking the last segment, but the root "/" stays
    // "/".
    EXPECT_EQ(ProjectStore::folderName("/src/my-app/"), "my-app");
    EXPECT_EQ(ProjectStore::folderName("/src/my-app"), "my-app");
    EXPECT_EQ(ProjectStore::folderName("/"), "/");
}

namespace {

// A relay that lists nothing and answers every registration with the root path the test sets,
// after the delay the test sets.
struct ScriptedRelay {
    ScriptedRelay()
    {
        // A GET (the list) always gets "[]" at once. Every other request is taken as a
        // registration, and only those answers are delayed.
        server.setHandler([this](const RecordedRequest &request) {
            ScriptedResponse response;
            if (request.method == "GET") {
                response.body = "[]";
            } else {
                const QString asked = QJsonDocument::fromJson(request.body).object().value("root_path").toString();
                // answerRoot, when set, replaces the root the store sent; otherwise the sent root
                // is echoed.
                response.body = projectJson("p1", "x", answerRoot ? *answerRoot : asked);
                response.delayMs = delayMs;
            }
            return response;
        });
        client = std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("token"));
    }

    ScriptedHttpServer server;
    std::optional<QString> answerRoot;
    int delayMs = 0;
    RelayClientPtr client;
};

} // namespace

TEST(ProjectStoreChosenFolder, TheRelaysRootReplacesTheChoiceOnlyWhenItNamesTheSameFolder)
{
    QTemporaryDir base;
    const QString real = base.path() + "/real";
    const QString other = base.path() + "/other";
    QDir().mkpath(real);
    QDir().mkpath(other);
    ASSERT_TRUE(QFile::link(real, base.path() + "/alias"));

    struct Case {
        const char *name;
        QString chosen;
        QString answered;
        QString expected;
    };
    // The relay's root replaces the choice only when it resolves to the same folder: "/alias"
    // answered with "/real" yields "/real", and "/real/" yields "/real". Another folder, a missing
    // one or an empty root leaves the chosen path.
    const QList<Case> cases{
        {"the same folder spelled through a link", base.path() + "/alias", real, real},
        {"the same folder with a trailing slash", real + "/", real, real},
        {"another folder", real, other, real},
        {"a folder that does not exist", real, base.path() + "/nowhere", real},
        {"an empty root", real, QString(), real},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRelay relay;
        relay.answerRoot = c.answered;
        ProjectStore store;
        // Starting from "/before" shows that the choice was applied. Each case builds a fresh
        // relay and store.
        QString current = QStringLiteral("/before");
        await(store.adoptChosenFolder(c.chosen, relay.client, [&] { return current; },
                                      [&](QString folder) { current = folder; }));
        EXPECT_EQ(current, c.expected);
    }
}

TEST(ProjectStoreChosenFolder, AnAnswerArrivingAfterTheUserChoseAnotherFolderChangesNothing)
{
    QTemporaryDir base;
    ScriptedRelay relay;
    relay.answerRoot = base.path();
    relay.delayMs = 300;
    ProjectStore store;
    QString current;
    const QString chosen = base.path() + "/";
    bool done = false;
    auto run = [&]() -> QCoro::Task<void> {
        co_await store.adoptChosenFolder(chosen, relay.client, [&] { return current; },
                                         [&](QString folder) { current = folder; });
        done = true;
    };
    run();
    // The choice is applied before the coroutine first waits, so current already holds it when
    // run() returns.
    EXPECT_EQ(current, chosen);
    // The user picks a listed project while the relay thinks.
    current = QStringLiteral("/elsewhere");
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
    // The late answer names the chosen folder, but current no longer equals the choice, so the
    // answer is dropped.
    EXPECT_EQ(current, "/elsewhere");
}

TEST(ProjectStoreLoads, OnlyTheNewestLoadsAnswerApplies)
{
    ScriptedHttpServer server;
    int served = 0;
    server.setHandler([&](const RecordedRequest &) {
        ScriptedResponse response;
        // The first load answers late with an old list; the second at once with the new one.
        if (served++ == 0) {
            response.delayMs = 400;
            response.body = "[" + projectJson("old", "old", "/old") + "]";
        } else {
            response.body = "[" + projectJson("new", "new", "/new") + "]";
        }
        return response;
    });
    auto client = std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("token"));
    ProjectStore store;
    int finished = 0;
    auto loadOnce = [&]() -> QCoro::Task<void> {
        co_await store.load(client);
        ++finished;
    };
    loadOnce();
    // Waiting until the first request has been served fixes the order: the first load holds the
    // old list for 400 ms while the second is answered at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return served == 1; }, testing_support::kPatienceMs));
    loadOnce();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished == 2; }, 10000));
    ASSERT_EQ(store.projects().size(), 1);
    EXPECT_EQ(store.projects()[0].id, "new");
    // After both loads have finished, the list is the second one's and nothing is loading.
    EXPECT_FALSE(store.isLoading());
}
