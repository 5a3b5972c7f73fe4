// The sheets and editors against the stand-in relay with its offline demo lane: capture, designate,
// roll back and list presets; a completion through a preset sampled by a classifier and shown in
// the card's lines.

#include "DemoRelay.h"
#include "presets/ClassifierForm.h"
#include "presets/PresetForm.h"
#include "presets/PresetSheets.h"
#include "relay/RelayClient.h"
#include "support/Await.h"
#include "support/RelayStandIn.h"

#include <gtest/gtest.h>

#include <QProcessEnvironment>
#include <QTest>

using namespace presets;
using testing_support::await;

using presets_test::DemoRelay;

TEST(PresetsAtTheRelay, CaptureDesignateRollBackAndList)
{
    DemoRelay relay;
    ASSERT_TRUE(relay.started) << relay.standIn.error().toStdString();
    PresetSheetModel sheet(relay.source());
    await(sheet.load());
    EXPECT_TRUE(sheet.presets().isEmpty());
    EXPECT_EQ(sheet.modelIDs(), QList<QString>{QStringLiteral("offline-demo")});
    EXPECT_FALSE(sheet.working());

    PresetEditorModel create(relay.source(), std::nullopt, sheet.modelIDs());
    create.form.slug = QStringLiteral(" Code-Reviewer ");
    create.form.maxTokens = QStringLiteral("256");
    create.form.systemPrompt = QStringLiteral("Review the diff.");
    create.form.contextCompression = true;
    int saved = 0;
    QObject::connect(&create, &PresetEditorModel::saved, [&] { ++saved; });
    await(create.save());
    ASSERT_EQ(saved, 1) << create.errorMessage().value_or(QString()).toStdString();
    await(sheet.load());
    ASSERT_EQ(sheet.presets().size(), 1);
    const InferencePreset first = sheet.presets().first();
    EXPECT_EQ(presetReference(first), QStringLiteral("@PRESET/CODE-REVIEWER"));
    EXPECT_EQ(configurationLine(first.designated_version.config), QStringLiteral("OFFLINE-DEMO · DEFAULT · MIDDLE-OUT"));

    // A new version from the card's preset: middle-out off, a fallback added, tokens cleared.
    PresetEditorModel edit(relay.source(), first, sheet.modelIDs());
    edit.form.contextCompression = false;
    edit.form.maxTokens.clear();
    edit.form.fallbacks = QStringLiteral("offline-demo, other/model");
    await(edit.save());
    ASSERT_FALSE(edit.errorMessage()) << edit.errorMessage()->toStdString();
    await(sheet.load());
    const InferencePreset second = sheet.presets().first();
    EXPECT_EQ(second.designated_version.version, 2);
    EXPECT_EQ(second.designated_version.system_prompt, QStringLiteral("Review the diff."));
    EXPECT_FALSE(second.designated_version.config.max_output_tokens);
    EXPECT_EQ(configurationLine(second.designated_version.config), QStringLiteral("OFFLINE-DEMO · DEFAULT · 1 MODEL FALLBACKS"));
    QList<QString> labels;
    for (const HistoryButton &b : historyButtons(second))
        labels << b.label;
    EXPECT_EQ(labels, (QList<QString>{QStringLiteral("V2 ACTIVE"), QStringLiteral("ROLL BACK V1")}));

    // Roll back: the sheet reloads and version 1 is designated again.
    await(sheet.designate(second, 1));
    EXPECT_FALSE(sheet.working());
    EXPECT_EQ(sheet.presets().first().designated_version.version, 1);
    EXPECT_EQ(sheet.presets().first().designated_version.config.max_output_tokens, 256);

    // A designate that fails keeps the list and shows the relay's message.
    await(sheet.designate(second, 9));
    ASSERT_TRUE(sheet.errorMessage());
    EXPECT_TRUE(sheet.errorMessage()->contains(QStringLiteral("no version 9")));
    EXPECT_EQ(sheet.presets().size(), 1);

    // A load and a delete at once: the preset stays gone, and the sheet is busy until both end.
    QCoro::Task<void> loading = sheet.load();
    QCoro::Task<void> deleting = sheet.remove(first);
    EXPECT_TRUE(sheet.working());
    await(std::move(deleting));
    await(std::move(loading));
    EXPECT_FALSE(sheet.working());
    EXPECT_TRUE(sheet.presets().isEmpty());
    await(sheet.load());
    EXPECT_TRUE(sheet.presets().isEmpty());
}

TEST(PresetsAtTheRelay, ValidationSendsNothing)
{
    DemoRelay relay;
    ASSERT_TRUE(relay.started);
    PresetEditorModel editor(relay.source(), std::nullopt, {});
    editor.form.slug = QStringLiteral("ok");
    await(editor.save());
    EXPECT_EQ(editor.errorMessage(), modelMessage);
    EXPECT_FALSE(editor.saving());
    PresetSheetModel sheet(relay.source());
    await(sheet.load());
    EXPECT_TRUE(sheet.presets().isEmpty());
}

TEST(ClassifiersAtTheRelay, ACompletionThroughAPresetIsTaggedAndShownOnTheCard)
{
    DemoRelay relay;
    ASSERT_TRUE(relay.started);
    ClassifierSheetModel sheet(relay.source());
    await(sheet.load());
    EXPECT_EQ(sheet.modelIDs(), QList<QString>{QStringLiteral("offline-demo")});

    ClassifierEditorModel editor(relay.source(), std::nullopt, sheet.modelIDs());
    editor.form.dimensions[1].values = QStringLiteral("coding, analysis\\, review");
    await(editor.save());
    ASSERT_FALSE(editor.errorMessage()) << editor.errorMessage()->toStdString();

    PresetEditorModel preset(relay.source(), std::nullopt, {QStringLiteral("offline-demo")});
    preset.form.slug = QStringLiteral("planner");
    await(preset.save());
    ASSERT_FALSE(preset.errorMessage());
    GatewayCompletionInput body;
    body.task = QStringLiteral("reason");
    body.input = QStringLiteral("Plan the release.");
    body.preset = QStringLiteral("planner");
    body.max_output_tokens = 100;
    const GatewayCompletion answer = await(relay.client->complete(body));
    EXPECT_EQ(answer.model, QStringLiteral("offline-demo"));

    // The sheet reads the classifiers and the activity with separate requests: the counts can be
    // read just before the classification ends and the activity just after.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        await(sheet.load());
        return !sheet.activity().isEmpty() && sheet.activity().first().status == QStringLiteral("succeeded")
            && !sheet.classifiers().isEmpty()
            && countsLine(sheet.classifiers().first()) == QStringLiteral("1 TAGGED · 0 PENDING · 0 FAILED");
    }, 10000));
    ASSERT_EQ(sheet.classifiers().size(), 1);
    const UsageClassifier classifier = sheet.classifiers().first();
    EXPECT_EQ(classifier.dimensions[1].values,
              (QList<QString>{QStringLiteral("coding"), QStringLiteral("analysis, review")}));
    EXPECT_EQ(summaryLine(classifier), QStringLiteral("OFFLINE-DEMO · 100% SAMPLE · 2 DIMENSIONS"));
    EXPECT_EQ(countsLine(classifier), QStringLiteral("1 TAGGED · 0 PENDING · 0 FAILED"));
    const QList<ClassificationActivity> rows = recentRows(sheet.activity(), classifier.id);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().generation_id, answer.id);
    EXPECT_TRUE(activityResult(rows.first()).startsWith(QStringLiteral("DIFFICULTY_TIER=")));

    // Deleting takes the card's rows along, with no reload.
    await(sheet.remove(classifier));
    EXPECT_TRUE(sheet.classifiers().isEmpty());
    EXPECT_TRUE(sheet.activity().isEmpty());
}
