// The project context panel's store: load, guide sync, explicit memories, the pack and deletion,
// against the stand-in relay and against a scripted relay that records what it was sent.

#include "project/ProjectContextStore.h"

#include "support/Await.h"
#include "support/FileTree.h"
#include "support/RelayStandIn.h"
#include "support/ScriptedHttpServer.h"
#include "support/Patience.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using testing_support::await;

namespace {

using testing_support::writeFile;

// Builds one saved item in the relay's wire shape. "updated_at" is always "t", so two items with
// the same id, title, content and source encode the same.
QJsonObject itemJson(const QString &id, const QString &title, const QString &content, const QString &source)
{
    return QJsonObject{{"id", id}, {"title", title}, {"content", content}, {"source", source}, {"updated_at", "t"}};
}

// A relay keeping one project's items in memory. It records every request; a path can be made to
// fail, and answers can be held back.
class FakeContextRelay {
public:
    // The handler captures this, so the relay must not be copied or moved once built. The client
    // is made after the handler and points at the server's own URL with a fixed token.
    FakeContextRelay()
    {
        server.setHandler([this](const RecordedRequest &request) { return answer(request); });
        client = std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("token"));
    }

    // Routes on the exact method and target. Only project p1 exists, so any other project id falls
    // through to the 404 branch. A body that is not a JSON object parses as an empty object, and
    // its missing fields read as empty strings.
    ScriptedResponse answer(const RecordedRequest &request)
    {
        const QString target = QString::fromUtf8(request.target);
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        ScriptedResponse response;
        // failNextSaves drops by one on each save and fails only the save that brings it to zero.
        // Set to 2, the first save drops it to 1 and is stored; the second drops it to 0 and gets
        // a 500 with "disk full". Later saves pass because the count stays at 0.
        if (failNextSaves > 0 && request.method == "POST" && target == "/v1/projects/p1/context") {
            if (--failNextSaves == 0) {
                response.status = 500;
                response.body = R"({"error":{"message":"disk full"}})";
                return response;
            }
        }
        // Every registration answers with id p1 and echoes the name and root_path it was sent, so
        // each store here works on the same project.
        if (request.method == "POST" && target == "/v1/projects") {
            response.body = QJsonDocument(QJsonObject{{"id", "p1"}, {"name", body["name"]}, {"root_path", body["root_path"]},
                                                      {"created_at", "t"}, {"updated_at", "t"}})
                                .toJson();
        } else if (request.method == "GET" && target == "/v1/projects/p1/context") {
            // Each list read takes the next queued delay in order; with none queued it answers at
            // once.
            response.body = QJsonDocument(items).toJson();
            response.delayMs = itemsDelays.isEmpty() ? 0 : itemsDelays.takeFirst();
        } else if (request.method == "POST" && target == "/v1/projects/p1/context") {
            // Saved items get the ids i1, i2, … from nextId. A save always appends and never
            // replaces an item with the same source, so syncing a changed guide leaves its old
            // item in the list as well.
            const QJsonObject item = itemJson(QStringLiteral("i%1").arg(++nextId), body["title"].toString(),
                                              body["content"].toString(), body["source"].toString());
            items.append(item);
            response.body = QJsonDocument(item).toJson();
        } else if (request.method == "POST" && target == "/v1/projects/p1/context/pack") {
            // Each pack request takes the next queued text and delay in order. Once the queue is
            // empty the pack has empty content and a character count of 0. Its item list is always
            // empty.
            const QString content = packContent.isEmpty() ? QString() : packContent.takeFirst();
            response.body = QJsonDocument(QJsonObject{{"items", QJsonArray{}}, {"content", content},
                                                      {"character_count", content.size()}})
                                .toJson();
            response.delayMs = packDelays.isEmpty() ? 0 : packDelays.takeFirst();
        } else if (request.method == "DELETE" && target.startsWith("/v1/projects/p1/context/")) {
            if (failDeletes) {
                response.status = 404;
                response.body = R"({"error":{"message":"unknown context item"}})";
                return response;
            }
            // The id is the last path segment: "/v1/projects/p1/context/a" gives "a".
            const QString id = target.section('/', -1);
            // The i-- after removeAt visits the same index again, which now holds the next item,
            // so no match is skipped. An unknown id removes nothing and is still answered with
            // 204.
            for (qsizetype i = 0; i < items.size(); ++i) {
                if (items[i].toObject()["id"].toString() == id)
                    items.removeAt(i--);
            }
            response.status = 204;
        } else {
            response.status = 404;
            response.body = R"({"error":{"message":"not found"}})";
        }
        return response;
    }

    // Matches the method and target exactly and keeps the order in which the server recorded them.
    // Tests call server.clear() first when only the requests of a later step should count.
    QList<RecordedRequest> requestsTo(const QByteArray &method, const QByteArray &target) const
    {
        QList<RecordedRequest> found;
        for (const RecordedRequest &request : server.requests()) {
            if (request.method == method && request.target == target)
                found.append(request);
        }
        return found;
    }

    ScriptedHttpServer server;
    RelayClientPtr client;
    // The relay's whole store for project p1. Tests seed it before load and read it afterwards to
    // see what was saved.
    QJsonArray items;
    QStringList packContent;
    QList<int> itemsDelays;
    QList<int> packDelays;
    int failNextSaves = 0;   // the save with this number (1 = the next) fails
    bool failDeletes = false;
    int nextId = 0;
};

class ContextPanelStore : public ::testing::Test {
protected:
    // Each test gets a fresh temporary folder as the project root, removed together with the
    // fixture.
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    // The store gets two callables, one returning the relay client and one the root folder. Both
    // capture copies, so they stay valid however the test goes on. Passing nullptr gives a client
    // callable that yields null, which load reports as "not signed in".
    std::unique_ptr<ProjectContextStore> makeStore(RelayClientPtr client)
    {
        const QString root = folder.path();
        return std::make_unique<ProjectContextStore>([client] { return client; }, [root] { return root; });
    }

    void waitIdle(ProjectContextStore &store)
    {
        // Polls for up to 10 s while processing events. An ASSERT inside a void helper only
        // returns from the helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test
        // as well.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !store.isWorking(); }, 10000));
    }

    QTemporaryDir folder;
};

// Returns the title of each recorded save in the order the relay got them, for example
// {"AGENTS.md", "README.md"} for a sync of those two guides.
QStringList savedTitles(const FakeContextRelay &relay)
{
    QStringList titles;
    for (const RecordedRequest &request : relay.requestsTo("POST", "/v1/projects/p1/context"))
        titles << QJsonDocument::fromJson(request.body).object()["title"].toString();
    return titles;
}

} // namespace

TEST_F(ContextPanelStore, LoadRegistersTheFolderListsGuidesItemsAndThePack)
{
    ASSERT_TRUE(writeFile(folder.path() + "/AGENTS.md", "agents text"));
    ASSERT_TRUE(writeFile(folder.path() + "/README.md", "readme text"));
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    auto client = std::make_shared<RelayClient>(relay.baseUrl(), relay.localToken());
    auto store = makeStore(client);
    // The store counts as loading from its construction, before load is awaited.
    EXPECT_TRUE(store->isLoading());
    await(store->load());
    EXPECT_FALSE(store->isLoading());
    ASSERT_TRUE(store->project());
    EXPECT_EQ(store->project()->root_path, folder.path());
    EXPECT_EQ(store->project()->name, QFileInfo(folder.path()).fileName());
    // Both guide files are found on disk. None counts as synced, since the relay holds no item
    // yet.
    EXPECT_EQ(store->localGuides().size(), 2);
    EXPECT_EQ(store->syncedGuideCount(), 0);
    EXPECT_TRUE(store->items().isEmpty());
    // Opening saves nothing; the relay has no item, so the pack is empty.
    ASSERT_TRUE(store->pack());
    EXPECT_EQ(store->pack()->content, "");

    store->syncGuides();
    // syncGuides returns at once and the work goes on in the event loop, so the store is busy
    // right after the call.
    EXPECT_TRUE(store->isWorking());
    ASSERT_NO_FATAL_FAILURE(waitIdle(*store));
    EXPECT_FALSE(store->errorMessage());
    EXPECT_EQ(store->items().size(), 2);
    EXPECT_EQ(store->syncedGuideCount(), 2);
    // AGENTS.md comes first. Its title is the file's path and its source is "file:" followed by
    // the path.
    EXPECT_EQ(store->items()[0].source, "file:AGENTS.md");
    EXPECT_EQ(store->items()[0].title, "AGENTS.md");
}

TEST_F(ContextPanelStore, SyncSendsOnlyTheGuidesThatAreNotSavedWithTheirText)
{
    ASSERT_TRUE(writeFile(folder.path() + "/AGENTS.md", "agents v2"));
    ASSERT_TRUE(writeFile(folder.path() + "/CLAUDE.md", "claude text"));
    ASSERT_TRUE(writeFile(folder.path() + "/README.md", "readme text"));
    FakeContextRelay relay;
    // Saved: CLAUDE.md exactly; AGENTS.md with older text; the README text under another source.
    relay.items = QJsonArray{itemJson("a", "AGENTS.md", "agents v1", "file:AGENTS.md"),
                             itemJson("c", "CLAUDE.md", "claude text", "file:CLAUDE.md"),
                             itemJson("r", "Readme", "readme text", "")};
    auto store = makeStore(relay.client);
    await(store->load());
    // A guide counts as synced only when an item has both its "file:" source and its exact text.
    // The second guide matches both. AGENTS.md matches only the source. The README text matches
    // but sits under source "". So the count is 1.
    EXPECT_EQ(store->syncedGuideCount(), 1);
    // localGuides lists AGENTS.md before the second guide here.
    EXPECT_FALSE(store->isSynced(store->localGuides()[0]));
    EXPECT_TRUE(store->isSynced(store->localGuides()[1]));

    store->syncGuides();
    ASSERT_NO_FATAL_FAILURE(waitIdle(*store));
    EXPECT_EQ(savedTitles(relay), (QStringList{"AGENTS.md", "README.md"}));
    const auto saves = relay.requestsTo("POST", "/v1/projects/p1/context");
    // The second save carries the README's text under its own "file:" source, not the existing
    // item's.
    EXPECT_EQ(QJsonDocument::fromJson(saves[1].body).object(),
              (QJsonObject{{"title", "README.md"}, {"content", "readme text"}, {"source", "file:README.md"}}));
    // After the reload the relay holds AGENTS.md twice, with the old and the new text. Only the
    // new one matches, so all three guides count.
    EXPECT_EQ(store->syncedGuideCount(), 3);

    // Everything saved: a second sync posts nothing and only reloads.
    relay.server.clear();
    store->syncGuides();
    ASSERT_NO_FATAL_FAILURE(waitIdle(*store));
    EXPECT_TRUE(savedTitles(relay).isEmpty());
    EXPECT_EQ(relay.requestsTo("GET", "/v1/projects/p1/context").size(), 1);
    // The single GET and single pack request are the reload that ends every sync, even one that
    // posts nothing.
    EXPECT_EQ(relay.requestsTo("POST", "/v1/projects/p1/context/pack").size(), 1);
}

TEST_F(ContextPanelStore, ASyncStopsAtTheFirstFailureWithoutReloading)
{
    ASSERT_TRUE(writeFile(folder.path() + "/AGENTS.md", "one"));
    ASSERT_TRUE(writeFile(folder.path() + "/CLAUDE.md", "two"));
    ASSERT_TRUE(writeFile(folder.path() + "/README.md", "three"));
    FakeContextRelay relay;
    auto store = makeStore(relay.client);
    await(store->load());
    relay.server.clear();
    // With the count at 2, the first save is stored and the second fails.
    relay.failNextSaves = 2;
    store->syncGuides();
    ASSERT_NO_FATAL_FAILURE(waitIdle(*store));
    EXPECT_EQ(store->errorMessage(), QStringLiteral("disk full"));
    // The first was saved, the second failed, the third was never sent; nothing was reloaded.
    EXPECT_EQ(savedTitles(relay), (QStringList{"AGENTS.md", "CLAUDE.md"}));
    // Only the AGENTS.md save reached the relay's list.
    EXPECT_EQ(relay.items.size(), 1);
    EXPECT_TRUE(relay.requestsTo("GET", "/v1/projects/p1/context").isEmpty());
    // The count keeps its loaded value, because the store did not reload after the failure.
    EXPECT_EQ(store->syncedGuideCount(), 0);
}

TEST_F(ContextPanelStore, ASyncRunsToItsEndAfterThePanelCloses)
{
    ASSERT_TRUE(writeFile(folder.path() + "/AGENTS.md", "one"));
    ASSERT_TRUE(writeFile(folder.path() + "/CLAUDE.md", "two"));
    FakeContextRelay relay;
    auto store = makeStore(relay.client);
    await(store->load());
    store->syncGuides();
    // The store is destroyed right after the sync starts. The saves still run, so the wait is on
    // the relay's list and not on the store.
    store.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.items.size() == 2; }, 10000));
    EXPECT_EQ(savedTitles(relay), (QStringList{"AGENTS.md", "CLAUDE.md"}));
}

TEST_F(ContextPanelStore, AFailedLoadKeepsTheGuidesAndNeedsNoProject)
{
    ASSERT_TRUE(writeFile(folder.path() + "/AGENTS.md", "one"));
    // With no client the load fails before any request, but the folder is still scanned for
    // guides.
    auto store = makeStore(nullptr);
    await(store->load());
    EXPECT_FALSE(store->isLoading());
    EXPECT_EQ(store->errorMessage(), QStringLiteral("not signed in"));
    EXPECT_EQ(store->localGuides().size(), 1);
    EXPECT_FALSE(store->project());
    EXPECT_FALSE(store->canSync());
    EXPECT_FALSE(store->canBuild());
    store->setNoteTitle("t");
    store->setNoteContent("c");
    EXPECT_FALSE(store->canAddNote());
    // Without a project both calls do nothing, and the store never becomes busy.
    store->syncGuides();
    store->buildPack();
    EXPECT_FALSE(store->isWorking());
}

TEST_F(ContextPanelStore, TheMemoryFormNeedsATitleAndATextAndSavesThemTrimmed)
{
    FakeContextRelay relay;
    auto store = makeStore(relay.client);
    await(store->load());
    struct Case {
        const char *title;
        const char *content;
        bool enabled;
    };
    // Each case sets both fields and checks the rule that each must hold something besides
    // whitespace. The last case leaves its text in the fields, and addNote below saves it.
    const QList<Case> cases{
        {"", "", false},
        {"Title", "", false},
        {"", "Text", false},
        {" \n\t", "Text", false},
        {"Title", "  \n  ", false},
        {"T", "x", true},
        {"  Testing convention \n", "\n Use gtest.\n  Keep inner  space. \n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        store->setNoteTitle(QString::fromUtf8(c.title));
        store->setNoteContent(QString::fromUtf8(c.content));
        EXPECT_EQ(store->canAddNote(), c.enabled);
    }
    // Saving trims only outer whitespace: "  Testing convention \n" becomes "Testing convention",
    // and the content keeps its inner newline and double space. A note is sent with source "".
    store->addNote();
    EXPECT_FALSE(store->canAddNote());   // busy
    ASSERT_NO_FATAL_FAILURE(waitIdle(*store));
    const auto saves = relay.requestsTo("POST", "/v1/projects/p1/context");
    ASSERT_EQ(saves.size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(saves[0].body).object(),
              (QJsonObject{{"title", "Testing convention"}, {"content", "Use gtest.\n  Keep inner  space."}, {"source", ""}}));
    // On success both fields are emptied.
    EXPECT_EQ(store->noteTitle(), "");
    EXPECT_EQ(store->noteContent(), "");
    EXPECT_EQ(store->items().size(), 1);
}

TEST_F(ContextPanelStore, AFailedMemoryKeepsTheTypedText)
{
    FakeContextRelay relay;
    auto store = makeStore(relay.client);
    await(store->load());
    // With the count at 1, the very next save fails.
    relay.failNextSaves = 1;
    store->setNoteTitle("Title");
    store->setNoteContent("Text");
    store->addNote();
    ASSERT_NO_FATAL_FAILURE(waitIdle(*store));
    EXPECT_EQ(store->errorMessage(), QStringLiteral("disk full"));
    EXPECT_EQ(store->noteTitle(), "Title");
    EXPECT_EQ(store->noteContent(), "Text");
}

TEST_F(ContextPanelStore, BuildSendsTheQueryAsTypedAndKeepsAnEarlierError)
{
    FakeContextRelay relay;
    auto store = makeStore(relay.client);
    await(store->load());
    relay.server.clear();
    relay.failDeletes = true;
    // Item "x" is not on the relay, and failDeletes answers 404, which leaves an error for the
    // build to carry.
    store->requestDelete(ProjectContextItem{"x", "t", "c", "", "u"});
    store->deletePendingItem();
    ASSERT_NO_FATAL_FAILURE(waitIdle(*store));
    ASSERT_TRUE(store->errorMessage());

    relay.packContent = QStringList{"## Build\nUse cmake."};
    store->setQuery(QString());
    // An empty query is sent as "" rather than left out, together with a character budget of
    // 24000.
    store->buildPack();
    ASSERT_NO_FATAL_FAILURE(waitIdle(*store));
    const auto packs = relay.requestsTo("POST", "/v1/projects/p1/context/pack");
    ASSERT_EQ(packs.size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(packs[0].body).object(), (QJsonObject{{"query", ""}, {"character_budget", 24000}}));
    ASSERT_TRUE(store->pack());
    EXPECT_EQ(store->pack()->content, "## Build\nUse cmake.");
    // A successful build does not clear the error left by the failed delete.
    EXPECT_EQ(store->errorMessage(), QStringLiteral("unknown context item"));
}

TEST_F(ContextPanelStore, DeletionWaitsForConfirmationAndReloads)
{
    FakeContextRelay relay;
    relay.items = QJsonArray{itemJson("a", "A", "a", ""), itemJson("b", "B", "b", "")};
    auto store = makeStore(relay.client);
    await(store->load());
    relay.server.clear();

    // requestDelete only marks the item; nothing is sent until deletePendingItem.
    store->requestDelete(store->items()[0]);
    ASSERT_TRUE(store->pendingDelete());
    store->cancelDelete();
    EXPECT_FALSE(store->pendingDelete());
    // With nothing pending, deletePendingItem sends no request.
    store->deletePendingItem();
    EXPECT_TRUE(relay.server.requests().isEmpty());

    store->requestDelete(store->items()[0]);
    store->deletePendingItem();
    // The mark is cleared as soon as the delete starts, before the relay answers.
    EXPECT_FALSE(store->pendingDelete());
    ASSERT_NO_FATAL_FAILURE(waitIdle(*store));
    EXPECT_EQ(relay.requestsTo("DELETE", "/v1/projects/p1/context/a").size(), 1);
    ASSERT_EQ(store->items().size(), 1);
    EXPECT_EQ(store->items()[0].id, "b");

    relay.failDeletes = true;
    store->requestDelete(store->items()[0]);
    store->deletePendingItem();
    ASSERT_NO_FATAL_FAILURE(waitIdle(*store));
    // The failed delete leaves item b in the list.
    EXPECT_EQ(store->items().size(), 1);
    EXPECT_EQ(store->errorMessage(), QStringLiteral("unknown context item"));
}

TEST_F(ContextPanelStore, OverlappingPackAnswersOnlyTheNewestApplies)
{
    FakeContextRelay relay;
    auto store = makeStore(relay.client);
    await(store->load());
    // A reload whose pack answers late, then a build that answers at once.
    relay.packContent = QStringList{"old pack", "new pack"};
    relay.packDelays = QList<int>{500, 0};
    bool reloaded = false;
    auto reload = [&]() -> QCoro::Task<void> {
        co_await store->reloadItemsAndPack();
        reloaded = true;
    };
    reload();
    // The first pack request came from load. Waiting for the second makes sure the reload has
    // taken "old pack" with its 500 ms delay before the build asks, so the build takes "new pack"
    // at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.requestsTo("POST", "/v1/projects/p1/context/pack").size() == 2; }, testing_support::kPatienceMs));
    store->buildPack();
    ASSERT_NO_FATAL_FAILURE(waitIdle(*store));
    // The reload's coroutine also finishes, yet its late answer does not replace the build's pack.
    ASSERT_TRUE(QTest::qWaitFor([&] { return reloaded; }, 10000));
    ASSERT_TRUE(store->pack());
    EXPECT_EQ(store->pack()->content, "new pack");
}
