// Closing the main window quits the application whatever sheet is open: the application runs on
// its own X server (Xvfb), a sheet is opened, and the window gets the close request a window
// manager sends (WM_DELETE_WINDOW).

#include "XServer.h"
#include "platform/X11Desktops.h"
#include "support/ClosedPort.h"
#include "support/Patience.h"
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

/// Sends the window the request a window manager sends when its close button is pressed.
bool requestClose(const QString &display, xcb_window_t window)
{
    // Opens a separate connection to the test's X server display, so the request reaches the
    // helper the way a window manager's would.
    xcb_connection_t *connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    xcb_client_message_event_t event;
    // Zeroing clears the unused data words and any padding before the event is sent as raw bytes.
    memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = x11::atom(connection, "WM_PROTOCOLS");
    event.data.data32[0] = x11::atom(connection, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Checked: the server has handled the request before this returns.
    xcb_generic_error_t *error = xcb_request_check(
        connection,
        xcb_send_event_checked(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event)));
    // Counts as sent only when the server reported no error and both atom names resolved to a real
    // atom.
    const bool sent = error == nullptr && event.type != XCB_ATOM_NONE && event.data.data32[0] != XCB_ATOM_NONE;
    free(error);
    xcb_disconnect(connection);
    return sent;
}

class CloseWithSheet : public testing::TestWithParam<const char *> {};

TEST_P(CloseWithSheet, ClosingTheMainWindowQuits)
{
    x_test::XServer server;
    if (!server.start())
        GTEST_FAIL() << "no X server (Xvfb) to run the application on (scripts/setup installs it)";

    // A loopback URL where nothing answers, so the helper launches no relay.
    const QUrl closedURL = closedLoopbackUrl();
    ASSERT_TRUE(closedURL.isValid());
    const QString relayURL = closedURL.toString();

    QProcess app;
    app.setProcessEnvironment(server.environment());
    app.setProcessChannelMode(QProcess::SeparateChannels);
    app.start(QStringLiteral(CLOSE_WITH_SHEET_HELPER), {relayURL, QString::fromLatin1(GetParam())});
    ASSERT_TRUE(app.waitForStarted(10'000));
    QByteArray out;
    // Collects stdout until the first full line arrives; stopping when the helper exits avoids
    // waiting the full 30 s after a crash.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        out += app.readAllStandardOutput();
        return out.contains('\n') || app.state() == QProcess::NotRunning;
    }, 30'000)) << "the window and its sheet never showed";
    ASSERT_TRUE(out.startsWith("READY ")) << out.constData() << app.readAllStandardError().constData();
    // Skips the six characters of "READY " and parses the rest as the window id, e.g. "READY
    // 4194310\n" gives 4194310.
    const xcb_window_t window = xcb_window_t(out.mid(6).trimmed().toULongLong());

    ASSERT_TRUE(requestClose(server.display(), window));
    const bool quit = QTest::qWaitFor([&] { return app.state() == QProcess::NotRunning; }, 15'000);
    // A helper that ignored the request is killed so it does not outlive the test.
    if (!quit) {
        app.kill();
        app.waitForFinished(testing_support::kPatienceMs);
    }
    EXPECT_TRUE(quit) << "the close request was ignored with the " << GetParam() << " sheet open";
    // A killed or crashed helper fails these checks as well as the quit check, since only a normal
    // exit with code 0 passes.
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().constData();
}

// Names each case after its sheet, e.g. Sheets/CloseWithSheet.ClosingTheMainWindowQuits/settings.
INSTANTIATE_TEST_SUITE_P(Sheets, CloseWithSheet, testing::Values("orchestrator", "settings", "onboarding"),
                         [](const auto &info) { return std::string(info.param); });


} // namespace
