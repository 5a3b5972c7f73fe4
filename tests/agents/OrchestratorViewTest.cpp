// The orchestrator sheet offscreen: composing, launching, the live run cards, output disclosure,
// COPY OUTPUT and CANCEL, against the fake agents and a scripted relay.

#include "AgentTestEnvironment.h"
#include "ScriptedRelay.h"
#include "support/TestEnvironment.h"
#include "support/SheetProbes.h"
#include "support/ViewTesting.h"
#include "support/Patience.h"

#include "ui/ActivityIndicator.h"
#include "agents/views/OrchestratorView.h"
#include "agents/views/RunCardView.h"
#include "ui/SegmentedPicker.h"
#include "ui/LabelText.h"
#include "ui/Kit.h"
#include "ui/Theme.h"
#include "agents/CLIStatusStore.h"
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
using namespace sheet_probes;

namespace {

// Drives the orchestrator sheet offscreen through gtest fixtures. Each test gets a fresh
// environment pointed at a scripted relay, fake agents installed, both CLIs reported ready, and a
// shown sheet over a temporary folder. Tests act through mouse clicks and typed keys, then wait
// until orchestrator::showsRuns agrees with the run store before checking labels, visibility and
// layout. Runs reach the store either by launching a fake agent or through setRuns with hand-built
// runs that have no process; tests that build such runs empty the store again before they end.
// TearDown deletes the sheet, then cancels every remaining run and waits for each to end. A
// parameterised suite checks that the composer column fits for several lanes, errors and the run
// cap.
class OrchestratorScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs
        // without the fake agents.
        ASSERT_NO_FATAL_FAILURE(installFakeAgents());
        // Set before any launch; the sheet reads the folder through the lambda in newView, so it
        // sees this temporary folder.
        environment->app()->setTerminalWorkingDirectory(folder.path());
        // Both CLIs get a ready status so that launches on the CLAUDE and CODEX lanes are not
        // refused as disconnected; LaunchFailureShowsTheErrorCardUntilTheNextLaunch clears the
        // status to get that refusal.
        CLIStatusResponse ready;
        ready.claude = {true, true, 0, 0};
        ready.codex = {true, true, 0, 0};
        cli.setStatus(ready);
        view = newView();
        view->show();
        // Waits for exposure so that geometry is final and later mouse clicks land on real widget
        // positions.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view, testing_support::kPatienceMs));
    }

    void TearDown() override
    {
        // view is a QPointer, so it is already null when the sheet deleted itself, as after the
        // close button; deleting it first keeps it from reacting while the runs wind down.
        if (view)
            delete view.data();
        // Runs outlive the sheet, so each one is cancelled here; all are cancelled before any is
        // awaited, letting them stop side by side rather than one after another.
        for (const AgentRun &run : store.runs())
            store.cancel(run.id);
        // Waits up to 10 s per run so that no fake agent process is left running into the next
        // test.
        for (const AgentRun &run : store.runs())
            waitForEnd(store, run.id, 10'000);
    }

    /// A sheet as the main window opens it: the client and the folder read from the environment.
    OrchestratorView *newView()
    {
        // The lambdas capture the store pointers, not their values, so the client and folder are
        // read each time the orchestrator calls them, not when the sheet is built.
        AuthStore *auth = environment->auth();
        AppState *app = environment->app();
        return new OrchestratorView(AgentOrchestrator::create(
            environment->agentRuns(), environment->cli(), [auth] { return auth->client(); },
            [app] { return app->terminalWorkingDirectory(); }));
    }

    void clickSegment(SegmentedPicker *picker, int index)
    {
        // Clicks the centre of the segment's rectangle, so the picker's own mouse handling makes
        // the change just as a user's click would.
        QTest::mouseClick(picker, Qt::LeftButton, {}, picker->segmentRect(index).center());
    }

    void type(const QString &text)
    {
        // Focus first so that key events go to the task editor.
        orchestrator::taskEditor(view)->setFocus();
        // Each newline becomes a Return key press between pieces; for example "   \n  \n" splits
        // into "   ", "  " and "", typing two Returns and a last piece that adds nothing.
        const QStringList lines = text.split(QLatin1Char('\n'));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i > 0)
                QTest::keyClick(orchestrator::taskEditor(view), Qt::Key_Return);
            QTest::keyClicks(orchestrator::taskEditor(view), lines.at(i));
        }
    }

    /// Saves a picture of the sheet when ORVANTA_SCREENSHOT_DIR names a folder.
    void grab(const QString &name)
    {
        const QString folderPath = qEnvironmentVariable("ORVANTA_SCREENSHOT_DIR");
        // Without the variable nothing is saved; a failed save is a non-fatal expectation, so the
        // test goes on.
        if (!folderPath.isEmpty()) {
            QCoreApplication::sendPostedEvents();   // pending layouts first
            EXPECT_TRUE(view->grab().save(folderPath + QLatin1Char('/') + name + QStringLiteral(".png")));
        }
    }

    RunCardView *onlyCard()
    {
        // Expects exactly one run; the card returned is the one for the first run, or null if the
        // store is empty, so callers ASSERT_TRUE the result.
        EXPECT_EQ(store.runs().size(), 1);
        return store.runs().isEmpty() ? nullptr : orchestrator::card(view, store.runs().first().id);
    }

    // Checks visibility relative to the sheet, so a widget counts as visible when it and every
    // parent up to the sheet are shown.
    bool visible(QWidget *widget) const { return widget->isVisibleTo(view); }

    /// Running runs with no process behind them (the test takes them away again).
    static QList<AgentRun> busyRuns(int count)
    {
        // Each run has only an id, a prompt and the running status, which is enough to count as
        // active against the cap; busyRuns(4) reaches it and busyRuns(0) empties the store.
        QList<AgentRun> runs;
        for (int i = 0; i < count; ++i) {
            AgentRun run;
            run.id = QUuid::createUuid();
            run.status = AgentRunStatus::running;
            run.prompt = QStringLiteral("busy");
            runs.append(run);
        }
        return runs;
    }

    // Members are built in declaration order: the relay must exist before the environment takes
    // its base URL, and cli and store bind to the environment only after it is made.
    ScriptedRelay relay;
    QTemporaryDir folder;
    std::unique_ptr<AppEnvironment> environment =
        testing_support::makeEnvironment({relay.baseUrl(), QStringLiteral("tok")});
    CLIStatusStore &cli = *environment->cli();
    AgentRunStore &store = *environment->agentRuns();
    // A QPointer so that it turns null when the sheet is deleted by anyone, which TearDown and the
    // close-button test rely on.
    QPointer<OrchestratorView> view;
};

TEST_F(OrchestratorScreen, StartsEmptyWithTheInitialSheetState)
{
    EXPECT_EQ(view->size(), QSize(820, 620));
    // A fresh sheet shows no active runs against a cap of four.
    EXPECT_EQ(orchestrator::countLine(view)->text(), QStringLiteral("0 ACTIVE · 4 MAX"));
    // The QLabel:: qualification reads the label's own text, not any text() the header's class
    // might declare for itself.
    EXPECT_EQ(orchestrator::runsHeader(view)->QLabel::text(), QStringLiteral("RUNS 0"));
    EXPECT_TRUE(visible(orchestrator::emptyText(view)));
    EXPECT_EQ(orchestrator::lanePicker(view)->value(), QStringLiteral("auto"));
    EXPECT_EQ(orchestrator::lanePicker(view)->labels(), (QStringList{"AUTO ROUTE", "CLAUDE", "CODEX", "API"}));
    EXPECT_EQ(orchestrator::safetyPicker(view)->labels(), (QStringList{"PLAN ONLY", "WORKSPACE EDITS"}));
    EXPECT_EQ(orchestrator::safetyPicker(view)->value(), QStringLiteral("plan only"));
    EXPECT_EQ(orchestrator::laneExplanation(view)->text(),
              QStringLiteral("Routes between healthy Claude/Codex subscription CLIs; no API spend."));
    EXPECT_EQ(orchestrator::boundaryExplanation(view)->text(),
              QStringLiteral("Read-only analysis. The agent cannot modify the workspace."));
    EXPECT_TRUE(orchestrator::contextSwitch(view)->isChecked());
    EXPECT_FALSE(visible(orchestrator::presetSection(view)));
    EXPECT_FALSE(visible(orchestrator::capWarning(view)));
    EXPECT_FALSE(visible(orchestrator::errorCard(view)));
    EXPECT_FALSE(visible(orchestrator::preparingIndicator(view)));
    EXPECT_EQ(orchestrator::launchButton(view)->text(), QStringLiteral("LAUNCH AGENT"));
    EXPECT_FALSE(orchestrator::launchButton(view)->isEnabled());
    EXPECT_EQ(view->windowModality(), Qt::WindowModal);
    grab(QStringLiteral("orchestrator-empty"));

    // Only blanks: still disabled.
    type(QStringLiteral("   \n  \n"));
    EXPECT_FALSE(orchestrator::launchButton(view)->isEnabled());
    // Appends "x" after the blanks, and one visible character is enough to enable LAUNCH.
    type(QStringLiteral("x"));
    EXPECT_TRUE(orchestrator::launchButton(view)->isEnabled());
}

TEST_F(OrchestratorScreen, ApiLaneShowsPresetsAndLocksTheBoundary)
{
    // The relay gets its presets first, and the sheet from SetUp is replaced so that a new sheet
    // asks for them once they exist.
    relay.presets = {preset(QStringLiteral("code-review"), 3), preset(QStringLiteral("triage"), 1)};
    delete view.data();
    view = newView();
    view->show();
    // Three entries: ROUTER DEFAULTS first, then the two presets from the relay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return orchestrator::presetPicker(view)->count() == 3; }, testing_support::kPatienceMs));

    // Segment 1 is WORKSPACE EDITS; choosing it before the API lane shows that the API lane puts
    // the boundary back to plan only.
    clickSegment(orchestrator::safetyPicker(view), 1);
    EXPECT_EQ(view->orchestrator()->safety(), AgentSafety::workspace);
    EXPECT_EQ(orchestrator::boundaryExplanation(view)->text(),
              QStringLiteral("Workspace-scoped edits. No sandbox or permission bypass flags."));

    // Segment 3 is API; the safety picker is then disabled and its value forced to plan only.
    clickSegment(orchestrator::lanePicker(view), 3);
    EXPECT_EQ(view->orchestrator()->selectedLane(), QStringLiteral("api"));
    EXPECT_TRUE(visible(orchestrator::presetSection(view)));
    EXPECT_FALSE(orchestrator::safetyPicker(view)->isEnabled());
    EXPECT_EQ(orchestrator::safetyPicker(view)->value(), QStringLiteral("plan only"));
    EXPECT_EQ(orchestrator::boundaryExplanation(view)->text(),
              QStringLiteral("API workers return analysis text only and never receive workspace write access."));
    EXPECT_EQ(orchestrator::laneExplanation(view)->text(),
              QStringLiteral("Uses the API gateway, hard budgets, provider health, and fallbacks. Analysis-only; it "
                             "does not edit files."));
    EXPECT_EQ(orchestrator::presetPicker(view)->itemText(0), QStringLiteral("ROUTER DEFAULTS"));
    EXPECT_EQ(orchestrator::presetPicker(view)->itemText(1), QStringLiteral("@PRESET/CODE-REVIEW · V3"));
    EXPECT_EQ(orchestrator::presetPicker(view)->itemText(2), QStringLiteral("@PRESET/TRIAGE · V1"));
    EXPECT_EQ(orchestrator::presetExplanation(view)->text(), QStringLiteral("Uses request defaults and the account routing policy."));

    // setCurrentIndex alone does not emit activated, which Qt sends only for user choices, so the
    // test emits it by hand to reach the sheet's handler.
    orchestrator::presetPicker(view)->setCurrentIndex(1);
    Q_EMIT orchestrator::presetPicker(view)->activated(1);
    EXPECT_EQ(view->orchestrator()->selectedPreset(), QStringLiteral("code-review"));
    EXPECT_EQ(orchestrator::presetExplanation(view)->text(),
              QStringLiteral("Uses the designated role version; request context is still added for this project."));
    grab(QStringLiteral("orchestrator-api-lane"));

    // Hidden with another lane; the choice is kept.
    clickSegment(orchestrator::lanePicker(view), 1);
    EXPECT_FALSE(visible(orchestrator::presetSection(view)));
    EXPECT_EQ(orchestrator::laneExplanation(view)->text(),
              QStringLiteral("Explicit local CLI override; the routing decision is bypassed."));
    EXPECT_EQ(view->orchestrator()->selectedPreset(), QStringLiteral("code-review"));
    EXPECT_TRUE(orchestrator::safetyPicker(view)->isEnabled());
}

TEST_F(OrchestratorScreen, LaunchShowsALiveCardWithOutputDisclosureAndCopy)
{
    clickSegment(orchestrator::lanePicker(view), 1);
    // Turns the context switch off, as the next check confirms.
    orchestrator::contextSwitch(view)->click();
    EXPECT_FALSE(view->orchestrator()->includeContext());
    type(QStringLiteral("Explain the build"));
    QTest::mouseClick(orchestrator::launchButton(view), Qt::LeftButton);

    // The run is in the store as soon as the click returns, and the editor is cleared for the next
    // task.
    ASSERT_EQ(store.runs().size(), 1);
    EXPECT_TRUE(orchestrator::taskEditor(view)->toPlainText().isEmpty());
    // The cards follow store changes asynchronously, so every check of a card first waits for the
    // sheet to catch up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return orchestrator::showsRuns(view, store); }, testing_support::kPatienceMs));
    RunCardView *card = onlyCard();
    ASSERT_TRUE(card);
    EXPECT_EQ(orchestrator::runsHeader(view)->QLabel::text(), QStringLiteral("RUNS 1"));
    EXPECT_FALSE(visible(orchestrator::emptyText(view)));

    const AgentRun run = waitForEnd(store, store.runs().first().id);
    ASSERT_EQ(run.status, AgentRunStatus::completed);
    // Waits again after the run ends, because the card updates only after the store does.
    ASSERT_TRUE(QTest::qWaitFor([&] { return orchestrator::showsRuns(view, store); }, testing_support::kPatienceMs));
    EXPECT_EQ(orchestrator::countLine(view)->text(), QStringLiteral("0 ACTIVE · 4 MAX"));
    EXPECT_EQ(run_card::statusLabel(card)->text(), QStringLiteral("COMPLETED"));
    EXPECT_FALSE(visible(run_card::cancelButton(card)));
    // statusFill is static, so the colour for a status can be checked without a card.
    EXPECT_EQ(RunCardView::statusFill(run.status), Theme::ink());
    EXPECT_TRUE(visible(run_card::outputToggle(card)));
    EXPECT_EQ(run_card::outputToggle(card)->text(), QStringLiteral("OUTPUT · EXIT 0"));
    EXPECT_FALSE(visible(run_card::outputText(card)));   // collapsed at first

    QTest::mouseClick(run_card::outputToggle(card), Qt::LeftButton);
    EXPECT_TRUE(visible(run_card::outputText(card)));
    EXPECT_EQ(run_card::outputText(card)->toPlainText(), run.output);
    grab(QStringLiteral("orchestrator-completed-run"));

    // The clipboard first holds other text, so the check proves that COPY wrote the output.
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    QTest::mouseClick(run_card::copyButton(card), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), run.output);
}

TEST_F(OrchestratorScreen, RunningRunWithoutOutputShowsTheAgentWorking)
{
    // Segment 2 is CODEX.
    clickSegment(orchestrator::lanePicker(view), 2);
    orchestrator::contextSwitch(view)->click();
    type(QStringLiteral("silent"));
    QTest::mouseClick(orchestrator::launchButton(view), Qt::LeftButton);
    const QUuid id = store.runs().first().id;
    ASSERT_TRUE(QTest::qWaitFor([&] { return orchestrator::showsRuns(view, store); }, testing_support::kPatienceMs));
    RunCardView *card = orchestrator::card(view, id);
    ASSERT_TRUE(card);
    // The run may already be past starting by now, so the starting state is checked only while it
    // lasts.
    if (store.run(id)->status == AgentRunStatus::starting) {
        // Starting: no output area at all yet.
        EXPECT_FALSE(visible(run_card::workingRow(card)));
        EXPECT_FALSE(visible(run_card::outputToggle(card)));
    }
    // Allows the fake agent up to 20 s to move to running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.run(id)->status == AgentRunStatus::running; }, 20'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return orchestrator::showsRuns(view, store); }, testing_support::kPatienceMs));
    // A running run with no output counts as active and shows the working row in place of the
    // output toggle.
    EXPECT_EQ(orchestrator::countLine(view)->text(), QStringLiteral("1 ACTIVE · 4 MAX"));
    EXPECT_EQ(run_card::statusLabel(card)->text(), QStringLiteral("RUNNING"));
    EXPECT_TRUE(visible(run_card::workingRow(card)));
    EXPECT_FALSE(visible(run_card::outputToggle(card)));
    grab(QStringLiteral("orchestrator-running"));
}

TEST_F(OrchestratorScreen, CancelFromTheCard)
{
    clickSegment(orchestrator::lanePicker(view), 2);
    orchestrator::contextSwitch(view)->click();
    type(QStringLiteral("stubborn"));
    QTest::mouseClick(orchestrator::launchButton(view), Qt::LeftButton);
    const QUuid id = store.runs().first().id;
    // Its SIGTERM handler is in place once it says so.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.run(id)->output.isEmpty(); }, 20'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return orchestrator::showsRuns(view, store); }, testing_support::kPatienceMs));

    RunCardView *card = orchestrator::card(view, id);
    ASSERT_TRUE(card);
    EXPECT_EQ(run_card::statusLabel(card)->text(), QStringLiteral("RUNNING"));
    EXPECT_TRUE(visible(run_card::cancelButton(card)));
    EXPECT_FALSE(visible(run_card::workingRow(card)));
    // While the run is still going the toggle shows no exit code.
    EXPECT_EQ(run_card::outputToggle(card)->text(), QStringLiteral("OUTPUT"));

    QTest::mouseClick(run_card::cancelButton(card), Qt::LeftButton);
    // The click moves the run to cancelling at once, before the process has ended.
    EXPECT_EQ(store.run(id)->status, AgentRunStatus::cancelling);
    ASSERT_TRUE(QTest::qWaitFor([&] { return orchestrator::showsRuns(view, store); }, testing_support::kPatienceMs));
    EXPECT_EQ(run_card::statusLabel(card)->text(), QStringLiteral("CANCELLING"));
    EXPECT_FALSE(visible(run_card::cancelButton(card)));
    // The cancelling fill is paper, where the completed fill was ink.
    EXPECT_EQ(RunCardView::statusFill(AgentRunStatus::cancelling), Theme::paper());
    grab(QStringLiteral("orchestrator-cancelling"));

    const AgentRun run = waitForEnd(store, id, 10'000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return orchestrator::showsRuns(view, store); }, testing_support::kPatienceMs));
    EXPECT_EQ(run.status, AgentRunStatus::cancelled);
    // The run ends as cancelled with exit code 143, and the toggle then shows that code.
    EXPECT_EQ(run.exitCode, 143);
    EXPECT_EQ(run_card::statusLabel(card)->text(), QStringLiteral("CANCELLED"));
    EXPECT_EQ(run_card::outputToggle(card)->text(), QStringLiteral("OUTPUT · EXIT 143"));
}

TEST_F(OrchestratorScreen, FourActiveRunsDisableLaunchAndWarn)
{
    QList<AgentRun> runs;
    for (int i = 0; i < 4; ++i) {
        AgentRun run;
        run.id = QUuid::createUuid();
        // Alternates agents and boundaries, so the cards show both kinds.
        run.agent = i % 2 ? LocalAgent::codex : LocalAgent::claude;
        run.safety = i % 2 ? AgentSafety::workspace : AgentSafety::plan;
        run.prompt = QStringLiteral("Task number %1 with a prompt long enough to need more than two lines of this "
                                    "card so that it is cut with an ellipsis at the end of the second line")
                         .arg(i);
        // Three running runs and one starting run: all four count as active, since the count line
        // reads 4 ACTIVE.
        run.status = i == 3 ? AgentRunStatus::starting : AgentRunStatus::running;
        run.startedAt = QDateTime::currentDateTimeUtc();
        if (i == 0)
            run.output = QStringLiteral("partial output");
        runs << run;
    }
    // The failed run is shown but not counted as active: RUNS 5, yet 4 ACTIVE.
    AgentRun failed;
    failed.id = QUuid::createUuid();
    failed.agent = LocalAgent::api;
    failed.preset = QStringLiteral("code-review");
    failed.status = AgentRunStatus::failed;
    failed.prompt = QStringLiteral("Review");
    failed.output = QStringLiteral("Could not start: not signed in");
    runs << failed;
    store.setRuns(runs);
    // The task is typed, so LAUNCH is disabled by the cap alone.
    type(QStringLiteral("one more"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return orchestrator::showsRuns(view, store); }, testing_support::kPatienceMs));

    EXPECT_EQ(orchestrator::countLine(view)->text(), QStringLiteral("4 ACTIVE · 4 MAX"));
    EXPECT_EQ(orchestrator::runsHeader(view)->QLabel::text(), QStringLiteral("RUNS 5"));
    EXPECT_TRUE(visible(orchestrator::capWarning(view)));
    EXPECT_EQ(orchestrator::capWarning(view)->text(),
              QStringLiteral("Four runs are already active. Finish or cancel one before launching another."));
    EXPECT_FALSE(orchestrator::launchButton(view)->isEnabled());

    RunCardView *starting = orchestrator::card(view, runs[3].id);
    EXPECT_EQ(run_card::statusLabel(starting)->text(), QStringLiteral("STARTING"));
    EXPECT_TRUE(visible(run_card::cancelButton(starting)));
    EXPECT_FALSE(visible(run_card::outputToggle(starting)));
    RunCardView *failedCard = orchestrator::card(view, failed.id);
    EXPECT_EQ(run_card::outputToggle(failedCard)->text(), QStringLiteral("OUTPUT"));
    EXPECT_FALSE(visible(run_card::cancelButton(failedCard)));
    grab(QStringLiteral("orchestrator-four-active"));

    // One run completing brings the count under the cap: the warning hides and LAUNCH is enabled
    // again.
    runs[1].status = AgentRunStatus::completed;
    runs[1].exitCode = 0;
    store.setRuns(runs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return orchestrator::showsRuns(view, store); }, testing_support::kPatienceMs));
    EXPECT_EQ(orchestrator::countLine(view)->text(), QStringLiteral("3 ACTIVE · 4 MAX"));
    EXPECT_FALSE(visible(orchestrator::capWarning(view)));
    EXPECT_TRUE(orchestrator::launchButton(view)->isEnabled());

    store.setRuns({});   // these runs have no process behind them
}

TEST_F(OrchestratorScreen, LaunchFailureShowsTheErrorCardUntilTheNextLaunch)
{
    // With no CLI status the CLAUDE lane refuses the launch, so no run is made.
    cli.setStatus(std::nullopt);
    clickSegment(orchestrator::lanePicker(view), 1);
    type(QStringLiteral("Fix it"));
    QTest::mouseClick(orchestrator::launchButton(view), Qt::LeftButton);
    // Waits until preparing is over, since the failure is shown only then.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->orchestrator()->isPreparing(); }, testing_support::kPatienceMs));

    EXPECT_TRUE(visible(orchestrator::errorCard(view)));
    EXPECT_EQ(orchestrator::errorCard(view)->text(), QStringLiteral("CLAUDE IS NOT CONNECTED."));
    // A failed launch keeps the task text, so the user can launch it again.
    EXPECT_EQ(orchestrator::taskEditor(view)->toPlainText(), QStringLiteral("Fix it"));
    EXPECT_TRUE(store.runs().isEmpty());
    // Typing alone does not hide the error card; it stays until the next launch.
    type(QStringLiteral(" now"));
    EXPECT_TRUE(visible(orchestrator::errorCard(view)));
    grab(QStringLiteral("orchestrator-error"));
}

// A launch failure or the cap warning appears under LAUNCH without moving it: the pointer that
// pressed it is still on it.
TEST_F(OrchestratorScreen, NotesUnderLaunchLeaveItWhereItWas)
{
    // Every position is measured in the composer's coordinates, so the checks do not depend on
    // where the sheet sits.
    QWidget *composer = view->findChild<QWidget *>(QStringLiteral("composer"));
    ASSERT_NE(composer, nullptr);
    // Flushes posted events and processes pending ones so that layouts have settled before the
    // button is measured.
    const auto launchAt = [&] {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        return QRect(orchestrator::launchButton(view)->mapTo(composer, QPoint(0, 0)),
                     orchestrator::launchButton(view)->size());
    };
    // The button's place with no notes shown, which every case must keep.
    const QRect before = launchAt();
    // Each case sets an error or none, with or without the cap, covering one-line and longer
    // errors, the warning alone, and both notes together.
    const struct {
        const char *name;
        std::optional<QString> error;
        bool capReached;
    } cases[] = {
        {"codex_not_connected", QStringLiteral("Codex is not connected."), false},
        {"two_line_failure", QStringLiteral("The API gateway refused the request: no provider is configured for this "
                                            "account."),
         false},
        {"cap_warning", std::nullopt, true},
        {"cap_warning_and_failure", QStringLiteral("Codex is not connected."), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        view->orchestrator()->setErrorMessage(c.error);
        // busyRuns(0) empties the store, so the cap cases and the others do not leak into one
        // another.
        store.setRuns(busyRuns(c.capReached ? 4 : 0));
        ASSERT_TRUE(QTest::qWaitFor([&] { return orchestrator::showsRuns(view, store); }, testing_support::kPatienceMs));
        EXPECT_EQ(launchAt(), before);
        // What appears is shown whole, under the button.
        for (QWidget *note : QList<QWidget *>{orchestrator::capWarning(view), orchestrator::errorCard(view)}) {
            if (!note->isVisibleTo(view))
                continue;
            const QRect at(note->mapTo(composer, QPoint(0, 0)), note->size());
            EXPECT_GT(at.top(), before.bottom());
            EXPECT_LE(at.bottom(), composer->height());
            EXPECT_GE(note->height(), note->heightForWidth(note->width()));
        }
    }
    // Clears the error and the busy runs so that TearDown finds nothing to cancel.
    view->orchestrator()->setErrorMessage(std::nullopt);
    store.setRuns({});
}

// The shades the sheet draws its secondary texts and its error card in.
TEST_F(OrchestratorScreen, SecondaryTextsAndTheErrorCardHaveTheirShades)
{
    // The alpha of the text colour in the widget's palette, from 0 to 1.
    auto textAlpha = [](const QWidget *widget) { return widget->palette().color(QPalette::WindowText).alphaF(); };
    // The error card is found by object name and must be a Kit::TintedBox; otherwise the cast
    // yields null and the test stops.
    const auto *card = qobject_cast<const Kit::TintedBox *>(view->findChild<QWidget *>(QStringLiteral("launchError")));
    ASSERT_NE(card, nullptr);
    const struct {
        const char *what;
        double alpha;
        double expected;
    } cases[] = {
        {"cap warning", textAlpha(orchestrator::capWarning(view)), 0.55},
        {"project folder", textAlpha(orchestrator::folderLabel(view)), 0.45},
        {"error card background", card->fill().alphaF(), 0.08},
        {"lane explanation", textAlpha(view->findChild<QWidget *>(QStringLiteral("laneExplanation"))), 0.5},
    };
    // The 0.002 tolerance allows for rounding in the stored alpha.
    for (const auto &c : cases)
        EXPECT_NEAR(c.alpha, c.expected, 0.002) << c.what;
    EXPECT_EQ(card->contentLayout()->contentsMargins(), QMargins(8, 8, 8, 8));
}

// One layout case for ComposerFit: the lane to select, an error to show or none, and whether four
// busy runs reach the cap.
struct ComposerCase {
    const char *name;
    QString lane;
    std::optional<QString> error;
    bool capReached;
};
// gtest prints a parameter with this function in test output, so only the case name appears, never
// a megabyte error string.
void PrintTo(const ComposerCase &c, std::ostream *os) { *os << c.name; }

// Keeps OrchestratorScreen's setup and teardown and adds a ComposerCase parameter.
class ComposerFit : public OrchestratorScreen, public testing::WithParamInterface<ComposerCase> {};

TEST_P(ComposerFit, TheTaskEditorKeepsItsMinimumAndItsOutline)
{
    const ComposerCase &c = GetParam();
    view->orchestrator()->setSelectedLane(c.lane);
    view->orchestrator()->setErrorMessage(c.error);
    // Four busy runs make the cap warning appear next to any error.
    if (c.capReached)
        store.setRuns(busyRuns(4));
    ASSERT_TRUE(QTest::qWaitFor([&] { return orchestrator::showsRuns(view, store); }, testing_support::kPatienceMs));
    // One more pass of event processing so that the layout has settled after the sheet caught up.
    QCoreApplication::processEvents();

    if (c.error) {
        // Zero-width spaces are removed before the text is compared, so only the visible
        // characters count.
        const QString shown = QString(orchestrator::errorCard(view)->text()).remove(QChar(0x200B));
        // The card shows the start of the message in capitals, and with the length limit below
        // this means a megabyte message is cut to its beginning.
        EXPECT_TRUE(shown.startsWith(Theme::caps(c.error->left(20))));
        EXPECT_LE(shown.size(), 301);
    }
    QPlainTextEdit *editor = orchestrator::taskEditor(view);
    QWidget *outline = editor->parentWidget();
    QWidget *composer = view->findChild<QWidget *>(QStringLiteral("composer"));
    ASSERT_NE(composer, nullptr);
    // The editor keeps a height of at least 150, and its outline is at least 14 taller, whatever
    // notes are shown.
    EXPECT_GE(editor->height(), 150);
    EXPECT_GE(outline->height(), editor->height() + 14);
    // The whole outline lies inside the composer, so its bottom edge is drawn (the composer
    // scrolls when it does not fit in the sheet).
    const QRect frame(outline->mapTo(composer, QPoint(0, 0)), outline->size());
    EXPECT_TRUE(composer->rect().contains(frame)) << frame.bottom() << " > " << composer->height();
    for (QWidget *part : QList<QWidget *>{orchestrator::launchButton(view), orchestrator::errorCard(view),
                                          orchestrator::capWarning(view)}) {
        if (part->isVisibleTo(view)) {
            // heightForWidth returns -1 for widgets without a height-for-width rule, and then the
            // minimum size hint gives the height that is needed.
            EXPECT_GE(part->height(), part->heightForWidth(part->width()) > 0 ? part->heightForWidth(part->width())
                                                                                 : part->minimumSizeHint().height());
        }
    }
    // Nothing overlaps: each visible item of the column starts below the one before.
    int bottom = -1;
    for (QWidget *part : QList<QWidget *>{orchestrator::presetSection(view), outline, orchestrator::launchButton(view),
                                          orchestrator::capWarning(view), orchestrator::errorCard(view)}) {
        if (!part->isVisibleTo(view))
            continue;
        const int top = part->mapTo(composer, QPoint(0, 0)).y();
        EXPECT_GT(top, bottom);
        // The bottom row is inclusive: an item at top 10 and height 5 ends at 14, so the next must
        // start at 15 or lower down.
        bottom = top + part->height() - 1;
    }
    view_testing::savePicture(composer, QStringLiteral("orchestrator-composer-") + QString::fromLatin1(c.name));
    view_testing::savePicture(view, QStringLiteral("orchestrator-sheet-") + QString::fromLatin1(c.name));
    // Empties the store of busy runs before TearDown.
    store.setRuns({});
}

// The naming lambda turns each case name into the test's suffix, so names keep to letters, digits
// and underscores as gtest needs.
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
    // A 500 ms delay from the relay keeps the sheet in preparing long enough to see the label, the
    // disabled button and the indicator.
    relay.previewDelayMs = 500;
    orchestrator::contextSwitch(view)->click();
    type(QStringLiteral("quiet"));
    QTest::mouseClick(orchestrator::launchButton(view), Qt::LeftButton);
    EXPECT_EQ(orchestrator::launchButton(view)->text(), QStringLiteral("PREPARING…"));
    EXPECT_FALSE(orchestrator::launchButton(view)->isEnabled());
    EXPECT_TRUE(visible(orchestrator::preparingIndicator(view)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->orchestrator()->isPreparing(); }, testing_support::kPatienceMs));
    EXPECT_EQ(orchestrator::launchButton(view)->text(), QStringLiteral("LAUNCH AGENT"));
    EXPECT_FALSE(visible(orchestrator::preparingIndicator(view)));
    // The folder label's tooltip holds the full working directory set in SetUp.
    EXPECT_EQ(orchestrator::folderLabel(view)->toolTip(), folder.path());
}

TEST_F(OrchestratorScreen, CloseButtonDismissesAndTheRunsOutliveTheSheet)
{
    clickSegment(orchestrator::lanePicker(view), 1);
    orchestrator::contextSwitch(view)->click();
    type(QStringLiteral("silent"));
    QTest::mouseClick(orchestrator::launchButton(view), Qt::LeftButton);
    // Closing right after the launch deletes the sheet, which the QPointer shows by turning null.
    QTest::mouseClick(view->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.isNull(); }, testing_support::kPatienceMs));
    ASSERT_EQ(store.runs().size(), 1);
    // The run keeps going without a sheet and reaches running in the store.
    EXPECT_TRUE(QTest::qWaitFor([&] { return store.runs().first().status == AgentRunStatus::running; }, 20'000));

    // A new sheet shows the run again.
    view = newView();
    view->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return orchestrator::showsRuns(view, store); }, testing_support::kPatienceMs));
    EXPECT_TRUE(orchestrator::card(view, store.runs().first().id));
    EXPECT_EQ(orchestrator::countLine(view)->text(), QStringLiteral("1 ACTIVE · 4 MAX"));
}

} // namespace
