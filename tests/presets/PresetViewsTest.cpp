// The preset and classifier sheets offscreen against the stand-in relay: cards, history buttons,
// activity rows and counts, the editors, and pictures of each.

#include "DemoRelay.h"
#include "presets/views/ClassifierEditorView.h"
#include "presets/views/ClassifierManagementView.h"
#include "presets/views/PresetEditorView.h"
#include "presets/views/PresetManagementView.h"
#include "support/Await.h"
#include "support/SheetProbes.h"
#include "support/ViewTesting.h"
#include "ui/ActivityIndicator.h"
#include "ui/DotMark.h"
#include "ui/DropDown.h"
#include "ui/ErrorCard.h"
#include "ui/LabelText.h"
#include "ui/PlainButton.h"
#include "ui/Slider.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTest>

using presets_test::DemoRelay;
using namespace presets::views;
using view_testing::click;
using view_testing::savePicture;
using namespace sheet_probes;

namespace {

// Builds a capture body to post straight to the relay. The model is also the chain's only entry,
// and the prompt becomes the system message. Extra is placed before "messages" and so must end
// with a comma when given. The prompt is pasted into the JSON text as it stands, so the "\\n"
// sequences become line breaks in the stored prompt.
QByteArray capture(const char *model, const char *prompt, const char *extra = "")
{
    return QStringLiteral(R"({"model": "%1", "models": ["%1"], "service_tier": "default", %3
                              "messages": [{"role": "system", "content": "%2"}], "orvanta_clear_fields": []})")
        .arg(QString::fromLatin1(model), QString::fromLatin1(prompt), QString::fromLatin1(extra))
        .toUtf8();
}

// Builds a classifier with two three-value dimensions on the offline model. The rate is written as
// a number through QString::arg, and active selects the JSON literal true or false.
QByteArray classifierBody(const char *name, double rate, bool active)
{
    return QStringLiteral(R"({"name": "%1", "model": "offline-demo", "sampling_rate": %2, "prompt": "Classify.",
        "active": %3, "dimensions": [
          {"key": "difficulty_tier", "label": "Difficulty", "values": ["trivial", "standard", "expert"]},
          {"key": "task_family", "label": "Task family", "values": ["coding", "analysis", "planning"]}]})")
        .arg(QString::fromLatin1(name)).arg(rate).arg(active ? QStringLiteral("true") : QStringLiteral("false"))
        .toUtf8();
}

} // namespace

TEST(PresetSheetView, CardsHistoryEditorAndPictures)
{
    DemoRelay relay;
    ASSERT_TRUE(relay.started);
    // Posts with the local token and fails on any status but 200. An ASSERT inside a lambda only
    // returns from the lambda, so each call is wrapped in ASSERT_NO_FATAL_FAILURE to stop the test
    // as well.
    auto post = [&](const QString &path, const QByteArray &body) {
        const auto [status, answer] = relay.standIn.request("POST", path, body, relay.standIn.localToken());
        ASSERT_EQ(status, 200) << answer.toStdString();
    };
    // The first capture creates code-reviewer version 1 with compression and a four-line prompt.
    // The next builds version 2 on base version 1, adding a fallback and a short prompt.
    ASSERT_NO_FATAL_FAILURE(post(QStringLiteral("v1/presets/code-reviewer/chat/completions"),
         capture("offline-demo", "Review the diff for correctness, security and missing tests. Line two.\\nLine three.\\nLine four.",
                 R"("plugins": [{"id": "context-compression"}],)")));
    ASSERT_NO_FATAL_FAILURE(post(QStringLiteral("v1/presets/code-reviewer/chat/completions"),
         capture("offline-demo", "Review the diff.", R"("models": ["offline-demo", "other/model"], "orvanta_base_version": 1,)")));
    // Planner gets one version with an empty prompt.
    ASSERT_NO_FATAL_FAILURE(post(QStringLiteral("v1/presets/planner/chat/completions"), capture("offline-demo", "")));

    auto *sheet = new PresetManagementView(relay.source());
    QPointer<PresetManagementView> guard(sheet);
    sheet->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return preset_sheet::cards(sheet).size() == 2; }, 10000));
    // The cards can appear while the load is still running, so the test also waits for the model
    // to go idle before checking visibility.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->model()->working(); }, 10000));
    EXPECT_FALSE(preset_sheet::emptyState(sheet)->isVisible());
    EXPECT_FALSE(sheet->progress()->isVisible());
    EXPECT_EQ(sheet->size(), QSize(680, 740));

    const auto reviewer = preset_sheet::cards(sheet).at(0);
    EXPECT_EQ(reviewer.reference->text(), QStringLiteral("@PRESET/CODE-REVIEWER"));
    EXPECT_EQ(reviewer.badge->text(), QStringLiteral("V2"));
    // Middle-out still shows on version 2: that capture sent no plugins and named nothing for
    // clearing, so compression carried over from version 1.
    EXPECT_EQ(reviewer.configuration->text(), QStringLiteral("OFFLINE-DEMO · DEFAULT · 1 MODEL FALLBACKS · MIDDLE-OUT"));
    ASSERT_EQ(reviewer.history.size(), 2);
    EXPECT_EQ(reviewer.history[0]->label()->text(), QStringLiteral("V2 ACTIVE"));
    // The active version's button is disabled, while roll-back buttons can be clicked.
    EXPECT_FALSE(reviewer.history[0]->isEnabled());
    EXPECT_EQ(reviewer.history[1]->label()->text(), QStringLiteral("ROLL BACK V1"));
    EXPECT_TRUE(reviewer.history[1]->isEnabled());
    const auto planner = preset_sheet::cards(sheet).at(1);
    // An empty prompt gives the card no prompt label, and a preset with only one version shows no
    // history buttons.
    EXPECT_EQ(planner.prompt, nullptr);
    EXPECT_TRUE(planner.history.isEmpty());
    EXPECT_TRUE(savePicture(sheet, QStringLiteral("preset_sheet")));

    // Roll back: the buttons are disabled while it runs, then version 1 is active.
    click(preset_sheet::cards(sheet).at(0).history[1]);
    // The model reports working as soon as the click starts the designate, which the disabled
    // buttons depend on.
    EXPECT_TRUE(sheet->model()->working());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return !sheet->model()->working() && preset_sheet::cards(sheet).at(0).badge->text() == QStringLiteral("V1");
    }, 10000));
    const auto rolledBack = preset_sheet::cards(sheet).at(0);
    EXPECT_EQ(rolledBack.history[0]->label()->text(), QStringLiteral("ROLL BACK V2"));
    ASSERT_NE(rolledBack.prompt, nullptr);
    // Three lines at most, each drawn whole: as tall as the three lines are drawn (a line of text
    // is a little taller than the rounded line spacing), less than a fourth.
    const QFontMetrics promptMetrics(rolledBack.prompt->font());
    EXPECT_LT(rolledBack.prompt->maximumHeight(), promptMetrics.lineSpacing() * 4);
    // The text is measured at the label's width with a very tall box, so only wrapping decides the
    // height of the full prompt.
    EXPECT_GE(rolledBack.prompt->maximumHeight(),
              promptMetrics.boundingRect(QRect(0, 0, rolledBack.prompt->width(), 1 << 20), Qt::AlignLeft | Qt::AlignTop,
                                         rolledBack.prompt->text()).height());

    // A new version through the editor; the editor closes and the list reloads.
    click(preset_sheet::cards(sheet).at(1).edit);
    ASSERT_TRUE(preset_sheet::editor(sheet));
    QPointer<PresetEditorView> editor(preset_sheet::editor(sheet));
    // An existing preset's slug cannot be edited; the new-preset editor below enables it.
    EXPECT_FALSE(preset_editor::slugField(editor)->isEnabled());
    EXPECT_EQ(editor->size(), QSize(620, 680));
    // The picker shows model ids upper-cased.
    EXPECT_EQ(preset_editor::modelPicker(editor)->currentText(), QStringLiteral("OFFLINE-DEMO"));
    EXPECT_TRUE(savePicture(editor, QStringLiteral("preset_editor")));
    // setText does not emit textEdited, so the signal is sent by hand for the editor to take the
    // value. "12 " has a trailing blank and fails the numeric rule.
    preset_editor::maxTokensField(editor)->setText(QStringLiteral("12 "));
    Q_EMIT preset_editor::maxTokensField(editor)->textEdited(preset_editor::maxTokensField(editor)->text());
    click(preset_editor::saveButton(editor));
    EXPECT_EQ(view_testing::errorCardText(editor), QStringLiteral("TOKEN AND SAMPLING VALUES MUST BE NUMERIC."));
    // Events are processed so the error card is laid out before the scroll area brings it into
    // view for the picture.
    QCoreApplication::processEvents();
    editor->findChild<QScrollArea *>()->ensureWidgetVisible(editor->errorCard());
    EXPECT_TRUE(savePicture(editor, QStringLiteral("preset_editor_error")));
    // Backspace removes the trailing blank and leaves "12", so the next save passes.
    QTest::keyClick(preset_editor::maxTokensField(editor), Qt::Key_Backspace);
    // The list read again patches the card that changed: the other card stays as it was made.
    const QPointer<QWidget> untouched = preset_sheet::cards(sheet).at(0).box;
    click(preset_editor::saveButton(editor));
    // After a save the editor may be deleted or only hidden; the QPointer lets the wait handle
    // both.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !editor || !editor->isVisible(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto cards = preset_sheet::cards(sheet);
        // Planner moves to V2 once the list is read again.
        return cards.size() == 2 && cards.at(1).badge->text() == QStringLiteral("V2");
    }, 10000));
    EXPECT_EQ(preset_sheet::cards(sheet).at(0).box, untouched.data());

    // Delete acts at once.
    click(preset_sheet::cards(sheet).at(1).remove);
    ASSERT_TRUE(QTest::qWaitFor([&] { return preset_sheet::cards(sheet).size() == 1; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->model()->working(); }, 10000));
    // The remaining card is still the same widget after the delete.
    EXPECT_EQ(preset_sheet::cards(sheet).at(0).box, untouched.data());

    // A new preset's editor.
    click(preset_sheet::createButton(sheet));
    ASSERT_TRUE(preset_sheet::editor(sheet));
    EXPECT_TRUE(preset_editor::slugField(preset_sheet::editor(sheet))->isEnabled());
    EXPECT_TRUE(savePicture(preset_sheet::editor(sheet), QStringLiteral("preset_editor_new")));
    sheet->close();
}

TEST(ClassifierSheetView, ActivityRowsCountsAndPictures)
{
    DemoRelay relay;
    ASSERT_TRUE(relay.started);
    const QString token = relay.standIn.localToken();
    // One classifier is active at full rate and the other inactive at 0.29.
    for (const QByteArray &body : {classifierBody("Agent complexity", 1.0, true), classifierBody("Audience", 0.29, false)}) {
        const auto [status, answer] = relay.standIn.request("POST", QStringLiteral("v1/classifiers"), body, token);
        ASSERT_EQ(status, 200) << answer.toStdString();
    }
    // Seven completions give the active classifier seven taggings; the inactive one gets none.
    for (int i = 0; i < 7; ++i) {
        const auto [status, answer] = relay.standIn.request(
            "POST", QStringLiteral("v1/complete"),
            QStringLiteral(R"({"task": "reason", "input": "request %1", "max_output_tokens": 50})").arg(i).toUtf8(), token);
        ASSERT_EQ(status, 200) << answer.toStdString();
    }

    // Tagging runs after the answers, on the relay's own time.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto [status, answer] = relay.standIn.request("GET", QStringLiteral("v1/classifiers/activity"), {}, token);
        // The sheet opens only once all seven have succeeded, so its counts are final and not
        // pending.
        return status == 200 && answer.count("\"succeeded\"") == 7;
    }, 15000));

    auto *sheet = new ClassifierManagementView(relay.source());
    sheet->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->model()->working() && classifier_sheet::cards(sheet).size() == 2; }, 10000));
    ASSERT_EQ(classifier_sheet::cards(sheet).at(0).counts->text(), QStringLiteral("7 TAGGED · 0 PENDING · 0 FAILED"));
    EXPECT_EQ(sheet->size(), QSize(700, 760));
    const auto complexity = classifier_sheet::cards(sheet).at(0);
    EXPECT_EQ(complexity.name->text(), QStringLiteral("AGENT COMPLEXITY"));
    // The filled mark shows an active classifier; the inactive card below has an empty one.
    EXPECT_TRUE(complexity.mark->filled());
    EXPECT_EQ(complexity.summary->text(), QStringLiteral("OFFLINE-DEMO · 100% SAMPLE · 2 DIMENSIONS"));
    // Seven generations were tagged, yet the card lists five activity rows.
    ASSERT_EQ(complexity.rows.size(), 5);
    for (const auto &row : complexity.rows) {
        EXPECT_EQ(row.status->text(), QStringLiteral("SUCCEEDED"));
        EXPECT_TRUE(row.result->text().startsWith(QStringLiteral("DIFFICULTY_TIER=")));
        EXPECT_TRUE(row.result->text().contains(QStringLiteral(" · TASK_FAMILY=")));
        EXPECT_EQ(row.model->text(), QStringLiteral("OFFLINE-DEMO"));
    }
    const auto audience = classifier_sheet::cards(sheet).at(1);
    EXPECT_FALSE(audience.mark->filled());
    // In double arithmetic, 0.29 times 100 is just under 29, and the summary shows 28%.
    EXPECT_EQ(audience.summary->text(), QStringLiteral("OFFLINE-DEMO · 28% SAMPLE · 2 DIMENSIONS"));
    EXPECT_EQ(audience.counts->text(), QStringLiteral("0 TAGGED · 0 PENDING · 0 FAILED"));
    EXPECT_TRUE(audience.rows.isEmpty());
    EXPECT_TRUE(savePicture(sheet, QStringLiteral("classifier_sheet")));

    click(classifier_sheet::cards(sheet).at(1).edit);
    ASSERT_TRUE(classifier_sheet::editor(sheet));
    ClassifierEditorView *editor = classifier_sheet::editor(sheet);
    EXPECT_EQ(classifier_editor::rateLabel(editor)->text(), QStringLiteral("sample 28% of generations"));
    EXPECT_EQ(editor->size(), QSize(650, 720));
    // The 8 matches the row limit, which disables the add button below.
    EXPECT_EQ(classifier_editor::counter(editor)->text(), QStringLiteral("dimensions 2/8"));
    EXPECT_TRUE(savePicture(editor, QStringLiteral("classifier_editor")));
    // An empty key passes the form; what the user reads is the relay's own refusal.
    classifier_editor::rows(editor).at(0).key->setText(QString());
    Q_EMIT classifier_editor::rows(editor).at(0).key->textEdited(QString());
    click(classifier_editor::saveButton(editor));
    // The refusal comes from the relay, so the error card fills in only after the request returns.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view_testing::errorCardText(editor).isEmpty(); }, 10000));
    EXPECT_TRUE(view_testing::errorCardText(editor).startsWith(QStringLiteral("EVERY DIMENSION NEEDS A KEY")))
        << view_testing::errorCardText(editor).toStdString();
    // Two dimensions with one key pass the form too, and the relay names the key.
    classifier_editor::rows(editor).at(0).key->setText(QStringLiteral("audience"));
    Q_EMIT classifier_editor::rows(editor).at(0).key->textEdited(QStringLiteral("audience"));
    // The second key differs only in case and blanks, and the relay reports 'audience' as used
    // twice, so the two count as one key.
    classifier_editor::rows(editor).at(1).key->setText(QStringLiteral(" AUDIENCE "));
    Q_EMIT classifier_editor::rows(editor).at(1).key->textEdited(QStringLiteral(" AUDIENCE "));
    click(classifier_editor::saveButton(editor));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return view_testing::errorCardText(editor).startsWith(QStringLiteral("DIMENSION KEY 'audience' IS USED TWICE")); },
        10000))
        << view_testing::errorCardText(editor).toStdString();
    // Six adds on top of the two rows reach eight and disable the add button; removing a row
    // enables it again.
    for (int i = 0; i < 6; ++i)
        click(classifier_editor::addButton(editor));
    EXPECT_EQ(classifier_editor::rows(editor).size(), 8);
    EXPECT_FALSE(classifier_editor::addButton(editor)->isEnabled());
    click(classifier_editor::rows(editor).at(7).remove);
    EXPECT_EQ(classifier_editor::rows(editor).size(), 7);
    EXPECT_TRUE(classifier_editor::addButton(editor)->isEnabled());
    editor->close();

    // Deleting removes the card and its rows without a reload.
    click(classifier_sheet::cards(sheet).at(0).remove);
    ASSERT_TRUE(QTest::qWaitFor([&] { return classifier_sheet::cards(sheet).size() == 1 && !sheet->model()->working(); }, 10000));
    // No succeeded activity is left: the deleted classifier's rows went with it, and the remaining
    // one never had any.
    EXPECT_TRUE(std::none_of(sheet->model()->activity().begin(), sheet->model()->activity().end(),
                             [](const ClassificationActivity &a) { return a.status == QStringLiteral("succeeded"); }));
    sheet->close();
}
