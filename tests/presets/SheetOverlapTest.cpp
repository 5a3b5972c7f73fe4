// Changes that overlap on the preset and classifier sheets, against a scripted relay that answers
// out of order: the sheet ends on the newest state the relay confirmed. And the preset sheet's
// load, whose two requests are out together.

#include "presets/PresetSheets.h"
#include "relay/ClassifierRecords.h"
#include "relay/PresetRecords.h"
#include "relay/RelayClient.h"
#include "relay/RouterCatalogRecords.h"

#include "support/ScriptedHttpServer.h"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

struct DataEnvelope {
    QList<InferencePreset> data;
    static constexpr auto wireFields() { return std::make_tuple(wire::field("data", &DataEnvelope::data)); }
};

struct ClassifierList {
    QList<UsageClassifier> data;
    static constexpr auto wireFields() { return std::make_tuple(wire::field("data", &ClassifierList::data)); }
};

InferencePreset preset(const QString &slug, qint64 designated, qint64 versions)
{
    InferencePreset p;
    p.id = QStringLiteral("id-") + slug;
    p.name = slug;
    p.slug = slug;
    p.status = QStringLiteral("active");
    for (qint64 v = 1; v <= versions; ++v) {
        PresetVersion version;
        version.id = slug + QStringLiteral("-v") + QString::number(v);
        version.version = v;
        p.versions << version;
        if (v == designated) {
            p.designated_version = version;
            p.designated_version_id = version.id;
        }
    }
    return p;
}

ClientSource sourceFor(const ScriptedHttpServer &server)
{
    auto client = std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("t"));
    return [client] { return client; };
}

qint64 designatedVersion(const QList<InferencePreset> &presets, const QString &slug)
{
    for (const InferencePreset &p : presets)
        if (p.slug == slug)
            return p.designated_version.version;
    return -1;
}

// A roll-back whose reload is still on its way when a delete of another preset is confirmed.
TEST(PresetSheetOverlap, ARollBackFinishedDuringADeleteShowsTheNewDesignatedVersion)
{
    QList<InferencePreset> stored{preset(QStringLiteral("alpha"), 2, 2), preset(QStringLiteral("beta"), 1, 1)};
    int listReads = 0;
    ScriptedHttpServer server;
    server.setHandler([&](const RecordedRequest &r) {
        ScriptedResponse answer;
        if (r.method == "POST" && r.target.endsWith("/designate")) {
            stored[0] = preset(QStringLiteral("alpha"), 1, 2);
            answer.body = "{\"data\":" + wire::encode(stored[0]) + "}";
        } else if (r.method == "DELETE") {
            stored.removeIf([](const InferencePreset &p) { return p.slug == QStringLiteral("beta"); });
            answer.status = 204;
            answer.delayMs = 150;   // confirmed while the roll-back's reload is still out
        } else if (r.target == "/v1/presets") {
            answer.body = wire::encode(DataEnvelope{stored});
            // The roll-back's reload answers late, after the delete was confirmed.
            answer.delayMs = ++listReads == 2 ? 600 : 0;
        } else if (r.target == "/v1/router/catalog") {
            answer.body = wire::encode(RouterCatalog{});
        } else {
            answer.status = 404;
        }
        return answer;
    });
    presets::PresetSheetModel model(sourceFor(server));
    model.load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.working(); }, 20000));
    ASSERT_EQ(designatedVersion(model.presets(), QStringLiteral("alpha")), 2);

    model.designate(stored[0], 1);
    model.remove(stored[1]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.working(); }, 20000));

    EXPECT_EQ(model.errorMessage(), std::nullopt);
    ASSERT_EQ(model.presets().size(), 1);
    EXPECT_EQ(designatedVersion(model.presets(), QStringLiteral("alpha")), 1);
}

// A reload after a first save (as the sheet starts when its editor saved) overtaken by a delete.
TEST(PresetSheetOverlap, APresetSavedForTheFirstTimeIsListedAfterAnOverlappingDelete)
{
    QList<InferencePreset> stored{preset(QStringLiteral("old"), 1, 1), preset(QStringLiteral("fresh"), 1, 1)};
    int listReads = 0;
    ScriptedHttpServer server;
    server.setHandler([&](const RecordedRequest &r) {
        ScriptedResponse answer;
        if (r.method == "DELETE") {
            stored.removeIf([](const InferencePreset &p) { return p.slug == QStringLiteral("old"); });
            answer.status = 204;
            answer.delayMs = 100;
        } else if (r.target == "/v1/presets") {
            answer.body = wire::encode(DataEnvelope{stored});
            answer.delayMs = ++listReads == 1 ? 500 : 0;
        } else if (r.target == "/v1/router/catalog") {
            answer.body = wire::encode(RouterCatalog{});
        } else {
            answer.status = 404;
        }
        return answer;
    });
    presets::PresetSheetModel model(sourceFor(server));

    model.load();   // the reload after the editor's first save of "fresh"
    model.remove(stored[0]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.working(); }, 20000));

    EXPECT_EQ(model.errorMessage(), std::nullopt);
    ASSERT_EQ(model.presets().size(), 1);
    EXPECT_EQ(model.presets().front().slug, QStringLiteral("fresh"));
}

TEST(ClassifierSheetOverlap, AClassifierSavedDuringADeleteIsListed)
{
    const auto classifier = [](const QString &id) {
        UsageClassifier c;
        c.id = id;
        c.name = id;
        return c;
    };
    QList<UsageClassifier> stored{classifier(QStringLiteral("old")), classifier(QStringLiteral("fresh"))};
    int listReads = 0;
    ScriptedHttpServer server;
    server.setHandler([&](const RecordedRequest &r) {
        ScriptedResponse answer;
        if (r.method == "DELETE") {
            stored.removeIf([](const UsageClassifier &c) { return c.id == QStringLiteral("old"); });
            answer.status = 204;
            answer.delayMs = 100;
        } else if (r.target == "/v1/classifiers") {
            answer.body = wire::encode(ClassifierList{stored});
            answer.delayMs = ++listReads == 1 ? 500 : 0;
        } else if (r.target == "/v1/classifiers/activity") {
            answer.body = "[]";
        } else if (r.target == "/v1/router/catalog") {
            answer.body = wire::encode(RouterCatalog{});
        } else {
            answer.status = 404;
        }
        return answer;
    });
    presets::ClassifierSheetModel model(sourceFor(server));

    model.load();   // the reload after the editor's first save of "fresh"
    model.remove(stored[0]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.working(); }, 20000));

    EXPECT_EQ(model.errorMessage(), std::nullopt);
    ASSERT_EQ(model.classifiers().size(), 1);
    EXPECT_EQ(model.classifiers().front().id, QStringLiteral("fresh"));
}

// The list and the catalog are requested together: the catalog is asked for while the list's
// answer is still to come (here it never comes).
TEST(PresetSheetLoad, TheListAndTheCatalogAreRequestedTogether)
{
    ScriptedHttpServer server;
    server.setHandler([&](const RecordedRequest &r) {
        ScriptedResponse answer;
        if (r.target == "/v1/presets")
            answer.stall = true;
        else
            answer.body = wire::encode(RouterCatalog{});
        return answer;
    });
    presets::PresetSheetModel model(sourceFor(server));
    model.load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 2; }, 20000))
        << "the catalog was not asked for while the list was on its way";
    EXPECT_EQ(server.requests().at(0).target, "/v1/presets");
    EXPECT_EQ(server.requests().at(1).target, "/v1/router/catalog");
    EXPECT_TRUE(model.working());
}

// A list that fails abandons the catalog, which never answers: the load ends with the list's error.
TEST(PresetSheetLoad, AFailedListAbandonsTheCatalog)
{
    ScriptedHttpServer server;
    server.setHandler([&](const RecordedRequest &r) {
        ScriptedResponse answer;
        if (r.target == "/v1/presets") {
            answer.status = 503;
            answer.body = R"({"error": "presets are resting"})";
            answer.delayMs = 100;
        } else {
            answer.stall = true;
        }
        return answer;
    });
    presets::PresetSheetModel model(sourceFor(server));
    model.load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.working(); }, 20000));
    EXPECT_EQ(server.requests().size(), 2);
    ASSERT_TRUE(model.errorMessage().has_value());
    EXPECT_TRUE(model.errorMessage()->contains(QStringLiteral("presets are resting"))) << model.errorMessage()->toStdString();
    EXPECT_TRUE(model.presets().isEmpty());
}

} // namespace
