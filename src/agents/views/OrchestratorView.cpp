/*
 * Builds the agent orchestrator sheet: a scrolling composer column on the left (lane, API preset,
 * permission boundary, shared context, task, launch) and a run list of cards on the right. User
 * edits in the composer go straight to the AgentOrchestrator through its setters. The
 * orchestrator's change signals call the refresh methods, which push its state back into the
 * widgets, so each widget shows what the orchestrator holds. Run store changes are gathered into
 * one refreshRuns per event loop turn, which matches cards to runs by id. Presets are requested
 * only on the first show.
 */
#include "agents/views/OrchestratorView.h"

#include "agents/AgentRunStore.h"
#include "ui/ActivityIndicator.h"
#include "agents/views/RunCardView.h"
#include "ui/DropDown.h"
#include "ui/ElidedText.h"
#include "ui/ErrorCard.h"
#include "ui/Kit.h"
#include "ui/PlainButton.h"
#include "ui/SegmentedPicker.h"
#include "ui/LabelText.h"
#include "ui/OutlinedBox.h"
#include "ui/RuleView.h"
#include "ui/Theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Adds a zero-margin column with 5 px spacing to the parent and returns it for the caller to fill;
// the parent layout owns it.
QVBoxLayout *section(QVBoxLayout *parent)
{
    auto *layout = new QVBoxLayout;
    layout->setSpacing(5);
    layout->setContentsMargins(0, 0, 0, 0);
    parent->addLayout(layout);
    return layout;
}

// The first of each pair is the segment's label and the second the value the picker reports, which
// goes to setSelectedLane; the order here is the segment order.
const QList<QPair<QString, QString>> kLanes{
    {QStringLiteral("AUTO ROUTE"), AgentOrchestrator::autoLane},
    {QStringLiteral("CLAUDE"), AgentOrchestrator::claudeLane},
    {QStringLiteral("CODEX"), AgentOrchestrator::codexLane},
    {QStringLiteral("API"), AgentOrchestrator::apiLane},
};

/// The room kept under LAUNCH for the cap warning and a launch failure of up to four lines; only a
/// longer failure takes more, from the task editor.
constexpr int kLaunchNotesRoom = 104;

/// The task editor asks for no more than its minimum, so the column is laid out at what it
/// needs and only the room left over makes the editor taller.
class TaskEditor : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;
    // Reports the minimum height (150, set in buildComposer) as the preferred height, so the
    // layout gives the editor more only through the task section's stretch factor.
    QSize sizeHint() const override { return {QPlainTextEdit::sizeHint().width(), minimumHeight()}; }
};

// One segment per entry of allAgentSafeties, labelled with its raw value in caps; the value is the
// raw value itself, which agentSafetyFromRawValue turns back into a safety when the picker
// changes.
QList<QPair<QString, QString>> safetySegments()
{
    QList<QPair<QString, QString>> segments;
    for (const AgentSafety safety : allAgentSafeties)
        segments.append({Theme::caps(rawValue(safety)), rawValue(safety)});
    return segments;
}

} // namespace

// The widgets are built before the signals are connected and before the refresh calls, because
// every refresh method dereferences the member widgets. m_runStore may be null; every use of it is
// guarded.
OrchestratorView::OrchestratorView(std::shared_ptr<AgentOrchestrator> orchestrator, QWidget *parent)
    : Sheet(QSize(820, 620), QStringLiteral("agent orchestrator"), QString(), parent, Sheet::Panes)
    , m_orchestrator(std::move(orchestrator))
    , m_runStore(m_orchestrator->runStore())
{
    setWindowTitle(QStringLiteral("Agent orchestrator"));

    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setChildrenCollapsible(false);
    m_splitter->setHandleWidth(5);
    // The composer scrolls when its sections (the API lane's preset section, an error card) do
    // not fit above each other, rather than squeezing the task editor below its minimum.
    auto *composerScroll = new QScrollArea(this);
    composerScroll->setObjectName(QStringLiteral("composerScroll"));
    composerScroll->setFrameShape(QFrame::NoFrame);
    composerScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    composerScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    composerScroll->setWidgetResizable(true);
    composerScroll->setMinimumWidth(280);
    composerScroll->setMaximumWidth(340);
    composerScroll->setWidget(buildComposer());
    composerScroll->widget()->setAutoFillBackground(false);
    composerScroll->viewport()->setAutoFillBackground(false);
    m_splitter->addWidget(composerScroll);
    m_splitter->addWidget(buildRunList());
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    // Starting widths of 310 for the composer, inside its 280 to 340 range, and 486 for the run
    // list, whose minimum is 400.
    m_splitter->setSizes({310, 486});
    body()->addWidget(m_splitter, 1);


    AgentOrchestrator *state = m_orchestrator.get();
    connect(state, &AgentOrchestrator::selectedLaneChanged, this, &OrchestratorView::refreshLane);
    connect(state, &AgentOrchestrator::safetyChanged, this, &OrchestratorView::refreshSafety);
    // The context switch has no refresh method; this lambda sets the checkbox to the
    // orchestrator's value directly.
    connect(state, &AgentOrchestrator::includeContextChanged, this,
            [this] { m_contextSwitch->setChecked(m_orchestrator->includeContext()); });
    connect(state, &AgentOrchestrator::presetsChanged, this, &OrchestratorView::refreshPresets);
    connect(state, &AgentOrchestrator::selectedPresetChanged, this, &OrchestratorView::refreshPresets);
    connect(state, &AgentOrchestrator::promptChanged, this, &OrchestratorView::refreshPrompt);
    connect(state, &AgentOrchestrator::isPreparingChanged, this, &OrchestratorView::refreshPreparing);
    connect(state, &AgentOrchestrator::errorMessageChanged, this, &OrchestratorView::refreshError);
    // Without a run store the list stays empty and no runs signal is connected.
    if (m_runStore)
        connect(m_runStore, &AgentRunStore::runsChanged, this, &OrchestratorView::scheduleRunsRefresh);

    // Pushes the current state into every widget once. refreshLane already calls refreshSafety,
    // and refreshPrompt, refreshPreparing and refreshRuns each end in refreshLaunchControl, so
    // some steps run more than once.
    refreshLane();
    refreshSafety();
    refreshPresets();
    refreshPrompt();
    refreshPreparing();
    refreshError();
    refreshWorkingDirectory();
    refreshRuns();
}

OrchestratorView::~OrchestratorView() = default;

// Creates every composer widget the refresh methods use and connects user edits to the
// orchestrator's setters; the widgets are children of the returned composer widget.
QWidget *OrchestratorView::buildComposer()
{
    auto *composer = new QWidget(this);
    composer->setObjectName(QStringLiteral("composer"));
    auto *column = new QVBoxLayout(composer);
    // A right margin only, keeping the controls away from the splitter handle.
    column->setContentsMargins(0, 0, Theme::Spacing::l, 0);
    column->setSpacing(Theme::Spacing::xl);

    // Execution lane
    QVBoxLayout *lane = section(column);
    lane->addWidget(new LabelText(QStringLiteral("execution lane"), composer));
    m_lanePicker = new SegmentedPicker(kLanes, composer);
    m_lanePicker->setObjectName(QStringLiteral("lanePicker"));
    m_lanePicker->setAccessibleName(QStringLiteral("Execution lane"));
    lane->addWidget(m_lanePicker);
    m_laneExplanation = Kit::wrapped(QString(), Theme::smallFont(), Theme::faded(), composer);
    m_laneExplanation->setObjectName(QStringLiteral("laneExplanation"));
    lane->addWidget(m_laneExplanation);

    // Agent preset, for the API lane only
    m_presetSection = new QWidget(composer);
    m_presetSection->setObjectName(QStringLiteral("presetSection"));
    auto *preset = new QVBoxLayout(m_presetSection);
    preset->setContentsMargins(0, 0, 0, 0);
    preset->setSpacing(5);
    preset->addWidget(new LabelText(QStringLiteral("versioned agent role"), m_presetSection));
    m_presetPicker = new DropDown(m_presetSection);
    m_presetPicker->setObjectName(QStringLiteral("presetPicker"));
    m_presetPicker->setAccessibleName(QStringLiteral("Agent preset"));
    m_presetPicker->setFont(Theme::smallFont());
    m_presetPicker->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    preset->addWidget(m_presetPicker);
    m_presetExplanation = Kit::wrapped(QString(), Theme::smallFont(), Theme::faded(), m_presetSection);
    m_presetExplanation->setObjectName(QStringLiteral("presetExplanation"));
    preset->addWidget(m_presetExplanation);
    column->addWidget(m_presetSection);

    // Permission boundary
    QVBoxLayout *boundary = section(column);
    boundary->addWidget(new LabelText(QStringLiteral("permission boundary"), composer));
    m_safetyPicker = new SegmentedPicker(safetySegments(), composer);
    m_safetyPicker->setObjectName(QStringLiteral("safetyPicker"));
    m_safetyPicker->setAccessibleName(QStringLiteral("Permission boundary"));
    boundary->addWidget(m_safetyPicker);
    m_boundaryExplanation = Kit::wrapped(QString(), Theme::smallFont(), Theme::faded(), composer);
    m_boundaryExplanation->setObjectName(QStringLiteral("boundaryExplanation"));
    boundary->addWidget(m_boundaryExplanation);

    // Shared context
    m_contextSwitch = Kit::checkBox(QStringLiteral("INCLUDE SHARED PROJECT CONTEXT"), composer);
    m_contextSwitch->setObjectName(QStringLiteral("contextSwitch"));
    // Set before the toggled connection below is made, so this first value is not written back to
    // the orchestrator.
    m_contextSwitch->setChecked(m_orchestrator->includeContext());
    column->addWidget(m_contextSwitch);

    // Task
    QVBoxLayout *task = section(column);
    task->addWidget(new LabelText(QStringLiteral("task"), composer));
    auto *frame = new OutlinedBox(nullptr, composer);
    frame->contentLayout()->setContentsMargins(7, 7, 7, 7);   // 6 of padding inside the 1 px outline
    m_taskEditor = new TaskEditor(frame);
    m_taskEditor->setObjectName(QStringLiteral("taskEditor"));
    m_taskEditor->setFont(Theme::bodyFont());
    m_taskEditor->setFrameShape(QFrame::NoFrame);
    m_taskEditor->setTabChangesFocus(true);
    m_taskEditor->document()->setDocumentMargin(0);
    // The height that TaskEditor::sizeHint reports as its preferred height.
    m_taskEditor->setMinimumHeight(150);
    frame->contentLayout()->addWidget(m_taskEditor);
    frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    task->addWidget(frame, 1);
    // The task section takes the column's spare vertical room, and inside it the outlined frame
    // does.
    column->setStretchFactor(task, 1);

    // Launch
    m_launchButton = Kit::inkButton(QStringLiteral("LAUNCH AGENT"), composer);
    m_launchButton->setObjectName(QStringLiteral("launchButton"));
    m_launchButton->row()->setContentsMargins(Theme::Spacing::xl, 9, Theme::Spacing::xl, 9);
    // Stretches on both sides of the row center the button's title.
    m_launchButton->row()->insertStretch(0, 1);
    m_launchButton->row()->addStretch(1);
    m_launchButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(m_launchButton);

    // What appears under LAUNCH takes its room from the space below it, never from the task editor:
    // a launch that fails must not move the button out from under the pointer that pressed it.
    auto *notes = new QWidget(composer);
    notes->setObjectName(QStringLiteral("launchNotes"));
    // The notes keep kLaunchNotesRoom (104) even when the warning and error are hidden, so their
    // appearing does not move LAUNCH.
    notes->setMinimumHeight(kLaunchNotesRoom);
    auto *notesColumn = new QVBoxLayout(notes);
    notesColumn->setContentsMargins(0, 0, 0, 0);
    notesColumn->setSpacing(Theme::Spacing::xl);
    m_capWarning = Kit::wrapped(QString(), Theme::smallFont(), Theme::hushed(), notes);
    m_capWarning->setObjectName(QStringLiteral("capWarning"));
    // The warning text never changes; refreshLaunchControl only shows or hides it.
    m_capWarning->setText(AgentOrchestrator::capReachedMessage);
    notesColumn->addWidget(m_capWarning);

    m_errorBox = new ErrorCard(notes, Theme::Spacing::m);
    // Apart from the sheet's own error card.
    m_errorBox->setObjectName(QStringLiteral("launchError"));
    notesColumn->addWidget(m_errorBox);
    // The trailing stretch keeps the warning and error at the top of the reserved room.
    notesColumn->addStretch(1);
    column->addWidget(notes);

    connect(m_lanePicker, &SegmentedPicker::valueChanged, this,
            [this](const QString &value) { m_orchestrator->setSelectedLane(value); });
    connect(m_safetyPicker, &SegmentedPicker::valueChanged, this, [this](const QString &value) {
        // A value that maps to no safety is ignored.
        if (const auto safety = agentSafetyFromRawValue(value))
            m_orchestrator->setSafety(*safety);
    });
    // Uses activated, which Qt emits only for a user's choice, so the clear, addItem and
    // setCurrentIndex calls in refreshPresets write nothing back. The item data is a preset slug,
    // or an empty string for ROUTER DEFAULTS.
    connect(m_presetPicker, &QComboBox::activated, this,
            [this](int index) { m_orchestrator->setSelectedPreset(m_presetPicker->itemData(index).toString()); });
    connect(m_contextSwitch, &QCheckBox::toggled, this,
            [this](bool checked) { m_orchestrator->setIncludeContext(checked); });
    // textChanged also fires when refreshPrompt sets the text; refreshPrompt sets it only when it
    // differs, so the round trip stops after one pass.
    connect(m_taskEditor, &QPlainTextEdit::textChanged, this,
            [this] { m_orchestrator->setPrompt(m_taskEditor->toPlainText()); });
    // canLaunch is checked again on click, not only through the button's enabled state.
    connect(m_launchButton, &QAbstractButton::clicked, this, [this] {
        if (m_orchestrator->canLaunch())
            m_orchestrator->launch();
    });
    return composer;
}

// Builds the header, the empty-state pane and the scrolling card column; refreshRuns shows either
// the empty pane or the scroll area, never both.
QWidget *OrchestratorView::buildRunList()
{
    auto *pane = new QWidget(this);
    pane->setMinimumWidth(400);
    auto *column = new QVBoxLayout(pane);
    column->setContentsMargins(Theme::Spacing::l, 0, 0, 0);
    column->setSpacing(7);

    auto *header = new QHBoxLayout;
    m_runsHeader = new LabelText(QString(), pane);
    m_runsHeader->setObjectName(QStringLiteral("runsHeader"));
    header->addWidget(m_runsHeader);
    header->addStretch(0);
    auto *folder = new ElidedText(QString(), Theme::smallFont(), Theme::pale(), pane);
    // An ignored horizontal policy keeps a long folder path from widening the pane; the label
    // elides the text to the width it is given.
    folder->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    folder->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_folderLabel = folder;
    m_folderLabel->setObjectName(QStringLiteral("folderLabel"));
    header->addWidget(m_folderLabel, 1);
    column->addLayout(header);
    column->addWidget(new RuleView(pane));

    m_emptyPane = new QWidget(pane);
    auto *empty = new QVBoxLayout(m_emptyPane);
    empty->setContentsMargins(0, 0, 0, 0);
    m_emptyText = Kit::text(QString(), Theme::bodyFont(), Theme::faded(), m_emptyPane, Kit::Wrap::Yes);
    m_emptyText->setObjectName(QStringLiteral("emptyText"));
    m_emptyText->setText(QStringLiteral("Launch Claude and Codex work here. Runs execute concurrently and their "
                                        "input/output is captured in the relay."));
    m_emptyText->setAlignment(Qt::AlignCenter);
    m_emptyText->setMargin(30);
    empty->addWidget(m_emptyText);
    empty->addStretch(1);
    column->addWidget(m_emptyPane, 1);

    m_scroll = new QScrollArea(pane);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *cards = new QWidget(m_scroll);
    cards->setAutoFillBackground(true);
    m_cardsLayout = new QVBoxLayout(cards);
    m_cardsLayout->setContentsMargins(0, 0, 0, 0);
    m_cardsLayout->setSpacing(Theme::Spacing::m);
    // The only stretch sits at the end; refreshRuns inserts cards at indexes 0 to n-1, which keeps
    // them above it.
    m_cardsLayout->addStretch(1);
    m_scroll->setWidget(cards);
    column->addWidget(m_scroll, 1);
    return pane;
}

// Texts

QString OrchestratorView::laneExplanationText(const QString &lane)
{
    // Any lane other than auto and API, that is the Claude and Codex lanes, gets the last text.
    if (lane == AgentOrchestrator::autoLane)
        return QStringLiteral("Routes between healthy Claude/Codex subscription CLIs; no API spend.");
    if (lane == AgentOrchestrator::apiLane)
        return QStringLiteral("Uses the API gateway, hard budgets, provider health, and fallbacks. Analysis-only; "
                              "it does not edit files.");
    return QStringLiteral("Explicit local CLI override; the routing decision is bypassed.");
}

// The API lane is checked first, so its text ignores safety; otherwise plan gets the read-only
// text and every other safety the edit text.
QString OrchestratorView::boundaryExplanationText(const QString &lane, AgentSafety safety)
{
    if (lane == AgentOrchestrator::apiLane)
        return QStringLiteral("API workers return analysis text only and never receive workspace write access.");
    if (safety == AgentSafety::plan)
        return QStringLiteral("Read-only analysis. The agent cannot modify the workspace.");
    return QStringLiteral("Workspace-scoped edits. No sandbox or permission bypass flags.");
}

// An empty selection is the ROUTER DEFAULTS item.
QString OrchestratorView::presetExplanationText(const QString &selectedPreset)
{
    return selectedPreset.isEmpty()
               ? QStringLiteral("Uses request defaults and the account routing policy.")
               : QStringLiteral("Uses the designated role version; request context is still added for this project.");
}

QString OrchestratorView::presetLabel(const InferencePreset &preset)
{
    // For example, slug "reviewer" with designated version 3 gives "@preset/reviewer · v3", then
    // passed through Theme::caps.
    return Theme::caps(QStringLiteral("@preset/%1 · v%2").arg(preset.slug).arg(preset.designated_version.version));
}

// Refreshes

void OrchestratorView::showEvent(QShowEvent *event)
{
    Sheet::showEvent(event);
    // Presets load at most once per view, on the first show rather than at construction.
    if (!m_presetsRequested) {
        m_presetsRequested = true;
        m_orchestrator->loadPresets();
    }
}

void OrchestratorView::refreshLane()
{
    const QString lane = m_orchestrator->selectedLane();
    m_lanePicker->setValue(lane);
    m_laneExplanation->setText(laneExplanationText(lane));
    // Outside the API lane the preset section is hidden; in it the safety picker is disabled,
    // since the boundary text there does not depend on safety.
    m_presetSection->setVisible(lane == AgentOrchestrator::apiLane);
    m_safetyPicker->setEnabled(lane != AgentOrchestrator::apiLane);
    // The boundary text depends on the lane, so a lane change must refresh it.
    refreshSafety();
}

void OrchestratorView::refreshSafety()
{
    m_safetyPicker->setValue(rawValue(m_orchestrator->safety()));
    m_boundaryExplanation->setText(
        boundaryExplanationText(m_orchestrator->selectedLane(), m_orchestrator->safety()));
}

void OrchestratorView::refreshPresets()
{
    const QString selected = m_orchestrator->selectedPreset();
    // Rebuilds the list from scratch. The first item's empty data matches an empty selection; a
    // selected slug missing from the list makes findData return -1, which leaves no item current.
    m_presetPicker->clear();
    m_presetPicker->addItem(QStringLiteral("ROUTER DEFAULTS"), QString());
    for (const InferencePreset &preset : m_orchestrator->presets())
        m_presetPicker->addItem(presetLabel(preset), preset.slug);
    m_presetPicker->setCurrentIndex(m_presetPicker->findData(selected));
    m_presetExplanation->setText(presetExplanationText(selected));
}

void OrchestratorView::refreshPrompt()
{
    const QString prompt = m_orchestrator->prompt();
    // Setting only on a difference keeps the editor's cursor while typing and ends the textChanged
    // round trip.
    if (m_taskEditor->toPlainText() != prompt)
        m_taskEditor->setPlainText(prompt);
    refreshLaunchControl();
}

void OrchestratorView::refreshPreparing()
{
    const bool preparing = m_orchestrator->isPreparing();
    progress()->setVisible(preparing);
    m_launchButton->setTitle(preparing ? QStringLiteral("PREPARING…") : QStringLiteral("LAUNCH AGENT"));
    refreshLaunchControl();
}

void OrchestratorView::refreshError()
{
    m_errorBox->setMessage(m_orchestrator->errorMessage());
}

void OrchestratorView::refreshLaunchControl()
{
    m_launchButton->setEnabled(m_orchestrator->canLaunch());
    // With no run store the active count is 0, so the cap warning stays hidden.
    const int active = m_runStore ? m_runStore->activeCount() : 0;
    m_capWarning->setVisible(active >= AgentRunStore::maxConcurrentRuns);
}

void OrchestratorView::refreshWorkingDirectory()
{
    m_folder = m_orchestrator->workingDirectory();
    // m_folderLabel was created as an ElidedText in buildRunList, and setFullText gives it the
    // whole path to elide.
    static_cast<ElidedText *>(m_folderLabel)->setFullText(m_folder);
}

// Any number of runsChanged signals within one event loop turn lead to a single refreshRuns
// through a zero-delay timer. The flag is cleared before refreshing, so a change made during the
// refresh schedules another.
void OrchestratorView::scheduleRunsRefresh()
{
    if (m_runsRefreshScheduled)
        return;
    m_runsRefreshScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_runsRefreshScheduled = false;
        refreshRuns();
    });
}

void OrchestratorView::refreshRuns()
{
    const QList<AgentRun> runs = m_runStore ? m_runStore->runs() : QList<AgentRun>();
    const int active = m_runStore ? m_runStore->activeCount() : 0;
    // The maximum in the caption is fixed text, not read from AgentRunStore::maxConcurrentRuns.
    setCaption(QStringLiteral("%1 ACTIVE · 4 MAX").arg(active));
    m_runsHeader->setText(QStringLiteral("runs %1").arg(runs.size()));
    m_emptyPane->setVisible(runs.isEmpty());
    m_scroll->setVisible(!runs.isEmpty());

    // The ids in the store's order, compared below with the order the layout last got.
    QList<QUuid> order;
    order.reserve(runs.size());
    for (const AgentRun &run : runs) {
        order.append(run.id);
        // A card that exists is updated in place. A new card is parented to the cards widget but
        // not yet laid out; its new id always makes the order differ, so the block below inserts
        // it.
        RunCardView *card = m_cards.value(run.id);
        if (card) {
            card->setRun(run);
            continue;
        }
        card = new RunCardView(run, m_scroll->widget());
        // Cancelling a card cancels its run in the store by id.
        connect(card, &RunCardView::cancelRequested, this, [this](const QUuid &id) {
            if (m_runStore)
                m_runStore->cancel(id);
        });
        m_cards.insert(run.id, card);
    }
    // Runs only when the set or order of ids changed. Cards whose id has gone are deleted, the
    // rest are taken out of the layout, and all are inserted again in store order. For example, a
    // last order [A, B] and runs [C, A] delete B and lay out C at 0 and A at 1.
    if (order != m_cardOrder) {
        for (auto it = m_cards.begin(); it != m_cards.end();) {
            if (!order.contains(it.key())) {
                delete it.value();
                it = m_cards.erase(it);
            } else {
                m_cardsLayout->removeWidget(it.value());
                ++it;
            }
        }
        for (int i = 0; i < order.size(); ++i) {
            RunCardView *card = m_cards.value(order.at(i));
            m_cardsLayout->insertWidget(i, card);
            card->show();
        }
        m_cardOrder = order;
    }
    // The active count may have changed, which the cap warning and the launch button depend on.
    refreshLaunchControl();
}
