#include "terminal/TerminalPanelView.h"

#include "FakeAgents.h"
#include "shell/components/Theme.h"
#include "support/ScriptedHttpServer.h"
#include "terminal/CapturingTerminalView.h"
#include "terminal/SyncBadge.h"
#include "terminal/TerminalDrawerController.h"
#include "terminal/TerminalRepresentable.h"
#include "terminal/TerminalTabButton.h"
#include "terminal/engine/TerminalSurface.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

CLIStatusResponse statusOf(bool claude, bool codex)
{
    return CLIStatusResponse{CLIInfo{claude, false, 0, 0}, CLIInfo{codex, true, 0, 0}};
}

struct AutoRunCase {
    const char *name;
    std::optional<CLIStatusResponse> status;
    QString claude;
    QString codex;
};
void PrintTo(const AutoRunCase &c, std::ostream *os) { *os << c.name; }

class AutoRunChoice : public testing::TestWithParam<AutoRunCase> {};

TEST_P(AutoRunChoice, EachAgentOrItsInstallerByInstalledAlone)
{
    const auto commands = TerminalPanelView::autoRunCommands(GetParam().status);
    EXPECT_EQ(commands.claude, GetParam().claude);
    EXPECT_EQ(commands.codex, GetParam().codex);
}

const QString kCurl = QStringLiteral("curl -fsSL https://claude.ai/install.sh | sh");
const QString kNpm = QStringLiteral("npm install -g @openai/codex");
INSTANTIATE_TEST_SUITE_P(Cases, AutoRunChoice,
                         testing::Values(AutoRunCase{"no_status", std::nullopt, kCurl, kNpm},
                                         AutoRunCase{"both_installed", statusOf(true, true), "claude", "codex"},
                                         AutoRunCase{"claude_only_signed_out", statusOf(true, false), "claude", kNpm},
                                         AutoRunCase{"codex_only", statusOf(false, true), kCurl, "codex"}));

TEST(TerminalPanelInstallers, InstallersAreKnownAsSuch)
{
    EXPECT_TRUE(TerminalPanelView::isInstallCommand(kCurl));
    EXPECT_TRUE(TerminalPanelView::isInstallCommand(kNpm));
    EXPECT_FALSE(TerminalPanelView::isInstallCommand("claude"));
    EXPECT_TRUE(kCurl.startsWith("curl -fsSL https://") && kCurl.endsWith("/install.sh | sh"));
}

struct BadgeCase {
    const char *name;
    std::optional<QString> sessionId;
    std::optional<QString> lastError;
    qint64 dropped;
    SyncBadge::Kind kind;
    QString text;
};
void PrintTo(const BadgeCase &c, std::ostream *os) { *os << c.name; }

class BadgeText : public testing::TestWithParam<BadgeCase> {};

TEST_P(BadgeText, FollowsTheSelectedPipeline)
{
    EXPECT_EQ(SyncBadge::kindFor(GetParam().sessionId, GetParam().lastError), GetParam().kind);
    EXPECT_EQ(SyncBadge::textFor(GetParam().sessionId, GetParam().lastError, GetParam().dropped), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadgeText,
    testing::Values(
        BadgeCase{"starting", std::nullopt, std::nullopt, 0, SyncBadge::Kind::starting, "STARTING\u2026"},
        BadgeCase{"synced", "s1", std::nullopt, 0, SyncBadge::Kind::synced, "SYNCED"},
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
        fake_agents::useShell("/bin/sh");
        fake_agents::writeProfile();
        fake_agents::writeScript("claude", "echo fake-claude-started\nsleep 30\n");
        fake_agents::writeScript("codex", "echo fake-codex-started\nsleep 30\n");
        fake_agents::writeScript("curl", "touch \"$HOME/curl-ran\"\n");
        fake_agents::writeScript("npm", "touch \"$HOME/npm-ran\"\n");
        server.setHandler([this](const RecordedRequest &request) {
            if (request.target == "/v1/terminal/sessions") {
                ++sessionsAsked;
                if (sessionsAsked == 2 && refuseSecond)
                    return ScriptedResponse{503, R"({"error":{"message":"relay is full"}})"};
                return ScriptedResponse{201, QStringLiteral(R"({"id":"s%1","started_at":"x"})")
                                                 .arg(sessionsAsked).toUtf8()};
            }
            if (request.target.endsWith("/events"))
                return ScriptedResponse{200, R"({"accepted":1})"};
            return ScriptedResponse{200, "{}"};
        });
        main.setGeometry(600, 60, 320, 480);
        main.show();
        drawer.attach(&main);
    }

    void TearDown() override
    {
        drawer.discardSessions();
        QTest::qWait(20);   // the deferred delete takes the terminals down
    }

    TerminalPanelView *openPanel(const std::optional<CLIStatusResponse> &status)
    {
        const auto commands = TerminalPanelView::autoRunCommands(status);
        auto client = std::make_shared<RelayClient>(server.baseUrl(), QStringLiteral("tok"));
        drawer.open([&]() -> QWidget * {
            panel = new TerminalPanelView(client, commands.claude, commands.codex, folder.path(),
                                          [this] { drawer.hide(); });
            return panel;
        });
        return panel;
    }

    static QString screen(TerminalPanelView *panel, TerminalTab tab)
    {
        return panel->terminal(tab)->terminalView()->surface()->screenText();
    }

    static bool shows(TerminalPanelView *panel, TerminalTab tab, const QString &text)
    {
        return QTest::qWaitFor([&] { return screen(panel, tab).contains(text); }, 8000);
    }

    ScriptedHttpServer server;
    int sessionsAsked = 0;
    bool refuseSecond = false;
    QWidget main;
    TerminalDrawerController drawer;
    QPointer<TerminalPanelView> panel;
    QTemporaryDir folder;
};

TEST_F(Panel, BothAgentsInstalledStartInBothTabsAtOnce)
{
    TerminalPanelView *view = openPanel(statusOf(true, true));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->selectedTab(), TerminalTab::claude);
    EXPECT_TRUE(shows(view, TerminalTab::claude, "fake-claude-started"));
    EXPECT_TRUE(shows(view, TerminalTab::codex, "fake-codex-started")) << "the hidden tab runs too";
    EXPECT_EQ(view->shownTerminal(), view->terminal(TerminalTab::claude));
    EXPECT_EQ(view->terminal(TerminalTab::codex)->terminalView()->surface()->cols(),
              view->terminal(TerminalTab::claude)->terminalView()->surface()->cols())
        << "the terminal beneath has the real size too";
}

TEST_F(Panel, WithoutAStatusBothTabsTypeTheirInstallersForTheUserToRun)
{
    TerminalPanelView *view = openPanel(std::nullopt);
    EXPECT_TRUE(shows(view, TerminalTab::claude, kCurl));
    EXPECT_TRUE(shows(view, TerminalTab::codex, kNpm));
    QTest::qWait(800);
    EXPECT_FALSE(QFile::exists(fake_agents::home() + "/curl-ran"));
    EXPECT_FALSE(QFile::exists(fake_agents::home() + "/npm-ran"));
}

TEST_F(Panel, TheBadgeFollowsTheSelectedTabAndSwitchingMovesTheKeyboard)
{
    refuseSecond = true;
    TerminalPanelView *view = openPanel(statusOf(true, true));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->syncBadge()->kind() == SyncBadge::Kind::synced; }, 5000));
    EXPECT_EQ(view->syncBadge()->text(), "SYNCED");
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->pipeline(TerminalTab::codex)->lastError().has_value(); }, 5000));
    EXPECT_EQ(view->syncBadge()->text(), "SYNCED") << "only the selected tab's pipeline counts";

    QTest::mouseClick(view->tabButton(TerminalTab::codex), Qt::LeftButton);
    EXPECT_EQ(view->selectedTab(), TerminalTab::codex);
    EXPECT_TRUE(view->tabButton(TerminalTab::codex)->isSelected());
    EXPECT_FALSE(view->tabButton(TerminalTab::claude)->isSelected());
    EXPECT_EQ(view->syncBadge()->text(), "NOT SYNCING \u2014 RELAY IS FULL");
    EXPECT_EQ(view->shownTerminal(), view->terminal(TerminalTab::codex));
    EXPECT_TRUE(view->terminal(TerminalTab::claude)->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_FALSE(view->terminal(TerminalTab::codex)->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(view->terminal(TerminalTab::codex)->terminalView()->hasFocus());
    EXPECT_TRUE(view->terminal(TerminalTab::claude)->terminalView()->surface()->isRunning());

    QTest::mouseClick(view->tabButton(TerminalTab::claude), Qt::LeftButton);
    EXPECT_EQ(view->syncBadge()->text(), "SYNCED");
}

TEST_F(Panel, ALongErrorStaysOnOneLine)
{
    TerminalPanelView *view = openPanel(statusOf(true, true));
    SyncBadge *badge = view->syncBadge();
    const int lineHeight = badge->height();
    badge->setState(std::nullopt, QString(400, u'x') + "\nsecond line", 0);
    QTest::qWait(50);
    EXPECT_FALSE(badge->text().contains(u'\n'));
    EXPECT_EQ(badge->height(), lineHeight);
    EXPECT_LE(badge->geometry().right(), view->closeButton()->geometry().left()) << "cut off, not over the close button";
}

TEST_F(Panel, CloseHidesTheDrawerAndTheSameTerminalsComeBack)
{
    TerminalPanelView *view = openPanel(statusOf(true, true));
    ASSERT_TRUE(shows(view, TerminalTab::claude, "fake-claude-started"));
    QTest::mouseClick(view->closeButton(), Qt::LeftButton);
    EXPECT_FALSE(drawer.isOpen());
    EXPECT_FALSE(drawer.drawerWindow()->isVisible());

    drawer.open([] { return new QWidget; });
    EXPECT_EQ(panel, view) << "the panel is not rebuilt";
    QTest::qWait(600);
    EXPECT_EQ(screen(view, TerminalTab::claude).count("fake-claude-started"), 1) << "nothing typed again";
    EXPECT_EQ(sessionsAsked, 2);
}

TEST_F(Panel, DiscardingEndsBothSessions)
{
    TerminalPanelView *view = openPanel(statusOf(true, true));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->syncBadge()->kind() == SyncBadge::Kind::synced; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->pipeline(TerminalTab::codex)->sessionId().has_value(); }, 5000));
    drawer.discardSessions();
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel.isNull(); }, 1000));
    const auto ended = [&] {
        QStringList targets;
        for (const RecordedRequest &r : server.requests())
            if (r.target.endsWith("/end"))
                targets.append(QString::fromUtf8(r.target));
        targets.sort();
        return targets;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended().size() == 2; }, 8000));
    EXPECT_EQ(ended(), (QStringList{"/v1/terminal/sessions/s1/end", "/v1/terminal/sessions/s2/end"}));
}

TEST_F(Panel, Screenshot)
{
    TerminalPanelView *view = openPanel(statusOf(true, true));
    ASSERT_TRUE(shows(view, TerminalTab::claude, "fake-claude-started"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->syncBadge()->kind() == SyncBadge::Kind::synced; }, 5000));
    QTest::qWait(100);
    const QString folderPath = qEnvironmentVariable("ORVANTA_SCREENSHOT_DIR", QDir::currentPath());
    QDir().mkpath(folderPath);
    const QImage image = drawer.drawerWindow()->grab().toImage();
    EXPECT_EQ(image.width(), TerminalDrawerController::kWidth * image.devicePixelRatio());
    EXPECT_TRUE(image.save(folderPath + "/terminal_drawer.png"));

    view->setSelectedTab(TerminalTab::codex);
    ASSERT_TRUE(shows(view, TerminalTab::codex, "fake-codex-started"));
    view->syncBadge()->setState(std::nullopt, QStringLiteral("Could not connect to the relay: the connection was refused."), 0);
    QTest::qWait(50);
    EXPECT_TRUE(drawer.drawerWindow()->grab().toImage().save(folderPath + "/terminal_drawer_error.png"));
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
    const qint64 claudeTyped = sinceStart.elapsed();
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen(view, TerminalTab::codex).contains("codex"); }, 10000));
    // 0.4 s, timers firing up to 5 % early; well under the seconds a slow one would take.
    EXPECT_GE(claudeTyped, 380);
    EXPECT_LT(claudeTyped, 2500);
}

} // namespace
