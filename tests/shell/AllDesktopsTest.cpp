// The main window is on every desktop, and the terminal drawer is on the desktops the main window
// is on when it opens: the application runs on its own X server (Xvfb), under a window manager
// (openbox) when one is installed, and the desktops are read back from the X server.

#include "XServer.h"
#include "platform/X11Desktops.h"
#include "support/ClosedPort.h"
#include "support/Patience.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <optional>

namespace {

/// A connection of the test's own to the X server.
class XClient {
public:
    explicit XClient(const QString &display)
        : m_connection(xcb_connect(display.toLocal8Bit().constData(), nullptr))
    {}
    ~XClient() { xcb_disconnect(m_connection); }
    bool ok() const { return !xcb_connection_has_error(m_connection); }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root; }

    QList<quint32> property(xcb_window_t window, const char *name, xcb_atom_t type) const
    {
        return x11::property(m_connection, window, name, type);
    }

    /// The window's desktop as the X server holds it: allDesktops for every one (or sticky).
    std::optional<quint32> desktop(xcb_window_t window) const
    {
        if (property(window, "_NET_WM_STATE", XCB_ATOM_ATOM).contains(x11::atom(m_connection, "_NET_WM_STATE_STICKY")))
            return x11::allDesktops;
        const QList<quint32> value = property(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL);
        return value.isEmpty() ? std::nullopt : std::optional<quint32>(value.first());
    }

    /// What a pager does to move a window to a desktop: a request to the window manager, or,
    /// without one, the property itself.
    void moveToDesktop(xcb_window_t window, quint32 desktop, bool windowManager)
    {
        if (windowManager)
            x11::requestDesktop(m_connection, window, desktop, x11::Source::pager);
        else
            x11::setDesktop(m_connection, window, desktop);
    }

    /// A window manager has said it runs (EWMH's check window on the root).
    bool windowManagerRuns() const { return !property(root(), "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).isEmpty(); }

private:
    xcb_connection_t *m_connection;
};

/// Reads the helper's lines; waits for one starting with `what`, gives the window id after it.
std::optional<xcb_window_t> windowNamed(QProcess &helper, QByteArray &out, const QByteArray &what)
{
    std::optional<xcb_window_t> found;
    // Whether it was seen is `found`; the wait's own answer adds nothing.
    (void)QTest::qWaitFor([&] {
        out += helper.readAllStandardOutput();
        for (qsizetype end; (end = out.indexOf('\n')) >= 0; out.remove(0, end + 1)) {
            const QByteArray line = out.left(end);
            if (line.startsWith(what + ' '))
                found = xcb_window_t(line.mid(what.size() + 1).trimmed().toULongLong());
            if (found)
                return true;
        }
        return helper.state() == QProcess::NotRunning;
    }, 30'000);
    return found;
}

TEST(AllDesktops, TheMainWindowIsOnEveryDesktopAndTheDrawerOnTheMainWindowsDesktops)
{
    x_test::XServer server;
    if (!server.start())
        GTEST_FAIL() << "no X server (Xvfb) to run the application on (scripts/setup installs it)";
    XClient x(server.display());
    ASSERT_TRUE(x.ok());

    // The window manager, when there is one, decides; without one the wish itself is read back.
    QProcess windowManager;
    const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (!openbox.isEmpty()) {
        windowManager.setProcessEnvironment(server.environment());
        windowManager.start(openbox, {QStringLiteral("--sm-disable")});
        ASSERT_TRUE(QTest::qWaitFor([&] { return x.windowManagerRuns(); }, 20'000)) << "openbox did not start";
    }
    const bool managed = x.windowManagerRuns();

    QProcess helper;
    helper.setProcessEnvironment(server.environment());
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(QStringLiteral(ALL_DESKTOPS_HELPER), {closedLoopbackUrl().toString()});
    ASSERT_TRUE(helper.waitForStarted(10'000));
    QByteArray out;
    const std::optional<xcb_window_t> main = windowNamed(helper, out, "MAIN");
    ASSERT_TRUE(main) << "the main window never showed";
    EXPECT_TRUE(QTest::qWaitFor([&] { return x.desktop(*main) == x11::allDesktops; }, 10'000))
        << "main window on desktop " << x.desktop(*main).value_or(0) << (managed ? " (openbox)" : "");

    // The drawer opened now: on every desktop too.
    helper.write("drawer\n");
    const std::optional<xcb_window_t> drawer = windowNamed(helper, out, "DRAWER");
    ASSERT_TRUE(drawer) << "the drawer never showed";
    EXPECT_TRUE(QTest::qWaitFor([&] { return x.desktop(*drawer) == x11::allDesktops; }, 10'000))
        << "drawer on desktop " << x.desktop(*drawer).value_or(0);

    // The user puts the main window on the first desktop alone: the drawer opened after that
    // goes there as well.
    x.moveToDesktop(*main, 0, managed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return x.desktop(*main) == 0u; }, 10'000));
    helper.write("drawer\n");
    const std::optional<xcb_window_t> again = windowNamed(helper, out, "DRAWER");
    ASSERT_TRUE(again);
    EXPECT_TRUE(QTest::qWaitFor([&] { return x.desktop(*again) == 0u; }, 10'000))
        << "drawer on desktop " << x.desktop(*again).value_or(0);

    helper.closeWriteChannel();   // the helper quits at the end of its input
    if (!helper.waitForFinished(15'000)) {
        helper.kill();
        helper.waitForFinished(testing_support::kPatienceMs);
    }
    if (windowManager.state() != QProcess::NotRunning) {
        windowManager.terminate();
        if (!windowManager.waitForFinished(testing_support::kPatienceMs))
            windowManager.kill();
        windowManager.waitForFinished(testing_support::kPatienceMs);
    }
}

} // namespace
