// The home screen: counts, the waiting block, the suggestions line and the agents' usage rows,
// each derived from AppState and CLIStatusStore, and where each control leads.

#include "support/TestEnvironment.h"
#include "support/ViewTesting.h"

#include "shell/AppState.h"
#include "shell/views/HomeView.h"
#include "shell/views/UsageRow.h"
#include "ui/AlertBoxView.h"
#include "ui/Theme.h"
#include "agents/CLIStatusStore.h"

#include <QPainter>
#include <QSettings>

#include <gtest/gtest.h>

using namespace view_testing;

namespace {

// Builds a bare interrupt of one kind whose id, run id and run name are all "i<n>", so each n
// gives a distinct item; raisedAt is the current UTC time and every other field keeps its default.
Interrupt ofKind(InterruptKind kind, int n)
{
    Interrupt i;
    i.id = QStringLiteral("i%1").arg(n);
    i.runId = i.id;
    i.runName = i.id;
    i.kind = kind;
    i.raisedAt = QDateTime::currentDateTimeUtc();
    return i;
}

// Claude reports 1500 tokens and 3 messages, Codex 42 and 7, so a row's status text shows which
// agent's numbers it took, e.g. "42 TOKENS · 7 MSGS" can only come from Codex.
CLIStatusResponse status(bool claudeInstalled, bool claudeAuth, bool codexInstalled, bool codexAuth)
{
    return CLIStatusResponse{CLIInfo{claudeInstalled, claudeAuth, 1500, 3}, CLIInfo{codexInstalled, codexAuth, 42, 7}};
}

// Each test gets a fresh environment with its own AppState and CLIStatusStore; the two counters
// record how often the view asked for onboarding or for Improve.
struct Fixture {
    // No relay: nothing signs in.
    std::unique_ptr<AppEnvironment> environment = testing_support::makeEnvironment({QUrl(), QString()});
    // These read environment, so they must stay declared after it: members are initialised in
    // declaration order.
    AppState *app = environment->app();
    CLIStatusStore *cli = environment->cli();
    int onboarding = 0;
    int improve = 0;
    HomeView *view = nullptr;
    std::unique_ptr<Frame> frame;

    Fixture()
    {
        // The callbacks capture this, so the view must not outlive the Fixture; frame is declared
        // last and is destroyed first, together with the view it holds.
        view = new HomeView(app, cli, [this] { ++onboarding; }, [this] { ++improve; });
        frame = std::make_unique<Frame>(view);
    }
    QLabel *label(const QString &name) const { return child<QLabel>(view, name); }
    AlertBoxView *alert(const QString &name) const { return child<AlertBoxView>(view, name); }
    UsageRow *usageRow(const QString &name) const { return child<UsageRow>(view, name); }
    QAbstractButton *suggestions() const { return child<QAbstractButton>(view, "suggestions"); }
    /// The kinds waiting, as the waiting block lists them; none while the block is hidden.
    QStringList kindLines() const
    {
        QStringList lines;
        // A hidden block counts as listing nothing, even if kindLine labels from an earlier
        // snapshot are still its children.
        if (child<QWidget>(view, "kindBox")->isHidden())
            return lines;
        for (const QLabel *line : view->findChildren<QLabel *>("kindLine"))
            lines << line->text();
        return lines;
    }
};

TEST(HomeViewTexts, KindLinesQuestionsFirstAndPlurals)
{
    // The arguments come as approvals, questions, choices, but the lines list questions first,
    // then approvals, then choices. Counts of zero or below are dropped, and only a count of one
    // is singular, e.g. (2, 1, 0) gives "1 question", "2 approvals".
    EXPECT_EQ(HomeView::rows(2, 1, 0), QStringList({"1 question", "2 approvals"}));
    EXPECT_EQ(HomeView::rows(0, 0, 1), QStringList({"1 choice"}));
    EXPECT_EQ(HomeView::rows(1, 3, 2), QStringList({"3 questions", "1 approval", "2 choices"}));
    EXPECT_EQ(HomeView::rows(0, 0, 0), QStringList());
    EXPECT_EQ(HomeView::rows(-1, 0, -4), QStringList());
    // Unlike the kind lines, a suggestion count of zero still gets a text, in the plural.
    EXPECT_EQ(HomeView::suggestionLine(1), "1 thing worth writing down");
    EXPECT_EQ(HomeView::suggestionLine(12), "12 things worth writing down");
    EXPECT_EQ(HomeView::suggestionLine(0), "0 things worth writing down");
}

TEST(HomeViewTexts, UsageStatusTexts)
{
    // Claude's text comes from the probe when there is one and from the CLI counts otherwise (MSGS
    // becomes SESSIONS). Either way Claude must be both installed and signed in, and without a
    // status it is not connected.
    const UsageProbe::ClaudeUsage probe{QStringLiteral("1.2M"), QStringLiteral("14")};
    EXPECT_EQ(HomeView::claudeStatusText(std::nullopt, probe), "NOT CONNECTED");
    EXPECT_EQ(HomeView::claudeStatusText(status(true, false, true, true), probe), "NOT CONNECTED");
    EXPECT_EQ(HomeView::claudeStatusText(status(true, true, false, false), std::nullopt),
              QStringLiteral("1500 TOKENS \u00b7 3 MSGS"));
    EXPECT_EQ(HomeView::claudeStatusText(status(true, true, false, false), probe),
              QStringLiteral("1.2M TOKENS \u00b7 14 SESSIONS"));
    // For the other agent, being installed is required as well: the same counts with installed
    // false give "NOT CONNECTED".
    EXPECT_EQ(HomeView::usageStatusText(CLIInfo{true, true, 42, 7}), QStringLiteral("42 TOKENS \u00b7 7 MSGS"));
    EXPECT_EQ(HomeView::usageStatusText(CLIInfo{false, true, 42, 7}), "NOT CONNECTED");
    EXPECT_EQ(HomeView::usageStatusText(std::nullopt), "NOT CONNECTED");
}

// With no snapshot and no CLI status, both counts read zero, the waiting alert gives way to the
// "nothing waiting" label, the suggestions line is hidden and the connect prompt is shown.
TEST(HomeView, TheEmptySnapshotAndNoStatus)
{
    Fixture f;
    EXPECT_EQ(f.label("runningNumber")->text(), "0");
    EXPECT_EQ(f.label("doneNumber")->text(), "0");
    // isVisibleTo measures visibility against the view itself, so the result does not depend on
    // whether the test window is on screen.
    EXPECT_FALSE(f.alert("needInput")->isVisibleTo(f.view));
    EXPECT_TRUE(f.label("nothingWaiting")->isVisibleTo(f.view));
    EXPECT_FALSE(f.suggestions()->isVisibleTo(f.view));
    EXPECT_TRUE(f.alert("connectPrompt")->isVisibleTo(f.view));
    EXPECT_EQ(f.usageRow("claudeRow")->status(), "NOT CONNECTED");
    EXPECT_FALSE(f.usageRow("claudeRow")->isConnected());
    EXPECT_EQ(f.usageRow("codexRow")->status(), "NOT CONNECTED");
    savePicture(f.frame->window.get(), "home-empty");
}

TEST(HomeView, WaitingKindsAndSuggestions)
{
    Fixture f;
    // Running 3 and done 12 feed the two counts, and the last field feeds the suggestions line.
    // The three interrupts, two approvals and one question, give "3 need input" and the kind lines
    // below.
    f.app->setSnapshot(Snapshot{3, 12,
                                {ofKind(InterruptKind::approval, 1), ofKind(InterruptKind::question, 2),
                                 ofKind(InterruptKind::approval, 3)},
                                std::nullopt, 12});
    EXPECT_EQ(f.label("runningNumber")->text(), "3");
    EXPECT_EQ(f.label("doneNumber")->text(), "12");
    ASSERT_TRUE(f.alert("needInput")->isVisibleTo(f.view));
    EXPECT_EQ(f.alert("needInput")->alertText(), "3 need input");
    // The view shows the rows() texts in capitals, questions first.
    EXPECT_EQ(f.kindLines(), QStringList({"1 QUESTION", "2 APPROVALS"}));
    EXPECT_FALSE(f.label("nothingWaiting")->isVisibleTo(f.view));
    ASSERT_TRUE(f.suggestions()->isVisibleTo(f.view));
    EXPECT_EQ(f.label("suggestionsText")->text(), "12 THINGS WORTH WRITING DOWN");
    savePicture(f.frame->window.get(), "home-waiting");

    // Anywhere on the suggestions line, its empty middle too, asks for Improve.
    QAbstractButton *line = f.suggestions();
    // The click lands in the middle of the button, away from its text.
    QTest::mouseClick(line, Qt::LeftButton, {}, QPoint(line->width() / 2, line->height() / 2));
    EXPECT_EQ(f.improve, 1);

    // A later snapshot updates the same widgets in place: one choice gives singular texts
    // everywhere.
    f.app->setSnapshot(Snapshot{0, 0, {ofKind(InterruptKind::choice, 1)}, std::nullopt, 1});
    EXPECT_EQ(f.alert("needInput")->alertText(), "1 need input");
    EXPECT_EQ(f.kindLines(), QStringList({"1 CHOICE"}));
    EXPECT_EQ(f.label("suggestionsText")->text(), "1 THING WORTH WRITING DOWN");
    // A suggestion count of zero hides the line, even though suggestionLine(0) has a text.
    f.app->setSnapshot(Snapshot{0, 0, {}, std::nullopt, 0});
    EXPECT_FALSE(f.suggestions()->isVisibleTo(f.view));
}

TEST(HomeView, TheAlertAndOpenQueueLeadToTheQueue)
{
    Fixture f;
    QTest::mouseClick(child<QAbstractButton>(f.view, "openQueue"), Qt::LeftButton);
    EXPECT_EQ(f.app->screen(), Screen::queue); // also with nothing waiting
    // Going back home first means the alert click below has to change the screen on its own.
    f.app->setScreen(Screen::home);
    f.app->setSnapshot(Snapshot{0, 0, {ofKind(InterruptKind::question, 1)}, std::nullopt, std::nullopt});
    QTest::mouseClick(f.alert("needInput"), Qt::LeftButton);
    EXPECT_EQ(f.app->screen(), Screen::queue);
}

TEST(HomeView, UsageRowsAndTheConnectPrompt)
{
    Fixture f;
    // Claude installed but signed out: not connected, even with a probe result.
    f.cli->setClaudeUsage(UsageProbe::ClaudeUsage{QStringLiteral("9k"), QStringLiteral("2")});
    f.cli->setStatus(status(true, false, true, true));
    EXPECT_EQ(f.usageRow("claudeRow")->status(), "NOT CONNECTED");
    // The prompt stays while Claude is not connected, even though Codex is.
    EXPECT_TRUE(f.alert("connectPrompt")->isVisibleTo(f.view));
    EXPECT_EQ(f.usageRow("codexRow")->status(), QStringLiteral("42 TOKENS \u00b7 7 MSGS"));
    savePicture(f.frame->window.get(), "home-codex-only");
    // Only a row that is not connected asks for onboarding; the connected Codex row leaves the
    // count alone.
    QTest::mouseClick(f.usageRow("claudeRow"), Qt::LeftButton);
    EXPECT_EQ(f.onboarding, 1);
    QTest::mouseClick(f.usageRow("codexRow"), Qt::LeftButton);
    EXPECT_EQ(f.onboarding, 1);
    QTest::mouseClick(f.alert("connectPrompt"), Qt::LeftButton);
    EXPECT_EQ(f.onboarding, 2);

    // Once Claude is signed in, the probe stored earlier is used ("9k", "2"), the prompt hides,
    // and clicks on either connected row ask for nothing.
    f.cli->setStatus(status(true, true, true, true));
    EXPECT_FALSE(f.alert("connectPrompt")->isVisibleTo(f.view));
    EXPECT_EQ(f.usageRow("claudeRow")->status(), QStringLiteral("9k TOKENS \u00b7 2 SESSIONS"));
    QTest::mouseClick(f.usageRow("claudeRow"), Qt::LeftButton);
    QTest::mouseClick(f.usageRow("codexRow"), Qt::LeftButton);
    EXPECT_EQ(f.onboarding, 2);
    savePicture(f.frame->window.get(), "home-connected");
}

} // namespace

// A status that fits its row is drawn whole: the row's status must match the same text drawn
// plainly at the right edge, not an elided "…T CONNECTED".
TEST(UsageRowPaint, AStatusThatFitsIsDrawnWhole)
{
    for (const QString &status : {QStringLiteral("NOT CONNECTED"), QStringLiteral("NOT INSTALLED"),
                                 QStringLiteral("1.5K TOKENS · 3 SESSIONS")}) {
        UsageRow row(QStringLiteral("CLAUDE"));
        row.setStatus(status, true);
        // A fixed width of 296 gives every status the same room, so a long status would be elided
        // in the same place each time.
        row.resize(296, row.sizeHint().height());
        // Both images are compared in RGB32, so a difference in pixel format alone cannot make
        // them unequal.
        const QImage painted = row.grab().toImage().convertToFormat(QImage::Format_RGB32);

        QImage expected(painted.size(), QImage::Format_RGB32);
        // The background is sampled two pixels down in the middle of the row, inside the outline
        // and clear of both texts.
        expected.fill(painted.pixelColor(row.width() / 2, 2));   // the row's own background
        {
            QPainter painter(&expected);
            painter.setPen(Theme::ink());
            painter.setFont(Theme::mono(10, QFont::DemiBold));
            // The rectangle ends at x = width - 11, which is 285 for a width of 296, and runs from
            // 8 to height - 9 vertically, so plain right-aligned text lands exactly where the row
            // draws its status when nothing is elided.
            painter.drawText(QRect(QPoint(0, 8), QPoint(row.width() - 11, row.height() - 9)),
                             Qt::AlignRight | Qt::AlignVCenter, status);
        }
        // The right half holds only the status (and the outline, left out here).
        const QRect area(row.width() / 2, 1, row.width() / 2 - 2, row.height() - 2);
        // QImage equality compares every pixel; the streamed status names the failing case.
        EXPECT_EQ(painted.copy(area), expected.copy(area)) << status.toStdString();
    }
}

// The row's frame: one pixel of ink all round, faded with the row when the agent is not connected,
// the same colour on every side and corner (no pixel drawn twice), and nothing of it inside.
TEST(UsageRowPaint, TheFrameIsOnePixelAllRound)
{
    for (const bool connected : {true, false}) {
        UsageRow row(QStringLiteral("CLAUDE"));
        row.setStatus(QStringLiteral("NOT CONNECTED"), connected);
        row.resize(296, row.sizeHint().height());
        const QImage painted = row.grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The top-left corner gives the outline colour, and a point inside the row gives the fill.
        const QRgb frame = painted.pixel(0, 0);
        const QRgb inside = painted.pixel(row.width() / 2, 2);
        EXPECT_NE(frame, inside);
        if (connected) {
            // Only the connected outline has to be exactly ink; the faded one only has to be one
            // colour all round.
            EXPECT_EQ(QColor(frame), Theme::ink());
        }
        const int w = row.width(), h = row.height();
        for (int x = 0; x < w; ++x) {
            ASSERT_EQ(painted.pixel(x, 0), frame) << x;
            ASSERT_EQ(painted.pixel(x, h - 1), frame) << x;
            // Row 1 may match the outline only in its first and last columns, so the line is one
            // pixel thick and nothing of it runs inside; the checks on column 1 below do the same
            // vertically.
            ASSERT_EQ(painted.pixel(x, 1) == frame, x == 0 || x == w - 1) << x;
        }
        for (int y = 0; y < h; ++y) {
            ASSERT_EQ(painted.pixel(0, y), frame) << y;
            ASSERT_EQ(painted.pixel(w - 1, y), frame) << y;
            ASSERT_EQ(painted.pixel(1, y) == frame, y == 0 || y == h - 1) << y;
        }
    }
}
