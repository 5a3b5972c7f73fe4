#pragma once

// The parts of the orchestrator, provider, preset, classifier and project screens as the screen
// tests find them: through the widget tree, by the object names the views give their widgets.
// One namespace per screen; each function takes the screen (or the card) it looks in.

#include "support/ViewTesting.h"

#include "agents/AgentRunStore.h"
#include "agents/views/RunCardView.h"
#include "presets/views/ClassifierEditorView.h"
#include "presets/views/PresetEditorView.h"
#include "providers/views/ProviderEditorView.h"
#include "ui/ActivityIndicator.h"
#include "ui/Alert.h"
#include "ui/ClippedText.h"
#include "ui/Disclosure.h"
#include "ui/DotMark.h"
#include "ui/DropDown.h"
#include "ui/ElidedText.h"
#include "ui/InkButton.h"
#include "ui/LabelText.h"
#include "ui/LongText.h"
#include "ui/PlainButton.h"
#include "ui/RowList.h"
#include "ui/SegmentedPicker.h"
#include "ui/Slider.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>

namespace sheet_probes {

using view_testing::child;

/// The children of that name under `root`, in tree order (the order they were made in).
template<class T = QWidget>
QList<T *> all(const QWidget *root, const QString &name)
{
    return root->findChildren<T *>(name);
}

/// The rows named `name` made so far, in the order of their lists (a row made again after a change
/// stands where its record is, whenever its widget was made).
inline QList<QWidget *> listed(const QWidget *root, const QString &name)
{
    QList<QWidget *> rows;
    for (const RowList *list : root->findChildren<RowList *>()) {
        for (int i = 0; i < list->made(); ++i) {
            if (QWidget *row = list->rowAt(i); row && row->objectName() == name)
                rows << row;
        }
    }
    return rows;
}

/// The first child of that type that is not hidden (a sheet shows one editor at a time; one
/// that was closed goes on the next turn of the event loop), or null.
template<class T>
T *shownChild(const QWidget *root)
{
    for (T *found : root->findChildren<T *>()) {
        if (!found->isHidden())
            return found;
    }
    return nullptr;
}

/// The child of that name, or null when there is none (for parts a screen shows only at times).
template<class T = QWidget>
T *maybeChild(const QWidget *root, const QString &name)
{
    return root ? root->findChild<T *>(name) : nullptr;
}

// One run of the orchestrator's list.
namespace run_card {
inline PlainButton *cancelButton(const QWidget *card) { return child<PlainButton>(card, QStringLiteral("cancelButton")); }
inline Disclosure *outputToggle(const QWidget *card) { return child<Disclosure>(card, QStringLiteral("outputToggle")); }
inline PlainButton *copyButton(const QWidget *card) { return child<PlainButton>(card, QStringLiteral("copyButton")); }
inline ElidedText *presetLabel(const QWidget *card) { return child<ElidedText>(card, QStringLiteral("preset")); }
/// The task on at most two lines, whole in its tooltip.
inline ClippedText *promptText(const QWidget *card) { return child<ClippedText>(card, QStringLiteral("prompt")); }
inline QLabel *statusLabel(const QWidget *card) { return child<QLabel>(card, QStringLiteral("status")); }
inline QWidget *workingRow(const QWidget *card) { return child<QWidget>(card, QStringLiteral("workingRow")); }
inline QPlainTextEdit *outputText(const QWidget *card) { return child<QPlainTextEdit>(card, QStringLiteral("outputText")); }
} // namespace run_card

// The orchestrator sheet.
namespace orchestrator {
inline SegmentedPicker *lanePicker(const QWidget *sheet) { return child<SegmentedPicker>(sheet, QStringLiteral("lanePicker")); }
inline SegmentedPicker *safetyPicker(const QWidget *sheet) { return child<SegmentedPicker>(sheet, QStringLiteral("safetyPicker")); }
inline DropDown *presetPicker(const QWidget *sheet) { return child<DropDown>(sheet, QStringLiteral("presetPicker")); }
inline QWidget *presetSection(const QWidget *sheet) { return child<QWidget>(sheet, QStringLiteral("presetSection")); }
inline QCheckBox *contextSwitch(const QWidget *sheet) { return child<QCheckBox>(sheet, QStringLiteral("contextSwitch")); }
inline QPlainTextEdit *taskEditor(const QWidget *sheet) { return child<QPlainTextEdit>(sheet, QStringLiteral("taskEditor")); }
inline PlainButton *launchButton(const QWidget *sheet) { return child<PlainButton>(sheet, QStringLiteral("launchButton")); }
/// "n ACTIVE · 4 MAX", under the title.
inline QLabel *countLine(const QWidget *sheet) { return child<QLabel>(sheet, QStringLiteral("caption")); }
inline QLabel *capWarning(const QWidget *sheet) { return child<QLabel>(sheet, QStringLiteral("capWarning")); }
/// The text of the composer's error card.
inline QLabel *errorCard(const QWidget *sheet)
{
    return child<QLabel>(child(sheet, QStringLiteral("launchError")), QStringLiteral("errorCardText"));
}
inline QLabel *laneExplanation(const QWidget *sheet) { return child<QLabel>(sheet, QStringLiteral("laneExplanation")); }
inline QLabel *boundaryExplanation(const QWidget *sheet) { return child<QLabel>(sheet, QStringLiteral("boundaryExplanation")); }
inline QLabel *presetExplanation(const QWidget *sheet) { return child<QLabel>(sheet, QStringLiteral("presetExplanation")); }
inline LabelText *runsHeader(const QWidget *sheet) { return child<LabelText>(sheet, QStringLiteral("runsHeader")); }
inline QLabel *folderLabel(const QWidget *sheet) { return child<QLabel>(sheet, QStringLiteral("folderLabel")); }
inline QLabel *emptyText(const QWidget *sheet) { return child<QLabel>(sheet, QStringLiteral("emptyText")); }
inline ActivityIndicator *preparingIndicator(const QWidget *sheet)
{
    return child<ActivityIndicator>(sheet, QStringLiteral("progress"));
}

/// The card of a run, when the list shows it.
inline RunCardView *card(const QWidget *sheet, const QUuid &id)
{
    for (RunCardView *card : sheet->findChildren<RunCardView *>()) {
        if (card->runId() == id)
            return card;
    }
    return nullptr;
}

/// True once the list shows the store's runs as they are now, one card each and no other card
/// (a change of the runs is shown on a later turn of the event loop).
inline bool showsRuns(const QWidget *sheet, const AgentRunStore &store)
{
    const QList<AgentRun> runs = store.runs();
    if (sheet->findChildren<RunCardView *>().size() != runs.size())
        return false;
    for (const AgentRun &run : runs) {
        const RunCardView *shown = card(sheet, run.id);
        if (!shown || !(shown->run() == run))
            return false;
    }
    return true;
}
} // namespace orchestrator

// The lane editor.
namespace provider_editor {
inline QLineEdit *laneId(const QWidget *editor) { return child<QLineEdit>(editor, QStringLiteral("laneId")); }
inline QLineEdit *clientModel(const QWidget *editor) { return child<QLineEdit>(editor, QStringLiteral("clientModel")); }
inline DropDown *tierPicker(const QWidget *editor) { return child<DropDown>(editor, QStringLiteral("tier")); }
inline QLineEdit *provider(const QWidget *editor) { return child<QLineEdit>(editor, QStringLiteral("provider")); }
inline QLineEdit *displayName(const QWidget *editor) { return child<QLineEdit>(editor, QStringLiteral("displayName")); }
inline QLineEdit *upstreamModel(const QWidget *editor) { return child<QLineEdit>(editor, QStringLiteral("upstreamModel")); }
inline SegmentedPicker *protocolPicker(const QWidget *editor) { return child<SegmentedPicker>(editor, QStringLiteral("protocol")); }
inline QLineEdit *endpoint(const QWidget *editor) { return child<QLineEdit>(editor, QStringLiteral("endpoint")); }
inline QLineEdit *apiKey(const QWidget *editor) { return child<QLineEdit>(editor, QStringLiteral("apiKey")); }
inline QLineEdit *contextWindow(const QWidget *editor) { return child<QLineEdit>(editor, QStringLiteral("contextWindow")); }
inline QLineEdit *latency(const QWidget *editor) { return child<QLineEdit>(editor, QStringLiteral("latency")); }
inline QLineEdit *inputCost(const QWidget *editor) { return child<QLineEdit>(editor, QStringLiteral("inputCost")); }
inline QLineEdit *outputCost(const QWidget *editor) { return child<QLineEdit>(editor, QStringLiteral("outputCost")); }
inline Slider *quality(const QWidget *editor) { return child<Slider>(editor, QStringLiteral("quality")); }
/// The quality score's label as shown ("QUALITY SCORE 80").
inline QLabel *qualityLabel(const QWidget *editor) { return child<QLabel>(editor, QStringLiteral("qualityLabel")); }
/// The checkbox of a capability ("reasoning", "long_context", …).
inline QCheckBox *capability(const QWidget *editor, const QString &name)
{
    return child<QCheckBox>(editor, QStringLiteral("capability:") + name);
}
inline QCheckBox *zdrBox(const QWidget *editor) { return child<QCheckBox>(editor, QStringLiteral("zdr")); }
inline PlainButton *saveButton(const QWidget *editor) { return child<PlainButton>(editor, QStringLiteral("save")); }
} // namespace provider_editor

// The provider sheet.
namespace provider_sheet {
/// A lane's card; `zdr` is null for a lane without the ZDR badge.
struct Card {
    QWidget *box = nullptr;
    DotMark *mark = nullptr;
    QLabel *title = nullptr;
    QWidget *zdr = nullptr;
    QLabel *route = nullptr;
    QLabel *cost = nullptr;
    QLabel *result = nullptr;
    PlainButton *edit = nullptr;
    PlainButton *test = nullptr;
    PlainButton *remove = nullptr;
};

/// The cards made so far, in the order of the inventory.
inline QList<Card> cards(const QWidget *sheet)
{
    QList<Card> cards;
    for (QWidget *box : listed(sheet, QStringLiteral("providerCard"))) {
        cards.append({box, maybeChild<DotMark>(box, QStringLiteral("credentialMark")),
                      maybeChild<QLabel>(box, QStringLiteral("laneName")), maybeChild(box, QStringLiteral("zdrBadge")),
                      maybeChild<QLabel>(box, QStringLiteral("routeLine")), maybeChild<QLabel>(box, QStringLiteral("costLine")),
                      maybeChild<QLabel>(box, QStringLiteral("testResult")), maybeChild<PlainButton>(box, QStringLiteral("edit")),
                      maybeChild<PlainButton>(box, QStringLiteral("test")), maybeChild<PlainButton>(box, QStringLiteral("delete"))});
    }
    return cards;
}
inline QWidget *emptyState(const QWidget *sheet) { return child(sheet, QStringLiteral("emptyState")); }
inline QWidget *securityNote(const QWidget *sheet) { return child(sheet, QStringLiteral("securityNote")); }
inline PlainButton *addButton(const QWidget *sheet) { return child<PlainButton>(sheet, QStringLiteral("addProvider")); }
/// The lane editor being shown, if any.
inline ProviderEditorView *editor(const QWidget *sheet) { return shownChild<ProviderEditorView>(sheet); }
} // namespace provider_sheet

// The preset editor.
namespace preset_editor {
inline QLineEdit *slugField(const QWidget *editor) { return child<QLineEdit>(editor, QStringLiteral("slug")); }
/// The primary model: a drop-down of the relay's models, or a field when it lists none.
inline DropDown *modelPicker(const QWidget *editor) { return child<DropDown>(editor, QStringLiteral("model")); }
inline QLineEdit *modelField(const QWidget *editor) { return child<QLineEdit>(editor, QStringLiteral("model")); }
inline QLineEdit *fallbacksField(const QWidget *editor) { return child<QLineEdit>(editor, QStringLiteral("fallbacks")); }
inline DropDown *tierPicker(const QWidget *editor) { return child<DropDown>(editor, QStringLiteral("tier")); }
inline DropDown *sortPicker(const QWidget *editor) { return child<DropDown>(editor, QStringLiteral("sort")); }
inline QPlainTextEdit *promptEditor(const QWidget *editor) { return child<QPlainTextEdit>(editor, QStringLiteral("prompt")); }
inline QLineEdit *maxTokensField(const QWidget *editor) { return child<QLineEdit>(editor, QStringLiteral("maxTokens")); }
inline QLineEdit *temperatureField(const QWidget *editor) { return child<QLineEdit>(editor, QStringLiteral("temperature")); }
inline QLineEdit *topPField(const QWidget *editor) { return child<QLineEdit>(editor, QStringLiteral("topP")); }
inline DropDown *formatPicker(const QWidget *editor) { return child<DropDown>(editor, QStringLiteral("format")); }
inline QCheckBox *healingBox(const QWidget *editor) { return child<QCheckBox>(editor, QStringLiteral("healing")); }
inline QCheckBox *compressionBox(const QWidget *editor) { return child<QCheckBox>(editor, QStringLiteral("compression")); }
inline PlainButton *saveButton(const QWidget *editor) { return child<PlainButton>(editor, QStringLiteral("save")); }
} // namespace preset_editor

// The preset sheet.
namespace preset_sheet {
/// A preset's card; `prompt` is null without a system prompt, `history` empty with one version.
struct Card {
    QWidget *box = nullptr;
    QLabel *reference = nullptr;
    QLabel *badge = nullptr;
    QLabel *configuration = nullptr;
    QLabel *prompt = nullptr;
    PlainButton *edit = nullptr;
    PlainButton *remove = nullptr;
    QList<PlainButton *> history;
};

/// The cards made so far, in the order of the list.
inline QList<Card> cards(const QWidget *sheet)
{
    QList<Card> cards;
    for (QWidget *box : listed(sheet, QStringLiteral("presetCard"))) {
        cards.append({box, maybeChild<QLabel>(box, QStringLiteral("reference")),
                      maybeChild<QLabel>(box, QStringLiteral("versionBadge")),
                      maybeChild<QLabel>(box, QStringLiteral("configuration")), maybeChild<QLabel>(box, QStringLiteral("prompt")),
                      maybeChild<PlainButton>(box, QStringLiteral("edit")), maybeChild<PlainButton>(box, QStringLiteral("delete")),
                      all<PlainButton>(box, QStringLiteral("history"))});
    }
    return cards;
}
inline QWidget *emptyState(const QWidget *sheet) { return child(sheet, QStringLiteral("emptyState")); }
inline PlainButton *createButton(const QWidget *sheet) { return child<PlainButton>(sheet, QStringLiteral("createPreset")); }
/// The editor shown over the sheet, if any.
inline presets::views::PresetEditorView *editor(const QWidget *sheet)
{
    return shownChild<presets::views::PresetEditorView>(sheet);
}
} // namespace preset_sheet

// The classifier editor.
namespace classifier_editor {
/// A dimension's block.
struct Row {
    QWidget *block = nullptr;
    QLineEdit *key = nullptr;
    QLineEdit *label = nullptr;
    QLineEdit *values = nullptr;
    PlainButton *remove = nullptr;
};

/// The dimensions shown, in order (a removed block goes on a later turn of the event loop).
inline QList<Row> rows(const QWidget *editor)
{
    QList<Row> rows;
    for (QWidget *block : all(editor, QStringLiteral("dimension"))) {
        if (view_testing::shownIn(block, editor)) {
            rows.append({block, maybeChild<QLineEdit>(block, QStringLiteral("key")),
                         maybeChild<QLineEdit>(block, QStringLiteral("label")),
                         maybeChild<QLineEdit>(block, QStringLiteral("values")),
                         maybeChild<PlainButton>(block, QStringLiteral("remove"))});
        }
    }
    return rows;
}
inline QLineEdit *nameField(const QWidget *editor) { return child<QLineEdit>(editor, QStringLiteral("name")); }
inline DropDown *modelPicker(const QWidget *editor) { return child<DropDown>(editor, QStringLiteral("model")); }
inline Slider *rateSlider(const QWidget *editor) { return child<Slider>(editor, QStringLiteral("rate")); }
inline LabelText *rateLabel(const QWidget *editor) { return child<LabelText>(editor, QStringLiteral("rateLabel")); }
inline QCheckBox *activeBox(const QWidget *editor) { return child<QCheckBox>(editor, QStringLiteral("active")); }
inline QPlainTextEdit *promptEditor(const QWidget *editor) { return child<QPlainTextEdit>(editor, QStringLiteral("prompt")); }
/// "dimensions n/8".
inline LabelText *counter(const QWidget *editor) { return child<LabelText>(editor, QStringLiteral("counter")); }
inline PlainButton *addButton(const QWidget *editor) { return child<PlainButton>(editor, QStringLiteral("addDimension")); }
inline PlainButton *saveButton(const QWidget *editor) { return child<PlainButton>(editor, QStringLiteral("save")); }
} // namespace classifier_editor

// The classifier sheet.
namespace classifier_sheet {
/// One recent classification on a card.
struct ActivityRow {
    QLabel *status = nullptr;
    QLabel *result = nullptr;
    QLabel *model = nullptr;
};
struct Card {
    QWidget *box = nullptr;
    DotMark *mark = nullptr;
    QLabel *name = nullptr;
    QLabel *summary = nullptr;
    QLabel *counts = nullptr;
    QList<ActivityRow> rows;
    PlainButton *edit = nullptr;
    PlainButton *remove = nullptr;
};

/// The cards made so far, in the order of the list.
inline QList<Card> cards(const QWidget *sheet)
{
    QList<Card> cards;
    for (QWidget *box : listed(sheet, QStringLiteral("classifierCard"))) {
        Card card{box, maybeChild<DotMark>(box, QStringLiteral("activeMark")), maybeChild<QLabel>(box, QStringLiteral("name")),
                  maybeChild<QLabel>(box, QStringLiteral("summary")), maybeChild<QLabel>(box, QStringLiteral("counts")), {},
                  maybeChild<PlainButton>(box, QStringLiteral("edit")), maybeChild<PlainButton>(box, QStringLiteral("delete"))};
        const QList<QLabel *> statuses = all<QLabel>(box, QStringLiteral("activityStatus"));
        const QList<QLabel *> results = all<QLabel>(box, QStringLiteral("activityResult"));
        const QList<QLabel *> models = all<QLabel>(box, QStringLiteral("activityModel"));
        for (qsizetype i = 0; i < statuses.size() && i < results.size() && i < models.size(); ++i)
            card.rows.append({statuses.at(i), results.at(i), models.at(i)});
        cards.append(card);
    }
    return cards;
}
inline QWidget *emptyState(const QWidget *sheet) { return child(sheet, QStringLiteral("emptyState")); }
inline PlainButton *createButton(const QWidget *sheet) { return child<PlainButton>(sheet, QStringLiteral("createClassifier")); }
/// The editor shown over the sheet, if any.
inline presets::views::ClassifierEditorView *editor(const QWidget *sheet)
{
    return shownChild<presets::views::ClassifierEditorView>(sheet);
}
} // namespace classifier_sheet

// The project row under the main window's header.
namespace project_picker {
inline PlainButton *menuButton(const QWidget *picker) { return child<PlainButton>(picker, QStringLiteral("projectMenuButton")); }
inline QMenu *menu(const QWidget *picker) { return child<QMenu>(picker, QStringLiteral("projectMenu")); }
/// The project rows once the menu is built; null when there is no selectable project.
inline QListWidget *projectList(const QWidget *picker) { return maybeChild<QListWidget>(picker, QStringLiteral("projectList")); }
/// "Terminal still in …" with "Restart here".
inline QWidget *restartLine(const QWidget *picker) { return child(picker, QStringLiteral("restartLine")); }
inline QLabel *restartText(const QWidget *picker) { return child<QLabel>(picker, QStringLiteral("restartText")); }
inline PlainButton *restartButton(const QWidget *picker) { return child<PlainButton>(picker, QStringLiteral("restartHere")); }
/// The question before a restart that would end running programs, until it is gone.
inline Alert *restartAlert(const QWidget *picker) { return maybeChild<Alert>(picker, QStringLiteral("restartAlert")); }
} // namespace project_picker

// The project context panel.
namespace context_panel {
/// The project root, under the title.
inline QLabel *rootLabel(const QWidget *panel) { return child<QLabel>(panel, QStringLiteral("caption")); }
inline QLabel *syncedCount(const QWidget *panel) { return child<QLabel>(panel, QStringLiteral("syncedCount")); }
inline QLabel *noGuidesText(const QWidget *panel) { return child<QLabel>(panel, QStringLiteral("noGuides")); }
inline InkButton *syncButton(const QWidget *panel) { return child<InkButton>(panel, QStringLiteral("syncButton")); }
inline LabelText *itemsLabel(const QWidget *panel) { return child<LabelText>(panel, QStringLiteral("itemsLabel")); }
inline QLabel *noItemsText(const QWidget *panel) { return child<QLabel>(panel, QStringLiteral("noItems")); }
/// The text of each guide row ("AGENTS.md · 120 CHARS · synced"), in list order.
inline QStringList guideRows(const QWidget *panel)
{
    QStringList rows;
    for (QWidget *row : all(panel, QStringLiteral("guideRow")))
        rows << row->property("rowText").toString();
    return rows;
}
/// The texts of each item row, in list order: title, source and content, each before it is cut to fit.
inline QList<QStringList> itemRows(const QWidget *panel)
{
    QList<QStringList> rows;
    for (QWidget *row : all(panel, QStringLiteral("itemRow"))) {
        rows.append({child<ElidedText>(row, QStringLiteral("itemTitle"))->fullText(),
                     child<ElidedText>(row, QStringLiteral("itemSource"))->fullText(),
                     child<ClippedText>(row, QStringLiteral("itemContent"))->fullText()});
    }
    return rows;
}
/// The DELETE buttons of the item rows, in list order.
inline QList<PlainButton *> deleteButtons(const QWidget *panel)
{
    QList<PlainButton *> buttons;
    for (QWidget *row : all(panel, QStringLiteral("itemRow")))
        buttons << child<PlainButton>(row, QStringLiteral("deleteButton"));
    return buttons;
}
inline QLineEdit *titleField(const QWidget *panel) { return child<QLineEdit>(panel, QStringLiteral("noteTitle")); }
inline QPlainTextEdit *contentEditor(const QWidget *panel) { return child<QPlainTextEdit>(panel, QStringLiteral("noteContent")); }
inline PlainButton *addButton(const QWidget *panel) { return child<PlainButton>(panel, QStringLiteral("addButton")); }
inline QLineEdit *queryField(const QWidget *panel) { return child<QLineEdit>(panel, QStringLiteral("query")); }
inline PlainButton *buildButton(const QWidget *panel) { return child<PlainButton>(panel, QStringLiteral("buildButton")); }
inline QWidget *packRow(const QWidget *panel) { return child(panel, QStringLiteral("packRow")); }
inline Disclosure *packDisclosure(const QWidget *panel) { return child<Disclosure>(panel, QStringLiteral("packDisclosure")); }
inline LongText *packText(const QWidget *panel) { return child<LongText>(panel, QStringLiteral("packText")); }
inline PlainButton *copyButton(const QWidget *panel) { return child<PlainButton>(panel, QStringLiteral("copyButton")); }
/// The delete confirmation, until it is gone.
inline Alert *deleteAlert(const QWidget *panel) { return maybeChild<Alert>(panel, QStringLiteral("deleteAlert")); }
} // namespace context_panel

// The integrations sheet.
namespace integrations {
/// The connect button of a toolkit, once its row is made.
inline PlainButton *connectButton(const QWidget *sheet, const QString &slug)
{
    return maybeChild<PlainButton>(sheet, QStringLiteral("connect:") + slug);
}
} // namespace integrations

} // namespace sheet_probes
