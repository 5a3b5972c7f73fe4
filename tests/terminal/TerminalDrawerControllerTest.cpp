/*
 * Tests TerminalDrawerController: first the dockedFrame geometry rule alone, then the drawer
 * window's life beside a real, shown main window. The Drawer fixture shows a 320x480 main window
 * at 600,100. Its builder counts how often content is built and remembers the last label. The
 * expected frame comes from the screen under the main window's centre. The tests check that open
 * needs attach first, that content is built once and kept across hide and toggle, that the drawer
 * follows the main window even while hidden, that discardSessions destroys content and window, and
 * that stay-on-top is copied at each open.
 */
#include "terminal/views/TerminalDrawerController.h"

#include "support/TerminalProbes.h"
#include "support/Patience.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using terminal_probes::drawerWindow;

namespace {

struct DockCase {
    const char *name;
    QRect main;
    std::optional<QRect> visible;
    QRect drawer;
};
void PrintTo(const DockCase &c, std::ostream *os) { *os << c.name; }

class DockingRule : public testing::TestWithParam<DockCase> {};

TEST_P(DockingRule, DrawerTouchesTheMainWindowsLeftEdgeWithinTheVisibleArea)
{
    EXPECT_EQ(TerminalDrawerController::dockedFrame(GetParam().main, GetParam().visible), GetParam().drawer);
}

// The drawer is 460 wide, with the main frame's top and height, and its right edge against the
// main window's left. Its left edge is pulled no further left than the visible area's left. For
// example, main at x 600 gives 140, since 140+460=600. Main at x 300 gives -160, clamped to 0, so
// the two overlap. On the second screen, 2000-460=1540 is clamped to 1920. With no screen the
// drawer starts at the main window's x.
INSTANTIATE_TEST_SUITE_P(
    Cases, DockingRule,
    testing::Values(
        DockCase{"room_on_the_left", {600, 100, 320, 480}, QRect(0, 0, 1920, 1080), {140, 100, 460, 480}},
        DockCase{"exactly_enough_room", {460, 30, 320, 480}, QRect(0, 0, 1920, 1080), {0, 30, 460, 480}},
        DockCase{"too_little_room_overlaps", {300, 100, 320, 480}, QRect(0, 0, 1920, 1080), {0, 100, 460, 480}},
        DockCase{"second_screen", {2000, 50, 320, 600}, QRect(1920, 0, 1280, 1024), {1920, 50, 460, 600}},
        DockCase{"no_screen_starts_at_the_main_window", {5000, 10, 320, 480}, std::nullopt, {5000, 10, 460, 480}},
        DockCase{"top_and_bottom_not_clamped", {700, -200, 320, 2000}, QRect(0, 25, 1920, 1055),
                 {240, -200, 460, 2000}}));

class Drawer : public testing::Test {
protected:
    void SetUp() override
    {
        main.setWindowTitle("main");
        main.setGeometry(600, 100, 320, 480);
        main.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main, testing_support::kPatienceMs));
    }

    // Each call of the returned builder makes a new label. lastContent is a QPointer, so it turns
    // null once that label is deleted, which the discard test waits for.
    TerminalDrawerController::ContentBuilder builder()
    {
        return [this] {
            ++builds;
            auto *content = new QLabel(QStringLiteral("content %1").arg(builds));
            lastContent = content;
            return content;
        };
    }

    // Uses frameGeometry, which includes decorations, and passes std::nullopt when no screen lies
    // under its centre, as the no-screen docking case does.
    QRect expectedFrame() const
    {
        const QRect frame = main.frameGeometry();
        QScreen *screen = QGuiApplication::screenAt(frame.center());
        return TerminalDrawerController::dockedFrame(frame, screen ? std::optional(screen->availableGeometry())
                                                                   : std::nullopt);
    }

    QWidget main;
    TerminalDrawerController drawer;
    int builds = 0;
    QPointer<QWidget> lastContent;
};

// Before attach, open is a no-op: the builder is never called, no window exists and isOpenChanged
// is not emitted.
TEST_F(Drawer, OpenBeforeAMainWindowIsReportedDoesNothing)
{
    QSignalSpy opened(&drawer, &TerminalDrawerController::isOpenChanged);
    drawer.open(builder());
    EXPECT_FALSE(drawer.isOpen());
    EXPECT_EQ(builds, 0);
    EXPECT_EQ(drawerWindow(), nullptr);
    EXPECT_TRUE(opened.isEmpty());

    drawer.attach(&main);
    drawer.open(builder());
    EXPECT_TRUE(drawer.isOpen());
}

TEST_F(Drawer, OpensDockedBesideTheMainWindowAndBuildsItsContentOnce)
{
    drawer.attach(&main);
    drawer.open(builder());
    QWidget *window = drawerWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(window->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(window->palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_EQ(window->geometry(), expectedFrame());
    // QRect::right() is left+width-1, so +1 is the first column past the drawer, which must be the
    // main window's left.
    EXPECT_EQ(window->geometry().right() + 1, main.frameGeometry().left()) << "touching the main window";
    EXPECT_EQ(window->height(), main.frameGeometry().height());

    drawer.open(builder());   // already open: re-docked and raised, nothing rebuilt
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(drawerWindow(), window);
}

TEST_F(Drawer, HideKeepsTheContentAndTheNextOpenShowsItAgain)
{
    drawer.attach(&main);
    drawer.open(builder());
    QPointer<QWidget> content = lastContent;
    drawer.hide();
    EXPECT_FALSE(drawer.isOpen());
    EXPECT_FALSE(drawerWindow()->isVisible());
    ASSERT_TRUE(content);

    // Toggling a hidden drawer shows the same content again without calling the builder.
    drawer.toggle(builder());
    EXPECT_TRUE(drawer.isOpen());
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(lastContent, content);
    drawer.toggle(builder());
    EXPECT_FALSE(drawer.isOpen());
    EXPECT_TRUE(content);
}

TEST_F(Drawer, FollowsTheMainWindowAlsoWhileHidden)
{
    drawer.attach(&main);
    drawer.open(builder());
    main.move(900, 200);
    // The re-docking is polled for up to kPatienceMs rather than checked at once after the move.
    ASSERT_TRUE(QTest::qWaitFor([&] { return drawerWindow()->geometry() == expectedFrame(); }, testing_support::kPatienceMs));

    drawer.hide();
    main.move(700, 50);
    main.resize(320, 400);
    ASSERT_TRUE(QTest::qWaitFor([&] { return drawerWindow()->geometry() == expectedFrame(); }, testing_support::kPatienceMs));
    EXPECT_EQ(drawerWindow()->height(), main.frameGeometry().height());
    EXPECT_FALSE(drawerWindow()->isVisible()) << "moved, not shown";
}

TEST_F(Drawer, DiscardDropsTheContentAndTheNextOpenBuildsAnew)
{
    // discardSessions on a drawer that was never opened must leave it closed.
    drawer.discardSessions();   // never opened: no error
    EXPECT_FALSE(drawer.isOpen());

    drawer.attach(&main);
    drawer.setSessionDirectory(QStringLiteral("/tmp/project"));
    drawer.open(builder());
    QPointer<QWidget> first = lastContent;
    drawer.hide();
    drawer.discardSessions();
    // The deletion is waited for, not checked at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, testing_support::kPatienceMs)) << "the content, with its terminals, is gone";
    EXPECT_EQ(drawerWindow(), nullptr) << "and its window";
    // The session directory set above is cleared as part of the discard.
    EXPECT_FALSE(drawer.sessionDirectory());
    EXPECT_FALSE(drawer.isOpen());

    drawer.open(builder());
    EXPECT_EQ(builds, 2);
    main.move(650, 120);
    // No new attach is made here: the main window registered before the discard still drives
    // docking.
    ASSERT_TRUE(QTest::qWaitFor([&] { return drawerWindow()->geometry() == expectedFrame(); }, testing_support::kPatienceMs))
        << "the first registration still follows the main window";
}

TEST_F(Drawer, CopiesTheMainWindowsStayOnTopAtEachOpening)
{
    // Changing window flags hides a Qt widget, so main is shown again after each change.
    main.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    main.show();
    drawer.attach(&main);
    drawer.open(builder());
    EXPECT_TRUE(drawerWindow()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    main.setWindowFlag(Qt::WindowStaysOnTopHint, false);
    main.show();
    // The drawer's flag is copied only when it opens, so turning it off on main changes nothing
    // until the next open.
    EXPECT_TRUE(drawerWindow()->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
        << "kept until the drawer is opened again";
    drawer.hide();
    drawer.open(builder());
    EXPECT_FALSE(drawerWindow()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(drawerWindow()->isVisible());
}

// A close from the window system reports the drawer closed but keeps both its window and its
// content.
TEST_F(Drawer, ClosedByTheWindowSystemCountsAsHidden)
{
    drawer.attach(&main);
    drawer.open(builder());
    drawerWindow()->close();
    EXPECT_FALSE(drawer.isOpen());
    EXPECT_TRUE(lastContent);
    EXPECT_NE(drawerWindow(), nullptr);
}

} // namespace
