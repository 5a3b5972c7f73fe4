// The gateway key store against a scripted peer (what is sent, failures of the load) and the
// stand-in relay (create, the secret, revoke, closing while a key is created).

#include "RouterRelay.h"

#include "routing/GatewayKeysStore.h"
#include "support/Quiet.h"
#include "support/ScriptedHttpServer.h"
#include "support/Patience.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace routing_test;

namespace {

// The catalog answer the scripted peers below serve to any request whose target ends in "catalog":
// no models, no adapters and empty health, performance and quality maps.
const QByteArray kEmptyCatalog = R"({"models": [], "policy": {"strategy": "balanced", "fallback_enabled": true,
    "max_fallbacks": 2, "allowed_providers": []}, "provider_health": {}, "model_performance": {},
    "tool_call_quality": {}, "adapters": []})";

// Builds the relay's answer to a key creation with the given secret in its "key" field. The first
// test expects createdSecret() to equal that secret, and the failing-load test strips the key
// field to reuse the record as a listed key.
QByteArray createdAnswer(const QString &secret)
{
    return QStringLiteral(R"({"id": "gk_1", "name": "Local SDK", "prefix": "ovk_abcd", "key": "%1",
        "reset_interval": "lifetime", "spent_usd": 0, "lifetime_spent_usd": 0, "allowed_models": [],
        "allowed_providers": [], "content_filters": [], "guardrail_events": {"block": 0, "redact": 0},
        "enforce_zdr_anthropic": false, "enforce_zdr_openai": false, "enforce_zdr_google": false,
        "enforce_zdr_xai": false, "enforce_zdr_other": false, "created_at": "2026-01-31T09:15:02Z",
        "status": "active"})")
        .arg(secret)
        .toUtf8();
}

// Wraps one client in the ClientSource the store takes, so every call to the source returns the
// same shared client.
ClientSource sourceFor(RelayClientPtr client)
{
    return [client] { return client; };
}

/// A peer that lists no keys, serves an empty catalog and answers a creation.
void scriptPeer(ScriptedHttpServer &server)
{
    // The order of checks matters: any POST is taken as the creation and answered 201 before the
    // target is looked at. Other targets ending in "catalog" get the empty catalog, and everything
    // else, the key list included, gets an empty array.
    server.setHandler([](const RecordedRequest &request) -> ScriptedResponse {
        if (request.method == "POST")
            return {201, createdAnswer(QStringLiteral("ovk_secret"))};
        if (request.target.endsWith("catalog"))
            return {200, kEmptyCatalog};
        return {200, "[]"};
    });
}

// Returns the parsed body of the first POST the server recorded, or an empty object if no POST was
// recorded.
QJsonObject createBody(const ScriptedHttpServer &server)
{
    for (const RecordedRequest &request : server.requests()) {
        if (request.method == "POST")
            return QJsonDocument::fromJson(request.body).object();
    }
    return {};
}

// Walks every file under the folder, hidden and system ones included, descending into subfolders.
// It reports whether any file that opens for reading contains the needle bytes; files that fail to
// open are skipped.
bool fileTreeHolds(const QString &folder, const QByteArray &needle)
{
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle))
            return true;
    }
    return false;
}

} // namespace

// With the form untouched, the creation body must hold exactly these thirteen keys, sorted for
// comparison. "limit_usd" is not among them, unlike the next test where a limit is typed.
TEST(GatewayKeysStore, TheInitialFormSendsItsDefaultsAndLeavesAbsentOptionalsOut)
{
    ScriptedHttpServer server;
    scriptPeer(server);
    GatewayKeysStore store(sourceFor(std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("t"))));
    store.create();
    // create() finishes asynchronously. Waiting up to 10 s for isCreating() to turn false lets the
    // POST and its answer complete before the recorded body and the secret are read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.isCreating(); }, 10'000));
    const QJsonObject body = createBody(server);
    QStringList keys = body.keys();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"allowed_models", "allowed_providers", "content_filters", "enforce_zdr_anthropic",
                                 "enforce_zdr_google", "enforce_zdr_openai", "enforce_zdr_other", "enforce_zdr_xai",
                                 "expires_in_days", "name", "requests_per_minute", "reset_interval",
                                 "tokens_per_minute"}));
    EXPECT_EQ(body["name"].toString(), QStringLiteral("Local SDK"));
    EXPECT_EQ(body["reset_interval"].toString(), QStringLiteral("lifetime"));
    EXPECT_EQ(body["requests_per_minute"].toInteger(), 60);
    EXPECT_EQ(body["tokens_per_minute"].toInteger(), 100000);
    EXPECT_EQ(body["expires_in_days"].toInteger(), 90);
    EXPECT_EQ(body["allowed_models"].toArray().size(), 0);
    // toBool(true) makes a missing key read as true, so this fails both when the flag is absent
    // and when it is sent as true.
    EXPECT_FALSE(body["enforce_zdr_openai"].toBool(true));
    EXPECT_EQ(store.createdSecret(), QStringLiteral("ovk_secret"));
}

TEST(GatewayKeysStore, BlankLimitsAndNeverLeaveTheirKeysOutAndGuardrailsAreSent)
{
    ScriptedHttpServer server;
    scriptPeer(server);
    GatewayKeysStore store(sourceFor(std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("t"))));
    // Whitespace-only and empty rate fields and an expiry of "never" must leave their keys out of
    // the body, not send zero or empty values.
    store.fields().requestsPerMinute = QStringLiteral("  ");
    store.fields().tokensPerMinute.clear();
    store.fields().expiry = QStringLiteral("never");
    store.fields().limit = QStringLiteral("25");
    // "b" is selected before "a", yet the body must list ["a", "b"], so selection order does not
    // reach the request.
    store.setSelected(&routing::GuardrailSelection::selectedModels, QStringLiteral("b"), true);
    store.setSelected(&routing::GuardrailSelection::selectedModels, QStringLiteral("a"), true);
    store.setSelected(&routing::GuardrailSelection::enforceZDRGroups, QStringLiteral("google"), true);
    store.addFilter();
    // The row is copied out, edited and handed back through updateFilter. The name " PII " must
    // arrive trimmed as "PII", while the pattern is sent as typed.
    routing::ContentFilterDraft row = store.selection().contentFilters.first();
    row.name = QStringLiteral(" PII ");
    row.pattern = QStringLiteral("secret_[A-Za-z0-9]+");
    row.action = QStringLiteral("redact");
    store.updateFilter(row);
    store.create();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.isCreating(); }, 10'000));
    const QJsonObject body = createBody(server);
    EXPECT_FALSE(body.contains("requests_per_minute"));
    EXPECT_FALSE(body.contains("tokens_per_minute"));
    EXPECT_FALSE(body.contains("expires_in_days"));
    EXPECT_EQ(body["limit_usd"].toDouble(), 25.0);
    EXPECT_EQ(body["allowed_models"].toArray(), (QJsonArray{"a", "b"}));
    EXPECT_TRUE(body["enforce_zdr_google"].toBool());
    EXPECT_EQ(body["content_filters"].toArray(),
              (QJsonArray{QJsonObject{{"name", "PII"}, {"pattern", "secret_[A-Za-z0-9]+"}, {"action", "redact"}}}));
    // After success the name, limit and guardrails are back; the rate fields keep what was typed.
    EXPECT_EQ(store.fields().name, QStringLiteral("Local SDK"));
    EXPECT_TRUE(store.fields().limit.isEmpty());
    EXPECT_EQ(store.fields().requestsPerMinute, QStringLiteral("  "));
    EXPECT_EQ(store.fields().expiry, QStringLiteral("never"));
    EXPECT_TRUE(store.selection().selectedModels.isEmpty());
    EXPECT_TRUE(store.selection().contentFilters.isEmpty());
}

TEST(GatewayKeysStore, AFailedCheckSendsNothingAndKeepsTheForm)
{
    ScriptedHttpServer server;
    scriptPeer(server);
    GatewayKeysStore store(sourceFor(std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("t"))));
    // "$5" fails the spend-limit check before anything is sent. The error is already set and
    // isCreating() false when create() returns, and holdsThroughout checks for 200 ms that the
    // server recorded no request.
    store.fields().limit = QStringLiteral("$5");
    store.fields().name = QStringLiteral("kept");
    store.create();
    EXPECT_EQ(store.errorMessage(), routing::gatewayMessages::spendLimit);
    EXPECT_FALSE(store.isCreating());
    EXPECT_TRUE(testing_support::holdsThroughout([&server] { return server.requests().isEmpty(); }, 200));
    EXPECT_EQ(store.fields().name, QStringLiteral("kept"));
}

TEST(GatewayKeysStore, ARefusedCreationShowsTheRelaysMessageAndNoSecret)
{
    ScriptedHttpServer server;
    // Every request gets this 400. The store must show the relay's error.message text verbatim,
    // keep the typed name and leave the secret unset.
    server.respond(400, R"({"error": {"message": "content filter 'x': the pattern uses nested quantifiers"}})");
    GatewayKeysStore store(sourceFor(std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("t"))));
    store.fields().name = QStringLiteral("mine");
    store.create();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.isCreating(); }, 10'000));
    EXPECT_EQ(store.errorMessage(), QStringLiteral("content filter 'x': the pattern uses nested quantifiers"));
    EXPECT_FALSE(store.createdSecret());
    EXPECT_EQ(store.fields().name, QStringLiteral("mine"));
    EXPECT_EQ(server.requests().size(), 1);   // no reload after a failure
}

TEST(GatewayKeysStore, AFailedKeyListAbandonsTheCatalogAndAFailedCatalogDropsTheList)
{
    ScriptedHttpServer server;
    bool listFails = true;
    // listFails is captured by reference, so flipping it between the two loads changes the script
    // without installing a new handler.
    server.setHandler([&listFails](const RecordedRequest &request) -> ScriptedResponse {
        if (request.target.endsWith("catalog")) {
            // In the first round the catalog is a 200 delayed by 60 s; in the second it is an
            // immediate 500.
            ScriptedResponse slow{200, kEmptyCatalog};
            slow.delayMs = listFails ? 60'000 : 0;
            if (!listFails)
                return {500, R"({"error": {"message": "catalog broke"}})"};
            return slow;
        }
        if (listFails)
            return {500, R"({"error": {"message": "keys broke"}})"};
        // The listed key is the creation answer with its "key" field removed, so the list record
        // carries no secret.
        return {200, "[" + QByteArray(createdAnswer("x")).replace(R"("key": "x",)", "") + "]"};
    });
    GatewayKeysStore store(sourceFor(std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("t"))));
    QElapsedTimer timer;
    timer.start();
    auto first = store.load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.isLoading(); }, 10'000));
    // The key list fails at once, so the load must end with that error well before the delayed
    // catalog would answer.
    EXPECT_LT(timer.elapsed(), testing_support::kPatienceMs);   // the slow catalog was not waited out
    EXPECT_EQ(store.errorMessage(), QStringLiteral("keys broke"));
    EXPECT_TRUE(store.keys().isEmpty());

    listFails = false;
    auto second = store.load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.isLoading(); }, 10'000));
    EXPECT_EQ(store.errorMessage(), QStringLiteral("catalog broke"));
    // In the second round the list succeeds but the catalog fails. The listed key must still not
    // appear, so a load shows keys only when both parts succeed.
    EXPECT_TRUE(store.keys().isEmpty());
}

TEST(GatewayKeysStore, TheSecretIsShownOnceAndNeverStored)
{
    RouterRelay relay;
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
    GatewayKeysStore store(sourceFor(relay.client));
    store.create();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.isCreating(); }, 20'000));
    ASSERT_TRUE(store.createdSecret()) << store.errorMessage().value_or(QString()).toStdString();
    const QString secret = *store.createdSecret();
    // After a creation the store reloads. The one listed key must share its prefix with the secret
    // but differ from it, so the list carries only the prefix.
    ASSERT_EQ(store.keys().size(), 1);   // reloaded after the creation
    const GatewayAPIKey &listed = store.keys().first();
    EXPECT_TRUE(secret.startsWith(listed.prefix));
    EXPECT_NE(secret, listed.prefix);
    EXPECT_EQ(listed.status, QStringLiteral("active"));

    // It works at the gateway, as the snippets would use it.
    const auto [status, answer] = relay.standIn.request(
        "POST", QStringLiteral("v1/chat/completions"),
        R"({"model": "auto", "messages": [{"role": "user", "content": "hi"}], "max_tokens": 20})", secret);
    EXPECT_EQ(status, 200) << answer.toStdString();

    // dismissSecret clears the store's copy of the secret. The home-folder scan below then checks
    // the bytes of the secret in every file.
    store.dismissSecret();
    EXPECT_FALSE(store.createdSecret());
    // Nothing the application writes (preferences, keychain files, caches) holds it; only the relay's
    // hash of it exists, in the relay's own database outside HOME.
    EXPECT_FALSE(fileTreeHolds(QDir::homePath(), secret.toUtf8()));
}

TEST(GatewayKeysStore, RevokingReloadsAndTheKeyStaysListedAsRevoked)
{
    RouterRelay relay;
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
    // The key is created directly on the relay before the store exists, so the first load must
    // find exactly one key and a non-empty model list.
    relay.call("POST", QStringLiteral("v1/router/api-keys"),
               R"({"name": "ci", "reset_interval": "daily", "allowed_models": [], "allowed_providers": [],
                   "content_filters": []})");
    GatewayKeysStore store(sourceFor(relay.client));
    auto loading = store.load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.isLoading(); }, 20'000));
    ASSERT_EQ(store.keys().size(), 1);
    EXPECT_FALSE(store.availableModels().isEmpty());
    auto revoking = store.revoke(store.keys().first());
    // The wait ends only once the first key reads "revoked", so after revoking, the reloaded list
    // still holds the key in its new status.
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.keys().first().status == QLatin1String("revoked"); }, 20'000));
    EXPECT_FALSE(store.errorMessage());

    // A revocation the relay refuses keeps the list and shows why.
    GatewayAPIKey unknown = store.keys().first();
    // Only the id changes, so the revoke names a key the relay does not know. The error shown must
    // begin with the relay's own message.
    unknown.id = QStringLiteral("gk_unknown");
    auto refused = store.revoke(unknown);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.errorMessage().has_value(); }, 20'000));
    EXPECT_TRUE(store.errorMessage()->startsWith(QStringLiteral("unknown API key")));
}

TEST(GatewayKeysStore, ClosingWhileAKeyIsCreatedRevokesThatKey)
{
    RouterRelay relay;
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
    {
        // The store is destroyed at the end of this block while create() is still pending.
        GatewayKeysStore store(sourceFor(relay.client));
        store.create();
        ASSERT_TRUE(store.isCreating());
    }   // the sheet and its store are gone before the answer arrives
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Each poll reads the key list straight from the relay with the relay's token. The
            // test passes once the key made by the abandoned creation reads "revoked" within 20 s.
            const auto [status, answer] = relay.standIn.request("GET", QStringLiteral("v1/router/api-keys"), {},
                                                                relay.token);
            const QJsonArray list = QJsonDocument::fromJson(answer).array();
            return list.size() == 1 && list[0].toObject()["status"].toString() == QLatin1String("revoked");
        },
        20'000));
}
