// The orchestrator sheet offscreen: composing, launching, the live run cards, output disclosure,
// COPY OUTPUT and CANCEL, against the fake agents and a scripted relay.

#include "AgentTestEnvironment.h"
#include "ScriptedRelay.h"
#include "support/TestEnvironment.h"
#include "support/ViewTesting.h"

#include "ui/ActivityIndicator.h"
#include "agents/views/OrchestratorView.h"
#include "agents/views/RunCardView.h"
#include "ui/SegmentedPicker.h"
#include "ui/LabelText.h"
#include "ui/Theme.h"
#include "terminal/CLIStatusStore.h"
#include "auth/AuthStore.h"
#include "shell/AppState.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include "ui/Disclosure.h"
#include "ui/PlainButton.h"
#include <QPushButton>
#include "ui/DropDown.h"
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include <signal.h>

using namespace agents_test;

namespace {

class OrchestratorScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        installFakeAgents();
        environment->app()->setTerminalWorkingDirectory(folder.path());
        CLIStatusResponse ready;
        ready.claude = {true, true, 0, 0};
        ready.codex = {true, true, 0, 0};
        cli.setStatus(ready);
        view = newView();
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    }

    void TearDown() override
    {
        if (view)
            delete view.data();
        for (const AgentRun &run : store.runs())
            store.cancel(run.id);
        for (const AgentRun &run : store.runs())
            waitForEnd(store, run.id, 10'000);
    }

    /// A sheet as the main window opens it: the client and the folder read from the environment.
    OrchestratorView *newView()
    {
        AuthStore *auth = environment->auth();
        AppState *app = environment->app();
        return new OrchestratorView(AgentOrchestrator::create(
            environment->agentRuns(), environment->cli(), [auth] { return auth->client(); },
            [app] { return app->terminalWorkingDirectory(); }));
    }

    void clickSegment(SegmentedPicker *picker, int index)
    {
        QTest::mouseClick(picker, Qt::LeftButton, {}, picker->segmentRect(index).center());
    }

    void type(const QString &text)
    {
        view->taskEditor()->setFocus();
        const QStringList lines = text.split(QLatin1Char('\n'));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i > 0)
                QTest::keyClick(view->taskEditor(), Qt::Key_Return);
            QTest::keyClicks(view->taskEditor(), lines.at(i));
        }
    }

    /// Saves a picture of the sheet when ORVANTA_SCREENSHOT_DIR names a folder.
    void grab(const QString &name)
    {
        const QString folderPath = qEnvironmentVariable("ORVANTA_SCREENSHOT_DIR");
        if (!folderPath.isEmpty()) {
            QCoreApplication::sendPostedEvents();   // pending layouts first
            EXPECT_TRUE(view->grab().save(folderPath + QLatin1Char('/') + name + QStringLiteral(".png")));
        }
    }

    RunCardView *onlyCard()
    {
        EXPECT_EQ(store.runs().size(), 1);
        return store.runs().isEmpty() ? nullptr : view->card(store.runs().first().id);
    }

    bool visible(QWidget *widget) const { return widget->isVisibleTo(view); }

    ScriptedRelay relay;
    QTemporaryDir folder;
    std::unique_ptr<AppEnvironment> environment =
        testing_support::makeEnvironment({relay.baseUrl(), QStringLiteral("tok")});
    CLIStatusStore &cli = *environment->cli();
    AgentRunStore &store = *environment->agentRuns();
    QPointer<OrchestratorView> view;
};

TEST_F(OrchestratorScreen, StartsEmptyWithTheInitialSheetState)
{
    EXPECT_EQ(view->size(), QSize(820, 620));
    EXPECT_EQ(view->countLine()->text(), QStringLiteral("0 ACTIVE · 4 MAX"));
    EXPECT_EQ(view->runsHeader()->QLabel::text(), QStringLiteral("RUNS 0"));
    EXPECT_TRUE(visible(view->emptyText()));
    EXPECT_EQ(view->lanePicker()->value(), QStringLiteral("auto"));
    EXPECT_EQ(view->lanePicker()->labels(), (QStringList{"AUTO ROUTE", "CLAUDE", "CODEX", "API"}));
    EXPECT_EQ(view->safetyPicker()->labels(), (QStringList{"PLAN ONLY", "WORKSPACE EDITS"}));
    EXPECT_EQ(view->safetyPicker()->value(), QStringLiteral("plan only"));
    EXPECT_EQ(view->laneExplanation()->text(),
              QStringLiteral("Routes between healthy Claude/Codex subscription CLIs; no API spend."));
    EXPECT_EQ(view->boundaryExplanation()->text(),
              QStringLiteral("Read-only analysis. The agent cannot modify the workspace."));
    EXPECT_TRUE(view->contextSwitch()->isChecked());
    EXPECT_FALSE(visible(view->presetSection()));
    EXPECT_FALSE(visible(view->capWarning()));
    EXPECT_FALSE(visible(view->errorCard()));
    EXPECT_FALSE(visible(view->preparingIndicator()));
    EXPECT_EQ(view->launchButton()->text(), QStringLiteral("LAUNCH AGENT"));
    EXPECT_FALSE(view->launchButton()->isEnabled());
    EXPECT_EQ(view->windowModality(), Qt::WindowModal);
    grab(QStringLiteral("orchestrator-empty"));

    // Only blanks: still disabled.
    type(QStringLiteral("   \n  \n"));
    EXPECT_FALSE(view->launchButton()->isEnabled());
    type(QStringLiteral("x"));
    EXPECT_TRUE(view->launchButton()->isEnabled());
}

TEST_F(OrchestratorScreen, ApiLaneShowsPresetsAndLocksTheBoundary)
{
    relay.presets = {preset(QStringLiteral("code-review"), 3), preset(QStringLiteral("triage"), 1)};
    delete view.data();
    view = newView();
    view->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->presetPicker()->count() == 3; }, 5'000));

    clickSegment(view->safetyPicker(), 1);
    EXPECT_EQ(view->orchestrator()->safety(), AgentSafety::workspace);
    EXPECT_EQ(view->boundaryExplanation()->text(),
              QStringLiteral("Workspace-scoped edits. No sandbox or permission bypass flags."));

    clickSegment(view->lanePicker(), 3);
    EXPECT_EQ(view->orchestrator()->selectedLane(), QStringLiteral("api"));
    EXPECT_TRUE(visible(view->presetSection()));
    EXPECT_FALSE(view->safetyPicker()->isEnabled());
    EXPECT_EQ(view->safetyPicker()->value(), QStringLiteral("plan only"));
    EXPECT_EQ(view->boundaryExplanation()->text(),
              QStringLiteral("API workers return analysis text only and never receive workspace write access."));
    EXPECT_EQ(view->laneExplanation()->text(),
              QStringLiteral("Uses the API gateway, hard budgets, provider health, and fallbacks. Analysis-only; it "
                             "does not edit files."));
    EXPECT_EQ(view->presetPicker()->itemText(0), QStringLiteral("ROUTER DEFAULTS"));
    EXPECT_EQ(view->presetPicker()->itemText(1), QStringLiteral("@preset/code-review · V3"));
    EXPECT_EQ(view->presetPicker()->itemText(2), QStringLiteral("@preset/triage · V1"));
    EXPECT_EQ(view->presetExplanation()->text(), QStringLiteral("Uses request defaults and the account routing policy."));

    view->presetPicker()->setCurrentIndex(1);
    Q_EMIT view->presetPicker()->activated(1);
    EXPECT_EQ(view->orchestrator()->selectedPreset(), QStringLiteral("code-review"));
    EXPECT_EQ(view->presetExplanation()->text(),
              QStringLiteral("Uses the designated role version; request context is still added for this project."));
    grab(QStringLiteral("orchestrator-api-lane"));

    // Hidden with another lane; the choice is kept.
    clickSegment(view->lanePicker(), 1);
    EXPECT_FALSE(visible(view->presetSection()));
    EXPECT_EQ(view->laneExplanation()->text(),
              QStringLiteral("Explicit local CLI override; the routing decision is bypassed."));
    EXPECT_EQ(view->orchestrator()->selectedPreset(), QStringLiteral("code-review"));
    EXPECT_TRUE(view->safetyPicker()->isEnabled());
}

TEST_F(OrchestratorScreen, LaunchShowsALiveCardWithOutputDisclosureAndCopy)
{
    clickSegment(view->lanePicker(), 1);
    view->contextSwitch()->click();
    EXPECT_FALSE(view->orchestrator()->includeContext());
    type(QStringLiteral("Explain the build"));
    QTest::mouseClick(view->launchButton(), Qt::LeftButton);

    ASSERT_EQ(store.runs().size(), 1);
    EXPECT_TRUE(view->taskEditor()->toPlainText().isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRunsRefreshPending(); }));
    RunCardView *card = onlyCard();
    ASSERT_TRUE(card);
    EXPECT_EQ(view->runsHeader()->QLabel::text(), QStringLiteral("RUNS 1"));
    EXPECT_FALSE(visible(view->emptyText()));

    const AgentRun run = waitForEnd(store, store.runs().first().id);
    ASSERT_EQ(run.status, AgentRunStatus::completed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRunsRefreshPending(); }));
    EXPECT_EQ(view->countLine()->text(), QStringLiteral("0 ACTIVE · 4 MAX"));
    EXPECT_EQ(card->statusLabel()->text(), QStringLiteral("COMPLETED"));
    EXPECT_FALSE(visible(card->cancelButton()));
    EXPECT_EQ(RunCardView::statusFill(run.status), Theme::ink());
    EXPECT_TRUE(visible(card->outputToggle()));
    EXPECT_EQ(card->outputToggle()->text(), QStringLiteral("OUTPUT · EXIT 0"));
    EXPECT_FALSE(visible(card->outputText()));   // collapsed at first

    QTest::mouseClick(card->outputToggle(), Qt::LeftButton);
    EXPECT_TRUE(visible(card->outputText()));
    EXPECT_EQ(card->outputText()->toPlainText(), run.output);
    grab(QStringLiteral("orchestrator-completed-run"));

    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    QTest::mouseClick(card->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), run.output);
}

TEST_F(OrchestratorScreen, RunningRunWithoutOutputShowsTheAgentWorking)
{
    clickSegment(view->lanePicker(), 2);
    view->contextSwitch()->click();
    type(QStringLiteral("silent"));
    QTest::mouseClick(view->launchButton(), Qt::LeftButton);
    const QUuid id = store.runs().first().id;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRunsRefreshPending(); }));
    RunCardView *card = view->card(id);
    ASSERT_TRUE(card);
    if (store.run(id)->status == AgentRunStatus::starting) {
        // Starting: no output area at all yet.
        EXPECT_FALSE(visible(card->workingRow()));
        EXPECT_FALSE(visible(card->outputToggle()));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.run(id)->status == AgentRunStatus::running; }, 20'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRunsRefreshPending(); }));
    EXPECT_EQ(view->countLine()->text(), QStringLiteral("1 ACTIVE · 4 MAX"));
    EXPECT_EQ(card->statusLabel()->text(), QStringLiteral("RUNNING"));
    EXPECT_TRUE(visible(card->workingRow()));
    EXPECT_FALSE(visible(card->outputToggle()));
    grab(QStringLiteral("orchestrator-running"));
}

TEST_F(OrchestratorScreen, CancelFromTheCard)
{
    clickSegment(view->lanePicker(), 2);
    view->contextSwitch()->click();
    type(QStringLiteral("stubborn"));
    QTest::mouseClick(view->launchButton(), Qt::LeftButton);
    const QUuid id = store.runs().first().id;
    // Its SIGTERM handler is in place once it says so.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.run(id)->output.isEmpty(); }, 20'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRunsRefreshPending(); }));

    RunCardView *card = view->card(id);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->statusLabel()->text(), QStringLiteral("RUNNING"));
    EXPECT_TRUE(visible(card->cancelButton()));
    EXPECT_FALSE(visible(card->workingRow()));
    EXPECT_EQ(card->outputToggle()->text(), QStringLiteral("OUTPUT"));

    QTest::mouseClick(card->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(store.run(id)->status, AgentRunStatus::cancelling);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRunsRefreshPending(); }));
    EXPECT_EQ(card->statusLabel()->text(), QStringLiteral("CANCELLING"));
    EXPECT_FALSE(visible(card->cancelButton()));
    EXPECT_EQ(RunCardView::statusFill(AgentRunStatus::cancelling), Theme::paper());
    grab(QStringLiteral("orchestrator-cancelling"));

    const AgentRun run = waitForEnd(store, id, 10'000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRunsRefreshPending(); }));
    EXPECT_EQ(run.status, AgentRunStatus::cancelled);
    EXPECT_EQ(run.exitCode, 143);
    EXPECT_EQ(card->statusLabel()->text(), QStringLiteral("CANCELLED"));
    EXPECT_EQ(card->outputToggle()->text(), QStringLiteral("OUTPUT · EXIT 143"));
}

TEST_F(OrchestratorScreen, FourActiveRunsDisableLaunchAndWarn)
{
    QList<AgentRun> runs;
    for (int i = 0; i < 4; ++i) {
        AgentRun run;
        run.id = QUuid::createUuid();
        run.agent = i % 2 ? LocalAgent::codex : LocalAgent::claude;
        run.safety = i % 2 ? AgentSafety::workspace : AgentSafety::plan;
        run.prompt = QStringLiteral("Task number %1 with a prompt long enough to need more than two lines of this "
                                    "card so that it is cut with an ellipsis at the end of the second line")
                         .arg(i);
        run.status = i == 3 ? AgentRunStatus::starting : AgentRunStatus::running;
        run.startedAt = QDateTime::currentDateTimeUtc();
        if (i == 0)
            run.output = QStringLiteral("partial output");
        runs << run;
    }
    AgentRun failed;
    failed.id = QUuid::createUuid();
    failed.agent = LocalAgent::api;
    failed.preset = QStringLiteral("code-review");
    failed.status = AgentRunStatus::failed;
    failed.prompt = QStringLiteral("Review");
    failed.output = QStringLiteral("Could not start: not signed in");
    runs << failed;
    store.setRuns(runs);
    type(QStringLiteral("one more"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRunsRefreshPending(); }));

    EXPECT_EQ(view->countLine()->text(), QStringLiteral("4 ACTIVE · 4 MAX"));
    EXPECT_EQ(view->runsHeader()->QLabel::text(), QStringLiteral("RUNS 5"));
    EXPECT_TRUE(visible(view->capWarning()));
    EXPECT_EQ(view->capWarning()->text(),
              QStringLiteral("Four runs are already active. Finish or cancel one before launching another."));
    EXPECT_FALSE(view->launchButton()->isEnabled());

    RunCardView *starting = view->card(runs[3].id);
    EXPECT_EQ(starting->statusLabel()->text(), QStringLiteral("STARTING"));
    EXPECT_TRUE(visible(starting->cancelButton()));
    EXPECT_FALSE(visible(starting->outputToggle()));
    RunCardView *failedCard = view->card(failed.id);
    EXPECT_EQ(failedCard->outputToggle()->text(), QStringLiteral("OUTPUT"));
    EXPECT_FALSE(visible(failedCard->cancelButton()));
    grab(QStringLiteral("orchestrator-four-active"));

    runs[1].status = AgentRunStatus::completed;
    runs[1].exitCode = 0;
    store.setRuns(runs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRunsRefreshPending(); }));
    EXPECT_EQ(view->countLine()->text(), QStringLiteral("3 ACTIVE · 4 MAX"));
    EXPECT_FALSE(visible(view->capWarning()));
    EXPECT_TRUE(view->launchButton()->isEnabled());

    store.setRuns({});   // these runs have no process behind them
}

TEST_F(OrchestratorScreen, LaunchFailureShowsTheErrorCardUntilTheNextLaunch)
{
    cli.setStatus(std::nullopt);
    clickSegment(view->lanePicker(), 1);
    type(QStringLiteral("Fix it"));
    QTest::mouseClick(view->launchButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->orchestrator()->isPreparing(); }, 5'000));

    EXPECT_TRUE(visible(view->errorCard()));
    EXPECT_EQ(view->errorCard()->text(), QStringLiteral("CLAUDE IS NOT CONNECTED."));
    EXPECT_EQ(view->taskEditor()->toPlainText(), QStringLiteral("Fix it"));
    EXPECT_TRUE(store.runs().isEmpty());
    type(QStringLiteral(" now"));
    EXPECT_TRUE(visible(view->errorCard()));
    grab(QStringLiteral("orchestrator-error"));
}

struct ComposerCase {
    const char *name;
    QString lane;
    std::optional<QString> error;
    bool capReached;
};
void PrintTo(const ComposerCase &c, std::ostream *os) { *os << c.name; }

class ComposerFit : public OrchestratorScreen, public testing::WithParamInterface<ComposerCase> {};

TEST_P(ComposerFit, TheTaskEditorKeepsItsMinimumAndItsOutline)
{
    const ComposerCase &c = GetParam();
    view->orchestrator()->setSelectedLane(c.lane);
    view->orchestrator()->setErrorMessage(c.error);
    if (c.capReached) {
        QList<AgentRun> runs;
        for (int i = 0; i < 4; ++i) {
            AgentRun run;
            run.id = QUuid::createUuid();
            run.status = AgentRunStatus::running;
            run.prompt = QStringLiteral("busy");
            runs.append(run);
        }
        store.setRuns(runs);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRunsRefreshPending(); }));
    QCoreApplication::processEvents();

    if (c.error) {
        const QString shown = QString(view->errorCard()->text()).remove(QChar(0x200B));
        EXPECT_TRUE(shown.startsWith(Theme::caps(c.error->left(20))));
        EXPECT_LE(shown.size(), 301);
    }
    QPlainTextEdit *editor = view->taskEditor();
    QWidget *outline = editor->parentWidget();
    QWidget *composer = view->findChild<QWidget *>(QStringLiteral("composer"));
    ASSERT_NE(composer, nullptr);
    EXPECT_GE(editor->height(), 150);
    EXPECT_GE(outline->height(), editor->height() + 14);
    // The whole outline lies inside the composer, so its bottom edge is drawn (the composer
    // scrolls when it does not fit in the sheet).
    const QRect frame(outline->mapTo(composer, QPoint(0, 0)), outline->size());
    EXPECT_TRUE(composer->rect().contains(frame)) << frame.bottom() << " > " << composer->height();
    for (QWidget *part : {static_cast<QWidget *>(view->launchButton()), static_cast<QWidget *>(view->errorCard()),
                          static_cast<QWidget *>(view->capWarning())}) {
        if (part->isVisibleTo(view))
            EXPECT_GE(part->height(), part->heightForWidth(part->width()) > 0 ? part->heightForWidth(part->width())
                                                                                 : part->minimumSizeHint().height());
    }
    // Nothing overlaps: each visible item of the column starts below the one before.
    int bottom = -1;
    for (QWidget *part : {static_cast<QWidget *>(view->presetSection()), outline,
                          static_cast<QWidget *>(view->launchButton()), static_cast<QWidget *>(view->capWarning()),
                          static_cast<QWidget *>(view->errorCard())}) {
        if (!part->isVisibleTo(view))
            continue;
        const int top = part->mapTo(composer, QPoint(0, 0)).y();
        EXPECT_GT(top, bottom);
        bottom = top + part->height() - 1;
    }
    view_testing::savePicture(composer, QStringLiteral("orchestrator-composer-") + QString::fromLatin1(c.name));
    view_testing::savePicture(view, QStringLiteral("orchestrator-sheet-") + QString::fromLatin1(c.name));
    store.setRuns({});
}

INSTANTIATE_TEST_SUITE_P(
    OrchestratorScreen, ComposerFit,
    testing::Values(
        ComposerCase{"auto_lane", QStringLiteral("auto"), std::nullopt, false},
        ComposerCase{"api_lane_with_error", QStringLiteral("api"),
                     QStringLiteral("The API gateway refused the request: no provider is configured for this "
                                    "account."),
                     false},
        ComposerCase{"api_lane_error_and_cap", QStringLiteral("api"),
                     QStringLiteral("The API gateway refused the request: no provider is configured for this "
                                    "account. Add one in the provider settings and try again."),
                     true},
        ComposerCase{"claude_lane_with_error", QStringLiteral("claude"), QStringLiteral("Claude is not connected."),
                     false},
        // A relay's megabyte of error message is shown cut to its beginning.
        ComposerCase{"api_lane_megabyte_error", QStringLiteral("api"),
                     QStringLiteral("gateway: ") + QString(1 << 20, QLatin1Char('e')), false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(OrchestratorScreen, PreparingShowsProgressAndTheFolderIsListed)
{
    relay.previewDelayMs = 500;
    view->contextSwitch()->click();
    type(QStringLiteral("quiet"));
    QTest::mouseClick(view->launchButton(), Qt::LeftButton);
    EXPECT_EQ(view->launchButton()->text(), QStringLiteral("PREPARING…"));
    EXPECT_FALSE(view->launchButton()->isEnabled());
    EXPECT_TRUE(visible(view->preparingIndicator()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->orchestrator()->isPreparing(); }, 5'000));
    EXPECT_EQ(view->launchButton()->text(), QStringLiteral("LAUNCH AGENT"));
    EXPECT_FALSE(visible(view->preparingIndicator()));
    EXPECT_EQ(view->folderLabel()->toolTip(), folder.path());
}

TEST_F(OrchestratorScreen, CloseButtonDismissesAndTheRunsOutliveTheSheet)
{
    clickSegment(view->lanePicker(), 1);
    view->contextSwitch()->click();
    type(QStringLiteral("silent"));
    QTest::mouseClick(view->launchButton(), Qt::LeftButton);
    QTest::mouseClick(view->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.isNull(); }, 5'000));
    ASSERT_EQ(store.runs().size(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return store.runs().first().status == AgentRunStatus::running; }, 20'000));

    // A new sheet shows the run again.
    view = newView();
    view->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRunsRefreshPending(); }));
    EXPECT_TRUE(view->card(store.runs().first().id));
    EXPECT_EQ(view->countLine()->text(), QStringLiteral("1 ACTIVE · 4 MAX"));
}

} // namespace
