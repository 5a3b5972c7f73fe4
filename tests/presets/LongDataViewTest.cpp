// The preset and classifier sheets with long data from a scripted relay: every button stays within
// reach (scrolled to, it lies inside the viewport), whatever the number of versions or the length
// of slugs, names and tags.

#include "presets/views/ClassifierManagementView.h"
#include "presets/views/PresetManagementView.h"
#include "relay/ClassifierRecords.h"
#include "relay/OffThreadDecode.h"
#include "relay/PresetRecords.h"
#include "relay/RouterCatalogRecords.h"
#include "support/PathRoutes.h"
#include "support/SheetProbes.h"
#include "support/ViewTesting.h"
#include "support/Patience.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace {

ScriptedResponse ok(const QByteArray &body)
{
    return {200, body};
}

// The catalog route must still answer successfully, so it returns an encoded catalog with no
// entries.
QByteArray emptyCatalog()
{
    return wire::encode(RouterCatalog{});
}

// Builds one preset with the given number of versions; numbering each v * 11 gives 11 to 132 for
// twelve versions. versions must be at least 1, since a middle version is read below.
QByteArray presetWithVersions(int versions, const QString &slug)
{
    InferencePreset preset;
    preset.id = QStringLiteral("preset-1");
    preset.name = slug;
    preset.slug = slug;
    preset.status = QStringLiteral("active");
    for (int v = 1; v <= versions; ++v) {
        PresetVersion version;
        version.id = QStringLiteral("version-%1").arg(v);
        version.version = v * 11;   // two and three digits
        version.system_prompt = unbroken(QStringLiteral("Reviewtheworkcarefully"), 400);
        version.config.model = unbroken(QStringLiteral("vendor/model-"), 70);
        version.config.models = {unbroken(QStringLiteral("fallback/model-"), 70)};
        preset.versions.append(version);
    }
    // For 12 versions this is index 6, "version-7", numbered 77.
    preset.designated_version = preset.versions.at(versions / 2);
    preset.designated_version_id = preset.designated_version.id;
    return wire::encode(wire::DataEnvelope<QList<InferencePreset>>{{preset}});
}

QByteArray classifierNamed(const QString &name)
{
    UsageClassifier classifier;
    classifier.id = QStringLiteral("classifier-1");
    classifier.name = name;
    classifier.model = unbroken(QStringLiteral("vendor/model-"), 70);
    classifier.sampling_rate = 0.5;
    classifier.active = true;
    return wire::encode(wire::DataEnvelope<QList<UsageClassifier>>{{classifier}});
}

// The activity row points at "classifier-1", the id classifierNamed uses, and is encoded as a bare
// list, unlike the presets and classifiers, which go inside a data envelope.
QByteArray activityWithFourTags()
{
    ClassificationActivity row;
    row.id = QStringLiteral("activity-1");
    row.generation_id = QStringLiteral("generation-1");
    row.classifier_id = QStringLiteral("classifier-1");
    row.status = QStringLiteral("tagged");
    for (const char *key : {"family", "difficulty", "audience", "costcenter"})
        row.tags.insert(QString::fromLatin1(key), unbroken(QStringLiteral("longvalue"), 30));
    row.model_id = unbroken(QStringLiteral("vendor/model-"), 60);
    return wire::encode(QList<ClassificationActivity>{row});
}

struct LongDataCase {
    const char *name;
    bool presetSheet;   // else the classifier sheet
    QMap<QByteArray, ScriptedResponse> routes;
    QStringList buttons;   // buttons that must be there (and so within reach)
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const LongDataCase &c, std::ostream *os)
{
    *os << c.name;
}

class LongData : public ::testing::TestWithParam<LongDataCase> {};

TEST_P(LongData, EveryButtonStaysWithinReach)
{
    const LongDataCase &c = GetParam();
    ScriptedHttpServer server;
    serveByPath(server, c.routes);
    const auto client = std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("token"));
    const ClientSource source = [client] { return client; };
    // The sheet owns the view, so the raw pointer captured by loaded stays valid for the whole
    // test.
    std::unique_ptr<Sheet> sheet;
    std::function<bool()> loaded;
    if (c.presetSheet) {
        auto *view = new PresetManagementView(source);
        // Loading counts as done once the model stops working and shows either cards or an error;
        // the 500 case yields no cards, so without the error check it would wait out the whole
        // timeout.
        loaded = [view] {
            return !view->model()->working()
                && (!sheet_probes::preset_sheet::cards(view).isEmpty() || view->model()->errorMessage());
        };
        sheet.reset(view);
    } else {
        auto *view = new ClassifierManagementView(source);
        loaded = [view] {
            return !view->model()->working()
                && (!sheet_probes::classifier_sheet::cards(view).isEmpty() || view->model()->errorMessage());
        };
        sheet.reset(view);
    }
    sheet->show();
    // Geometry is only meaningful once the window is shown on screen, so the checks wait for that
    // first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.get(), testing_support::kPatienceMs));
    ASSERT_TRUE(QTest::qWaitFor(loaded, 10'000));
    // Lets layout requests queued by the load settle before sizes are measured.
    QCoreApplication::processEvents();
    for (const QString &name : c.buttons)
        EXPECT_NE(sheet->findChild<QAbstractButton *>(name), nullptr) << name.toStdString();
    view_testing::savePicture(sheet.get(), QStringLiteral("long-") + QString::fromLatin1(c.name));
    // Lists the buttons that, once scrolled to, still fall outside the viewport.
    const QStringList outOfReach = view_testing::buttonsOutOfReach(sheet->scrollArea());
    EXPECT_TRUE(outOfReach.isEmpty()) << outOfReach.join(QStringLiteral(", ")).toStdString();
    // Content no wider than the viewport means long unbroken text never forces horizontal
    // scrolling.
    EXPECT_LE(sheet->scrollArea()->widget()->width(), sheet->scrollArea()->viewport()->width());
}

// Route keys are paths without a leading slash. Each case name becomes the test name, so it may
// hold only letters, digits and underscores. The error case expects only the create button, since
// no cards load.
INSTANTIATE_TEST_SUITE_P(
    Sheets, LongData,
    ::testing::Values(
        LongDataCase{"preset_with_12_versions_and_a_64_character_slug", true,
                     {{"v1/presets", ok(presetWithVersions(12, unbroken(QStringLiteral("nightly-release-reviewer-"), 64)))},
                      {"v1/router/catalog", ok(emptyCatalog())}},
                     {QStringLiteral("edit"), QStringLiteral("delete")}},
        LongDataCase{"classifier_activity_row_with_four_tags", false,
                     {{"v1/classifiers", ok(classifierNamed(unbroken(QStringLiteral("TASKFAMILYANDAUDIENCE"), 120)))},
                      {"v1/classifiers/activity", ok(activityWithFourTags())},
                      {"v1/router/catalog", ok(emptyCatalog())}},
                     {QStringLiteral("edit"), QStringLiteral("delete")}},
        LongDataCase{"presets_long_relay_error", true,
                     {{"v1/presets", {500, "{\"error\":\"" + unbroken(QStringLiteral("UPSTREAMFAILURE"), 3000).toUtf8() + "\"}"}},
                      {"v1/router/catalog", ok(emptyCatalog())}},
                     {QStringLiteral("createPreset")}}),
    [](const ::testing::TestParamInfo<LongDataCase> &info) { return std::string(info.param.name); });

} // namespace
