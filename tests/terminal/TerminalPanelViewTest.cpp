#include "agents/AgentLocator.h"
#include "relay/RelayClient.h"
#include "terminal/views/TerminalPanelView.h"

#include "support/FakeAgents.h"
#include "ui/Theme.h"
#include "support/Quiet.h"
#include "support/ScriptedHttpServer.h"
#include "support/TerminalProbes.h"
#include "support/ViewTesting.h"
#include "support/Patience.h"
#include "terminal/CaptureSpool.h"
#include "terminal/views/CapturingTerminalView.h"
#include "ui/ErrorCard.h"
#include "ui/WrappedText.h"
#include "terminal/views/SyncBadge.h"
#include "terminal/views/TerminalDrawerController.h"
#include "terminal/views/TerminalRepresentable.h"
#include "ui/PlainButton.h"
#include "ui/TabButton.h"
#include "terminal/TerminalSurface.h"

#include <QApplication>
#include <QDir>
#include <QJsonObject>
#include <QJsonDocument>
#include <QJsonArray>
#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using terminal_probes::drawerWindow;

namespace {

// Only the first field of each CLIInfo varies with the arguments; the other fields are fixed per
// agent, so the cases differ solely in that flag for each agent.
CLIStatusResponse statusOf(bool claude, bool codex)
{
    return CLIStatusResponse{CLIInfo{claude, false, 0, 0}, CLIInfo{codex, true, 0, 0}};
}

// One row of the auto-run table: a name for test output, an optional status, and the command each
// tab is expected to type.
struct AutoRunCase {
    const char *name;
    std::optional<CLIStatusResponse> status;
    QString claude;
    QString codex;
};
// gtest prints a failing parameter through PrintTo, so a failure names the row instead of dumping
// its bytes.
void PrintTo(const AutoRunCase &c, std::ostream *os) { *os << c.name; }

class AutoRunChoice : public testing::TestWithParam<AutoRunCase> {};

TEST_P(AutoRunChoice, EachAgentOrItsInstallerByInstalledAlone)
{
    // autoRunCommands is static, so the choice is checked here without any terminal or relay.
    const auto commands = TerminalDrawerSessions::autoRunCommands(GetParam().status);
    EXPECT_EQ(commands.claude, GetParam().claude);
    EXPECT_EQ(commands.codex, GetParam().codex);
}

// These two strings are shared by the parameter table, the installer test and the Panel test that
// waits for them on screen, so changing one changes what all three expect.
const QString kCurl = QStringLiteral("curl -fsSL https://claude.ai/install.sh | sh");
const QString kNpm = QStringLiteral("npm install -g @openai/codex");
// No status at all falls back to both installers, and each agent whose flag is set gets its bare
// name. claude_only_signed_out shows that only that flag decides, whatever the other field holds.
INSTANTIATE_TEST_SUITE_P(Cases, AutoRunChoice,
                         testing::Values(AutoRunCase{"no_status", std::nullopt, kCurl, kNpm},
                                         AutoRunCase{"both_installed", statusOf(true, true), "claude", "codex"},
                                         AutoRunCase{"claude_only_signed_out", statusOf(true, false), "claude", kNpm},
                                         AutoRunCase{"codex_only", statusOf(false, true), kCurl, "codex"}));

// isInstallCommand must recognise exactly the strings autoRunCommands returns and nothing that
// merely names an agent; the last check pins the shape of the installer string itself.
TEST(TerminalPanelInstallers, InstallersAreKnownAsSuch)
{
    EXPECT_TRUE(TerminalDrawerSessions::isInstallCommand(kCurl));
    EXPECT_TRUE(TerminalDrawerSessions::isInstallCommand(kNpm));
    EXPECT_FALSE(TerminalDrawerSessions::isInstallCommand("claude"));
    EXPECT_TRUE(kCurl.startsWith("curl -fsSL https://") && kCurl.endsWith("/install.sh | sh"));
}

// Inputs to SyncBadge (session id, last error, dropped bytes, synced) and the kind and text it
// should give; synced defaults to true, so only rows with captures still waiting set it.
struct BadgeCase {
    const char *name;
    std::optional<QString> sessionId;
    std::optional<QString> lastError;
    qint64 dropped;
    SyncBadge::Kind kind;
    QString text;
    bool synced = true;
};
void PrintTo(const BadgeCase &c, std::ostream *os) { *os << c.name; }

class BadgeText : public testing::TestWithParam<BadgeCase> {};

TEST_P(BadgeText, FollowsTheSelectedPipeline)
{
    const BadgeCase &c = GetParam();
    // kindFor takes no dropped count: loss changes only the text, which is why the last row still
    // expects Kind::synced with 3 MB dropped.
    EXPECT_EQ(SyncBadge::kindFor(c.sessionId, c.lastError, c.synced), c.kind);
    EXPECT_EQ(SyncBadge::textFor(c.sessionId, c.lastError, c.dropped, c.synced), c.text);
}

// From the rows: no session and no error is starting, and an error wins over both a session and
// waiting captures. A dropped count goes in parentheses before the upper-cased error, with one
// decimal: 2048 bytes gives "2.0 KB" and 3*1024*1024 gives "3.0 MB".
INSTANTIATE_TEST_SUITE_P(
    Cases, BadgeText,
    testing::Values(
        BadgeCase{"starting", std::nullopt, std::nullopt, 0, SyncBadge::Kind::starting, "STARTING\u2026"},
        BadgeCase{"synced", "s1", std::nullopt, 0, SyncBadge::Kind::synced, "SYNCED"},
        BadgeCase{"captures_waiting", "s1", std::nullopt, 0, SyncBadge::Kind::syncing, "SYNCING\u2026", false},
        BadgeCase{"failure_shown_over_waiting", "s1", "relay busy", 0, SyncBadge::Kind::notSyncing,
                  "NOT SYNCING \u2014 RELAY BUSY", false},
        BadgeCase{"upload_failed", "s1", "relay busy", 0, SyncBadge::Kind::notSyncing, "NOT SYNCING \u2014 RELAY BUSY"},
        BadgeCase{"start_failed", std::nullopt, "not signed in", 0, SyncBadge::Kind::notSyncing,
                  "NOT SYNCING \u2014 NOT SIGNED IN"},
        BadgeCase{"loss_shown_before_the_error", std::nullopt, "down", 2048, SyncBadge::Kind::notSyncing,
                  "NOT SYNCING (2.0 KB DROPPED) \u2014 DOWN"},
        BadgeCase{"loss_shown_when_synced", "s1", std::nullopt, 3 * 1024 * 1024, SyncBadge::Kind::synced,
                  "SYNCED (3.0 MB DROPPED)"}));

// A relay that opens the first session it is asked for and refuses the second.
class Panel : public testing::Test {
protected:
    void SetUp() override
    {
        fake_agents::writeStartingAgents();
        fake_agents::writeScript("curl", "touch \"$HOME/curl-ran\"\n");
        fake_agents::writeScript("npm", "touch \"$HOME/npm-ran\"\n");
        // Session ids count up from s1 in request order, so with both tabs the sessions are s1 and
        // s2, though which tab gets which depends on arrival order.
        server.setHandler([this](const RecordedRequest &request) {
            if (request.target == "/v1/terminal/sessions") {
                ++sessionsAsked;
                // The test is >= 2, so once refuseSecond is set every ask after the first is
                // refused, not just the second.
                if (sessionsAsked >= 2 && refuseSecond)   // a refused session is asked for again later
                    return ScriptedResponse{503, R"({"error":{"message":"relay is full"}})"};
                return ScriptedResponse{201, QStringLiteral(R"({"id":"s%1","started_at":"x"})")
                                                 .arg(sessionsAsked).toUtf8()};
            }
            // ts_gone is the session id the spool-report test writes for an earlier run; the 404
            // makes that recovery fail with the relay's message.
            if (request.target.startsWith("/v1/terminal/sessions/ts_gone/"))
                return ScriptedResponse{404, R"({"error":{"message":"unknown terminal session"}})"};
            // Every events upload is accepted, and every other request, such as a session's end,
            // gets an empty JSON object.
            if (request.target.endsWith("/events"))
                return ScriptedResponse{200, R"({"accepted":1})"};
            return ScriptedResponse{200, "{}"};
        });
        // The drawer is attached to a shown window at a fixed geometry, so each test starts from
        // the same layout.
        main.setGeometry(600, 60, 320, 480);
        main.show();
        drawer.attach(&main);
    }

    void TearDown() override
    {
        // posted DeferredDelete events are flushed here because no event loop runs after the test
        // body; the terminals go while the server and main widget still exist.
        drawer.discardSessions();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);   // takes the terminals down
    }

    // token nullopt gives a signed-out client. into lets a test use its own controller, such as
    // one it deletes to act out a quit, while the close callback still hides the fixture's drawer.
    TerminalPanelView *openPanel(const std::optional<CLIStatusResponse> &status,
                                 TerminalDrawerController *into = nullptr,
                                 std::optional<QString> token = QStringLiteral("tok"))
    {
        auto client = std::make_shared<RelayClient>(server.baseUrl(), token);
        TerminalDrawerController &owner = into ? *into : drawer;
        // The factory runs only when the controller builds content, so the sessions and the panel
        // are made together inside it.
        owner.open([&]() -> QWidget * {
            TerminalDrawerSessions *sessions = owner.startSessions(
                {client, TerminalDrawerSessions::autoRunCommands(status), folder.path(),
                 AgentLocator::shared().interactiveShell()});
            panel = new TerminalPanelView(sessions, [this] { drawer.hide(); });
            return panel;
        });
        // Returns the member, so a call whose factory did not run returns whatever panel was
        // stored before, or null if that panel was deleted.
        return panel;
    }

    // The panel's parts, found by name.
    static TerminalRepresentable *terminal(const TerminalPanelView *panel, TerminalTab tab)
    {
        return view_testing::child<TerminalRepresentable>(
            panel, tab == TerminalTab::claude ? QStringLiteral("claudeTerminal") : QStringLiteral("codexTerminal"));
    }
    // A reference into the terminal's shell: copy the pointer, as the sign-out test does, if the
    // panel may go while it is used.
    static const TerminalPipelinePtr &pipeline(const TerminalPanelView *panel, TerminalTab tab)
    {
        return terminal(panel, tab)->shell()->pipeline();
    }
    /// The terminal on top of the stack (the other lies hidden beneath it).
    static QWidget *shownTerminal(const TerminalPanelView *panel)
    {
        // Both terminals sit in the stacked widget named "terminals"; only its current widget is
        // shown.
        return view_testing::child<QStackedWidget>(panel, "terminals")->currentWidget();
    }
    static TabButton *tabButton(const TerminalPanelView *panel, TerminalTab tab)
    {
        return view_testing::child<TabButton>(
            panel, tab == TerminalTab::claude ? QStringLiteral("claudeTab") : QStringLiteral("codexTab"));
    }
    static SyncBadge *syncBadge(const TerminalPanelView *panel)
    {
        return view_testing::child<SyncBadge>(panel, "syncBadge");
    }

    static QString screen(TerminalPanelView *panel, TerminalTab tab)
    {
        // The surface's screen text holds what the shell echoed and printed, so typed commands
        // show up here too.
        return terminal(panel, tab)->terminalView()->surface()->screenText();
    }

    static bool shows(TerminalPanelView *panel, TerminalTab tab, const QString &text)
    {
        // Waits up to kPatienceMs, since the text appears only once the shell has produced it.
        return QTest::qWaitFor([&] { return screen(panel, tab).contains(text); }, testing_support::kPatienceMs);
    }

    // Members are destroyed in reverse order: the folder, the panel pointer and the drawer go
    // before the main window and the scripted server.
    ScriptedHttpServer server;
    // Counts every request to the sessions path, refused ones included.
    int sessionsAsked = 0;
    bool refuseSecond = false;
    QWidget main;
    TerminalDrawerController drawer;
    // A QPointer, so tests can see the panel's deletion as isNull.
    QPointer<TerminalPanelView> panel;
    // The working folder handed to both sessions.
    QTemporaryDir folder;
};

TEST_F(Panel, BothAgentsInstalledStartInBothTabsAtOnce)
{
    TerminalPanelView *view = openPanel(statusOf(true, true));
    ASSERT_TRUE(view);
    // The claude tab is selected first while both agents start at once.
    EXPECT_EQ(view->selectedTab(), TerminalTab::claude);
    EXPECT_TRUE(shows(view, TerminalTab::claude, "fake-claude-started"));
    EXPECT_TRUE(shows(view, TerminalTab::codex, "fake-codex-started")) << "the hidden tab runs too";
    // The name is typed, which the shell finds on the path its profile sets up; no path is.
    EXPECT_TRUE(screen(view, TerminalTab::claude).contains("$ claude\n"))
        << screen(view, TerminalTab::claude).toStdString();
    // The typed line is the bare name, so the fake agents' folder never appears on screen.
    EXPECT_FALSE(screen(view, TerminalTab::codex).contains(fake_agents::binFolder()));
    EXPECT_EQ(shownTerminal(view), terminal(view, TerminalTab::claude));
    // Equal column counts show that the hidden terminal was laid out at the shown one's size.
    EXPECT_EQ(terminal(view, TerminalTab::codex)->terminalView()->surface()->cols(),
              terminal(view, TerminalTab::claude)->terminalView()->surface()->cols())
        << "the terminal beneath has the real size too";
}

TEST_F(Panel, WithoutAStatusBothTabsTypeTheirInstallersForTheUserToRun)
{
    // Without a status both tabs get their installer command.
    TerminalPanelView *view = openPanel(std::nullopt);
    EXPECT_TRUE(shows(view, TerminalTab::claude, kCurl));
    EXPECT_TRUE(shows(view, TerminalTab::codex, kNpm));
    // Twice the typing delay, as long as a shell given the line with Enter would need at most.
    EXPECT_TRUE(testing_support::holdsThroughout([] {
        return !QFile::exists(fake_agents::home() + "/curl-ran") && !QFile::exists(fake_agents::home() + "/npm-ran");
    }, 800));
}

TEST_F(Panel, TheBadgeFollowsTheSelectedTabAndSwitchingMovesTheKeyboard)
{
    // The relay opens the first session it is asked for and refuses every later one; both tabs ask
    // at once, so either tab's may be the one refused.
    refuseSecond = true;
    TerminalPanelView *view = openPanel(statusOf(true, true));
    // Which session request reaches the relay second decides which tab is refused, so the test
    // finds out at run time.
    const auto failed = [&](TerminalTab tab) { return pipeline(view, tab)->lastError().has_value(); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed(TerminalTab::claude) || failed(TerminalTab::codex); }, testing_support::kPatienceMs));
    const TerminalTab refused = failed(TerminalTab::codex) ? TerminalTab::codex : TerminalTab::claude;
    const TerminalTab working = refused == TerminalTab::codex ? TerminalTab::claude : TerminalTab::codex;
    // Waiting for the working tab's session lets its badge reach SYNCED once selected.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline(view, working)->sessionId().has_value(); }, testing_support::kPatienceMs));

    QTest::mouseClick(tabButton(view, working), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return syncBadge(view)->text() == "SYNCED"; }, testing_support::kPatienceMs))
        << "only the selected tab's pipeline counts";

    QTest::mouseClick(tabButton(view, refused), Qt::LeftButton);
    EXPECT_EQ(view->selectedTab(), refused);
    EXPECT_TRUE(tabButton(view, refused)->isSelected());
    EXPECT_FALSE(tabButton(view, working)->isSelected());
    // The relay's error message appears upper-cased after the em dash.
    EXPECT_EQ(syncBadge(view)->text(), "NOT SYNCING \u2014 RELAY IS FULL");
    EXPECT_EQ(shownTerminal(view), terminal(view, refused));
    // The hidden terminal ignores the mouse, so clicks reach only the shown one, and the next
    // check shows it keeps running.
    EXPECT_TRUE(terminal(view, working)->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_FALSE(terminal(view, refused)->testAttribute(Qt::WA_TransparentForMouseEvents));
    // Selecting a tab moves keyboard focus into its terminal.
    EXPECT_TRUE(terminal(view, refused)->terminalView()->hasFocus());
    EXPECT_TRUE(terminal(view, working)->terminalView()->surface()->isRunning());

    QTest::mouseClick(tabButton(view, working), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return syncBadge(view)->text() == "SYNCED"; }, testing_support::kPatienceMs));
}

// Ctrl+Page Down / Ctrl+Page Up switch tabs from the keyboard, while the terminal has the focus.
TEST_F(Panel, CtrlPageDownAndPageUpSwitchTabs)
{
    TerminalPanelView *view = openPanel(statusOf(true, true));
    ASSERT_TRUE(view);
    // The drawer's window must be active before the terminal can take keyboard focus.
    QWidget *window = drawerWindow();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, testing_support::kPatienceMs));
    terminal(view, TerminalTab::claude)->terminalView()->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return terminal(view, TerminalTab::claude)->terminalView()->hasFocus(); }, testing_support::kPatienceMs));

    // Keys go to whatever has focus, so the shortcut is proved to work from inside the terminal.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageDown, Qt::ControlModifier);
    EXPECT_EQ(view->selectedTab(), TerminalTab::codex);
    EXPECT_TRUE(terminal(view, TerminalTab::codex)->terminalView()->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageUp, Qt::ControlModifier);
    EXPECT_EQ(view->selectedTab(), TerminalTab::claude);
    // Plain Page Down still belongs to the program in the terminal.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageDown);
    EXPECT_EQ(view->selectedTab(), TerminalTab::claude);
}

TEST_F(Panel, ALongErrorStaysOnOneLine)
{
    TerminalPanelView *view = openPanel(statusOf(true, true));
    SyncBadge *badge = syncBadge(view);
    // The badge's height before the long error is set is the one-line height to compare against.
    const int lineHeight = badge->height();
    // 400 characters followed by a newline and more text: the badge must flatten it to one line
    // and cut it off.
    badge->setState(std::nullopt, QString(400, u'x') + "\nsecond line", 0);
    // Processing the posted layout request gives the badge its new geometry before it is measured.
    QCoreApplication::sendPostedEvents();   // the layout it asked for
    EXPECT_FALSE(badge->text().contains(u'\n'));
    EXPECT_EQ(badge->height(), lineHeight);
    EXPECT_LE(badge->geometry().right(), view_testing::child<PlainButton>(view, "closeButton")->geometry().left())
        << "cut off, not over the close button";
}

TEST_F(Panel, CloseHidesTheDrawerAndTheSameTerminalsComeBack)
{
    TerminalPanelView *view = openPanel(statusOf(true, true));
    ASSERT_TRUE(shows(view, TerminalTab::claude, "fake-claude-started"));
    // The close button runs the panel's callback, which hides the fixture's drawer.
    QTest::mouseClick(view_testing::child<PlainButton>(view, "closeButton"), Qt::LeftButton);
    EXPECT_FALSE(drawer.isOpen());
    EXPECT_FALSE(drawerWindow()->isVisible());

    // Reopened with a factory that would make a plain widget; the check below expects the existing
    // panel to come back instead.
    drawer.open([] { return new QWidget; });
    EXPECT_EQ(panel, view) << "the panel is not rebuilt";
    // Past the typing delay (400 ms) of a terminal made anew.
    EXPECT_TRUE(testing_support::holdsThroughout(
        [&] { return screen(view, TerminalTab::claude).count("fake-claude-started") == 1; }, 600))
        << "nothing typed again";
    // Still two sessions: reopening asked the relay for none.
    EXPECT_EQ(sessionsAsked, 2);
}

TEST_F(Panel, DiscardingEndsBothSessions)
{
    TerminalPanelView *view = openPanel(statusOf(true, true));
    // Both sessions must be open before the discard, so both have an end to send.
    ASSERT_TRUE(QTest::qWaitFor([&] { return syncBadge(view)->kind() == SyncBadge::Kind::synced; }, testing_support::kPatienceMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline(view, TerminalTab::codex)->sessionId().has_value(); }, testing_support::kPatienceMs));
    drawer.discardSessions();
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel.isNull(); }, testing_support::kPatienceMs));
    // The two ends may arrive in either order, so the targets are sorted before comparing.
    const auto ended = [&] {
        QStringList targets;
        for (const RecordedRequest &r : server.requests())
            if (r.target.endsWith("/end"))
                targets.append(QString::fromUtf8(r.target));
        targets.sort();
        return targets;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended().size() == 2; }, testing_support::kPatienceMs));
    EXPECT_EQ(ended(), (QStringList{"/v1/terminal/sessions/s1/end", "/v1/terminal/sessions/s2/end"}));
}

// Signed out before the drawer opened: no session ever opens, and the end tries once more and
// fails while the terminals are being taken down with the rest of the application.
TEST_F(Panel, SignOutThenQuitWithTheDrawerOpenTakesItDownCleanly)
{
    // A controller of its own on the heap, so the test can delete it as the application does at
    // quit.
    auto *quitting = new TerminalDrawerController;
    quitting->attach(&main);
    // Signed out: the start fails with "not signed in" without a request reaching the server.
    TerminalPanelView *view = openPanel(statusOf(true, true), quitting, std::nullopt);
    const TerminalPipelinePtr claude = pipeline(view, TerminalTab::claude);
    ASSERT_TRUE(QTest::qWaitFor([&] { return claude->lastError() == QStringLiteral("not signed in"); }, testing_support::kPatienceMs));
    ASSERT_TRUE(shows(view, TerminalTab::claude, "fake-claude-started"));
    // The shell's output is captured and kept even though no session exists.
    ASSERT_FALSE(claude->pending().isEmpty());
    EXPECT_EQ(syncBadge(view)->text(), "NOT SYNCING \u2014 NOT SIGNED IN");

    // The counter is connected only once the badge is destroyed, so it counts lastErrorChanged
    // emissions after the badge has gone.
    int badgeCallsAfterTeardown = 0;
    QObject::connect(syncBadge(view), &QObject::destroyed, [&] {
        QObject::connect(claude.get(), &TerminalPipeline::lastErrorChanged, [&] { ++badgeCallsAfterTeardown; });
    });
    QPointer<TerminalPanelView> guarded(view);
    // Deleting the controller takes its window and the panel with it.
    delete quitting; // the application's stores go at quit, the drawer's window with its content
    EXPECT_TRUE(guarded.isNull());
    EXPECT_GE(badgeCallsAfterTeardown, 1) << "the pipeline did report while the panel went";
    // Not even the end's attempt reached the server while signed out.
    EXPECT_TRUE(server.requests().isEmpty());
}

// Quitting right after a burst: what the shell printed last is still waiting out the batching
// delay; the quit uploads it and ends both sessions before the application goes.
TEST_F(Panel, QuitUploadsWhatIsPendingAndEndsEverySession)
{
    // Replaces the fake claude script: 30000 lines, a mark, then a sleep that keeps the shell
    // open.
    fake_agents::writeScript("claude", "seq 1 30000; echo MARK\nsleep 30\n");
    auto *quitting = new TerminalDrawerController;
    quitting->attach(&main);
    TerminalPanelView *view = openPanel(statusOf(true, true), quitting);
    // Up to 15 s for the long output to reach the screen.
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen(view, TerminalTab::claude).contains("MARK"); }, 15000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline(view, TerminalTab::codex)->sessionId().has_value(); }, testing_support::kPatienceMs));

    QElapsedTimer took;
    took.start();
    // finishForQuit blocks until pending captures are uploaded and both sessions ended, within the
    // 4.5 s checked below.
    quitting->finishForQuit();
    EXPECT_LT(took.elapsed(), 4500);
    // Nothing more runs after the quit: what the relay has now is all it gets.
    QByteArray output;
    QStringList ended;
    qint64 seq = 0;
    // Only s1's uploads are read, and the 30000 lines are expected among them.
    for (const RecordedRequest &request : server.requests()) {
        if (request.target.endsWith("/end"))
            ended.append(QString::fromUtf8(request.target));
        if (request.target != "/v1/terminal/sessions/s1/events")
            continue;
        const QJsonArray chunks = QJsonDocument::fromJson(request.body).object().value("chunks").toArray();
        for (const QJsonValue &chunk : chunks) {
            // Each chunk's seq must be one more than the last across all of s1's uploads, so no
            // chunk is lost, repeated or reordered.
            EXPECT_EQ(chunk["seq"].toInteger(), ++seq);
            if (chunk["stream"].toString() == "output")
                output += chunk["data"].toString().toUtf8();
        }
    }
    QByteArray lines;
    // The terminal turns each newline into CR LF, so the expected lines end in "\r\n".
    for (int i = 1; i <= 30000; ++i)
        lines += QByteArray::number(i) + "\r\n";
    EXPECT_TRUE(output.contains(lines + "MARK\r\n")) << "every line and the mark, in order";
    ended.sort();
    EXPECT_EQ(ended, (QStringList{"/v1/terminal/sessions/s1/end", "/v1/terminal/sessions/s2/end"}));
    delete quitting;
}

// A relay that takes no notice: the quit still ends within its bound.
TEST_F(Panel, QuitEndsInBoundedTimeWhenTheRelayDoesNotAnswer)
{
    auto *quitting = new TerminalDrawerController;
    quitting->attach(&main);
    TerminalPanelView *view = openPanel(statusOf(true, true), quitting);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline(view, TerminalTab::codex)->sessionId().has_value(); }, testing_support::kPatienceMs));
    ASSERT_TRUE(shows(view, TerminalTab::claude, "fake-claude-started"));
    // From here every request is answered only after 60 s, far beyond the quit's bound.
    server.setHandler([](const RecordedRequest &) {
        ScriptedResponse never{200, "{}"};
        never.delayMs = 60000;
        return never;
    });
    // Typing "x" leaves something to upload when the quit comes.
    terminal(view, TerminalTab::claude)->terminalView()->typeText("x");
    QElapsedTimer took;
    took.start();
    // finishForQuit is given 1500 ms here; the 2500 ms check leaves room around that bound.
    quitting->finishForQuit(std::chrono::milliseconds(1500));
    EXPECT_LT(took.elapsed(), 2500);
    delete quitting;
}

TEST_F(Panel, Screenshot)
{
    TerminalPanelView *view = openPanel(statusOf(true, true));
    ASSERT_TRUE(shows(view, TerminalTab::claude, "fake-claude-started"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return syncBadge(view)->kind() == SyncBadge::Kind::synced; }, testing_support::kPatienceMs));
    QCoreApplication::sendPostedEvents();   // pending layouts first
    // Screenshots go to ORVANTA_SCREENSHOT_DIR when set, otherwise to the current folder.
    const QString folderPath = qEnvironmentVariable("ORVANTA_SCREENSHOT_DIR", QDir::currentPath());
    QDir().mkpath(folderPath);
    const QImage image = drawerWindow()->grab().toImage();
    // The grab's pixel width is the drawer's kWidth scaled by the device pixel ratio.
    EXPECT_EQ(image.width(), TerminalDrawerController::kWidth * image.devicePixelRatio());
    EXPECT_TRUE(image.save(folderPath + "/terminal_drawer.png"));

    view->setSelectedTab(TerminalTab::codex);
    ASSERT_TRUE(shows(view, TerminalTab::codex, "fake-codex-started"));
    // The error is set on the badge by hand for the second screenshot; a later state from the
    // pipeline could replace it.
    syncBadge(view)->setState(std::nullopt,
                              QStringLiteral("Could not connect to the relay: the connection was refused."), 0);
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(drawerWindow()->grab().toImage().save(folderPath + "/terminal_drawer_error.png"));
}

TEST_F(Panel, EachTabTypesItsCommandFourTenthsOfASecondAfterItsShellStarts)
{
    // The drawer as the application builds it. Nothing on either screen names the agent before
    // its command is typed (the terminal echoes the typing at once).
    QElapsedTimer sinceStart;
    sinceStart.start();
    TerminalPanelView *view = openPanel(statusOf(true, true));
    ASSERT_TRUE(view);
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen(view, TerminalTab::claude).contains("claude"); }, 10000));
    // Time from before openPanel to the first time the claude tab shows its name, which appears
    // only once the command is typed.
    const qint64 claudeTyped = sinceStart.elapsed();
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen(view, TerminalTab::codex).contains("codex"); }, 10000));
    // 0.4 s, timers firing up to 5 % early; well under the seconds a slow one would take.
    EXPECT_GE(claudeTyped, 380);
    EXPECT_LT(claudeTyped, 2500);
}

} // namespace

// Output an earlier run captured for a session the relay no longer has is reported in the drawer.
TEST_F(Panel, WhatAnEarlierRunCouldNotSendIsReportedInTheDrawer)
{
    // XDG_DATA_HOME points at a temporary folder for this test; the scope guard restores it even
    // when an ASSERT returns early.
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    const auto restore = qScopeGuard([&] { qputenv("XDG_DATA_HOME", dataHome); });
    // An earlier run's folder inside the spool folder that TerminalPipeline computes from
    // XDG_DATA_HOME.
    const QString earlier = QDir(TerminalPipeline::drawerOptions().spoolFolder).filePath("earlier");
    ASSERT_TRUE(CaptureSpool::makePrivateFolder(earlier));
    // The session file names ts_gone, which the fixture's handler answers with 404.
    QFile session(QDir(earlier).filePath(CaptureSpool::sessionFileName("k")));
    ASSERT_TRUE(session.open(QIODevice::WriteOnly));
    session.write(R"({"id":"ts_gone","chunk_frames":false})");
    session.close();
    QFile spool(QDir(earlier).filePath(CaptureSpool::spoolFileName(1, "k")));
    ASSERT_TRUE(spool.open(QIODevice::WriteOnly));
    // One frame with seq 1, stream, time and a length of 4, matching the four bytes of "lost"
    // written after its header.
    spool.write(CaptureSpool::frameHeader(1, "output", "2026-01-01T00:00:00Z", 4) + "lost");
    spool.close();

    TerminalPanelView *view = openPanel(statusOf(true, true));
    ASSERT_TRUE(view);
    auto *report = view_testing::child<WrappedText>(view, "spoolReport");
    ASSERT_TRUE(report);
    // Recovery runs asynchronously, so the report may take a while to show.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !report->isHidden(); }, 15000));
    EXPECT_TRUE(report->text().contains("could not be sent to the relay (unknown terminal session)"))
        << report->text().toStdString();
    // A failed recovery leaves the spool file in place.
    EXPECT_TRUE(QFile::exists(spool.fileName())) << "kept for a week";

    // Shown once: put away, it stays away, also when the recovery tries again after a sign-in.
    auto *dismiss = view_testing::child<QAbstractButton>(view, "dismissSpoolReport");
    ASSERT_TRUE(dismiss);
    ASSERT_TRUE(dismiss->isVisible());
    QTest::mouseClick(dismiss, Qt::LeftButton);
    EXPECT_TRUE(report->isHidden());
    EXPECT_TRUE(view_testing::child<QWidget>(view, "spoolNotice")->isHidden());
    // The report's line count before the retry must still be the same after it.
    const qsizetype lines = CaptureSpoolRecovery::shared().report().size();
    CaptureSpoolRecovery::shared().resumeAfterSignIn();
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return report->isHidden(); }, 1000));
    EXPECT_EQ(CaptureSpoolRecovery::shared().report().size(), lines) << "the same line is not reported twice";
}

// A spool folder that is refused (here a symlink) is shown in the drawer as an error, once a
// terminal has captured something.
TEST_F(Panel, ARefusedSpoolFolderIsShownInTheDrawer)
{
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    const auto restore = qScopeGuard([&] { qputenv("XDG_DATA_HOME", dataHome); });
    const QString folder = TerminalPipeline::drawerOptions().spoolFolder;
    ASSERT_TRUE(QDir().mkpath(data.filePath("elsewhere")));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).absolutePath()));
    // The spool folder's path is a symlink to another folder; its parent must exist before the
    // link can be made.
    ASSERT_TRUE(QFile::link(data.filePath("elsewhere"), folder));

    TerminalPanelView *view = openPanel(statusOf(true, true));
    ASSERT_TRUE(view);
    auto *error = view_testing::child<ErrorCard>(view, "spoolError");
    ASSERT_TRUE(error);
    // The error appears once a terminal has captured something.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !error->shownText().isEmpty(); }, 15000));
    EXPECT_TRUE(error->shownText().contains(Theme::caps("not a folder of yours alone"))) << error->shownText().toStdString();
    // Nothing was written through the link into the folder it points to.
    EXPECT_TRUE(QDir(data.filePath("elsewhere")).isEmpty());
}
