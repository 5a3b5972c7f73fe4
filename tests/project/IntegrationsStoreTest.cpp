// The integrations screen's store against the stand-in relay in both of its modes (the connect
// flow completed through the relay's own page), and against a scripted relay for forced answers.

#include "project/IntegrationsStore.h"

#include "support/Await.h"
#include "support/RelayStandIn.h"
#include "support/ScriptedHttpServer.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using testing_support::await;
using namespace std::chrono_literals;

namespace {

RelayStandIn::Options connectedApps()
{
    RelayStandIn::Options options;
    options.extraEnvironment.insert(QStringLiteral("TESK_RELAY_CONNECTED_APPS"), QStringLiteral("1"));
    return options;
}

// Opens a page as a browser would: a GET without the session. It waits for the page, so the
// store's refresh that follows sees what the page did.
struct Browser {
    void open(const QUrl &url)
    {
        opened.append(url);
        QNetworkReply *reply = manager.get(QNetworkRequest(url));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        statuses.append(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        delete reply;
    }

    QNetworkAccessManager manager;
    QList<QUrl> opened;
    QList<int> statuses;
};

std::unique_ptr<IntegrationsStore> makeStore(RelayClientPtr client, Browser &browser,
                                             std::chrono::milliseconds refreshDelay = 4000ms)
{
    return std::make_unique<IntegrationsStore>([client] { return client; },
                                               [&browser](const QUrl &url) { browser.open(url); },
                                               IntegrationsStore::Options{refreshDelay});
}

} // namespace

TEST(Integrations, AnUnconfiguredRelayShowsInsightsAndAsksForNoToolkits)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    auto client = std::make_shared<RelayClient>(relay.baseUrl(), relay.localToken());
    Browser browser;
    auto store = makeStore(client, browser);
    EXPECT_TRUE(store->isLoading());
    await(store->load());
    EXPECT_FALSE(store->isLoading());
    EXPECT_FALSE(store->errorMessage());
    EXPECT_FALSE(store->configured());
    EXPECT_TRUE(store->toolkits().isEmpty());
    ASSERT_TRUE(store->insights());
    EXPECT_EQ(store->insights()->context_items, 0);
    EXPECT_EQ(store->insights()->gateway_spend_usd, 0.0);
    EXPECT_FALSE(store->insights()->summary.isEmpty());
    EXPECT_FALSE(store->insights()->suggestions.isEmpty());
}

TEST(Integrations, TheConnectFlowEndsConnectedThroughTheRelaysOwnPage)
{
    RelayStandIn relay(connectedApps());
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    auto client = std::make_shared<RelayClient>(relay.baseUrl(), relay.localToken());
    Browser browser;
    auto store = makeStore(client, browser, 300ms);
    await(store->load());
    ASSERT_TRUE(store->configured());
    ASSERT_FALSE(store->toolkits().isEmpty());
    EXPECT_EQ(store->toolkits()[0].slug, "github");
    EXPECT_TRUE(store->connections().isEmpty());

    store->connectToolkit("github");
    EXPECT_EQ(store->connectingToolkit(), QStringLiteral("github"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store->connectingToolkit(); }, 10000));
    EXPECT_FALSE(store->errorMessage());
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened[0].host(), "127.0.0.1");
    EXPECT_EQ(browser.statuses, QList<int>{200});
    EXPECT_EQ(store->connections().value("github"), "ACTIVE");

    // The insights count the connection.
    await(store->load());
    ASSERT_TRUE(store->insights());
    EXPECT_EQ(store->insights()->connected_apps, QList<QString>{"github"});
    EXPECT_EQ(store->insights()->integration_activity.value("github"), 2);
}

TEST(Integrations, AConnectionNotCompletedInTimeShowsItsStatus)
{
    RelayStandIn relay(connectedApps());
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    auto client = std::make_shared<RelayClient>(relay.baseUrl(), relay.localToken());
    auto store = std::make_unique<IntegrationsStore>([client] { return client; }, [](const QUrl &) {},
                                                     IntegrationsStore::Options{10ms});
    await(store->load());
    store->connectToolkit("slack");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store->connectingToolkit(); }, 10000));
    EXPECT_EQ(store->connections().value("slack"), "INITIATED");
}

namespace {

// A relay whose connect answer carries the link the test sets.
struct ScriptedComposio {
    explicit ScriptedComposio(QString link)
    {
        server.setHandler([this, link](const RecordedRequest &request) {
            ScriptedResponse response;
            if (request.target == "/v1/composio/status")
                response.body = R"({"configured":true,"toolkits":["mail"]})";
            else if (request.target == "/v1/insights")
                response.body = insights;
            else if (request.target == "/v1/composio/toolkits")
                response.body = R"([{"slug":"mail","name":"Mail","description":""}])";
            else if (request.method == "GET" && request.target == "/v1/composio/connections")
                response.body = connections;
            else if (request.method == "POST" && request.target == "/v1/composio/connections")
                response.body = QJsonDocument(QJsonObject{{"redirect_url", link}}).toJson();
            else
                response.status = 404;
            return response;
        });
        client = std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("token"));
    }

    ScriptedHttpServer server;
    RelayClientPtr client;
    QByteArray insights = R"({"terminal_sessions":0,"terminal_events":0,"connected_apps":[],"integration_activity":{},
        "recent_external_activity":0,"project_count":0,"context_items":0,"preset_count":0,"classifier_count":0,
        "classification_status":{},"classification_tags":{},"gateway_requests":0,"gateway_spend_usd":0,
        "suggestions":[],"summary":"s"})";
    QByteArray connections = R"([{"id":"1","toolkit":"mail","status":"FAILED"},{"id":"2","toolkit":"mail","status":"ACTIVE"}])";
};

} // namespace

TEST(Integrations, OnlyWebLinksAreOpenedAndTheRefreshFollowsAnyway)
{
    struct Case {
        const char *link;
        bool opened;
    };
    const QList<Case> cases{
        {"https://connect.example.com/x?y=1", true},
        {"HTTP://127.0.0.1:1/page", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ssh://host/", false},
        {"not a url at all %%", false},
        {"http:///nohost", false},
        {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.link);
        ScriptedComposio relay(QString::fromUtf8(c.link));
        QList<QUrl> opened;
        IntegrationsStore store([&] { return relay.client; }, [&](const QUrl &url) { opened.append(url); },
                                IntegrationsStore::Options{1ms});
        await(store.load());
        // The first connection listed for a toolkit counts.
        EXPECT_EQ(store.connections().value("mail"), "FAILED");
        relay.connections = R"([{"id":"2","toolkit":"mail","status":"ACTIVE"}])";
        store.connectToolkit("mail");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !store.connectingToolkit(); }, 10000));
        EXPECT_EQ(opened.size(), c.opened ? 1 : 0);
        EXPECT_EQ(store.connections().value("mail"), "ACTIVE");
        EXPECT_FALSE(store.errorMessage());
    }
}

TEST(Integrations, AFailedLoadShowsTheMessageAndKeepsWhatArrivedBefore)
{
    ScriptedComposio relay(QStringLiteral("https://x.example/"));
    relay.insights = R"({"summary":"missing fields"})";
    IntegrationsStore store([&] { return relay.client; }, [](const QUrl &) {});
    await(store.load());
    EXPECT_EQ(store.errorMessage(), IntegrationsStore::loadFailedMessage());
    EXPECT_FALSE(store.isLoading());
    EXPECT_TRUE(store.configured());   // the status had arrived
    EXPECT_FALSE(store.insights());
    EXPECT_TRUE(store.toolkits().isEmpty());

    IntegrationsStore signedOut([] { return RelayClientPtr(); }, [](const QUrl &) {});
    await(signedOut.load());
    EXPECT_EQ(signedOut.errorMessage(), IntegrationsStore::loadFailedMessage());
}

TEST(Integrations, AFailedConnectShowsItsMessage)
{
    RelayStandIn relay(connectedApps());
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    auto client = std::make_shared<RelayClient>(relay.baseUrl(), relay.localToken());
    IntegrationsStore store([client] { return client; }, [](const QUrl &) {}, IntegrationsStore::Options{1ms});
    await(store.load());
    store.connectToolkit("no-such-toolkit");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.connectingToolkit(); }, 10000));
    EXPECT_EQ(store.errorMessage(), IntegrationsStore::connectFailedMessage());
}
