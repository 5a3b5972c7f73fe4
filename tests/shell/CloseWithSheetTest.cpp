// Closing the main window quits the application whatever sheet is open: the application runs on
// its own X server (Xvfb), a sheet is opened, and the window gets the close request a window
// manager sends (WM_DELETE_WINDOW).

#include "support/ClosedPort.h"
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


/// An X server of its own on a display nobody uses, ended with the test.
class XServer {
public:
    bool start()
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (program.isEmpty())
            return false;
        for (int display = 200 + getpid() % 500, tries = 0; tries < 20; ++display, ++tries) {
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(display);
            if (QFile::exists(socket) || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(display)))
                continue;
            m_process.start(program, {QStringLiteral(":%1").arg(display), QStringLiteral("-nolisten"),
                                      QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                                      QStringLiteral("1280x800x24")});
            if (!m_process.waitForStarted(5000))
                return false;
            if (QTest::qWaitFor([&] { return QFile::exists(socket) || m_process.state() == QProcess::NotRunning; },
                                10'000)
                && m_process.state() == QProcess::Running) {
                m_display = QStringLiteral(":%1").arg(display);
                return true;
            }
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        return false;
    }
    ~XServer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QString display() const { return m_display; }

private:
    QProcess m_process;
    QString m_display;
};

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    return value;
}

/// Sends the window the request a window manager sends when its close button is pressed.
bool requestClose(const QString &display, xcb_window_t window)
{
    xcb_connection_t *connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    xcb_client_message_event_t event;
    memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(connection, "WM_PROTOCOLS");
    event.data.data32[0] = atom(connection, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Checked: the server has handled the request before this returns.
    xcb_generic_error_t *error = xcb_request_check(
        connection,
        xcb_send_event_checked(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event)));
    const bool sent = error == nullptr && event.type != XCB_ATOM_NONE && event.data.data32[0] != XCB_ATOM_NONE;
    free(error);
    xcb_disconnect(connection);
    return sent;
}

class CloseWithSheet : public testing::TestWithParam<const char *> {};

TEST_P(CloseWithSheet, ClosingTheMainWindowQuits)
{
    XServer server;
    if (!server.start())
        GTEST_FAIL() << "no X server (Xvfb) to run the application on (scripts/setup installs it)";

    const QUrl closedURL = closedLoopbackUrl();
    ASSERT_TRUE(closedURL.isValid());
    const QString relayURL = closedURL.toString();

    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), server.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::SeparateChannels);
    app.start(QStringLiteral(CLOSE_WITH_SHEET_HELPER), {relayURL, QString::fromLatin1(GetParam())});
    ASSERT_TRUE(app.waitForStarted(10'000));
    QByteArray out;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        out += app.readAllStandardOutput();
        return out.contains('\n') || app.state() == QProcess::NotRunning;
    }, 30'000)) << "the window and its sheet never showed";
    ASSERT_TRUE(out.startsWith("READY ")) << out.constData() << app.readAllStandardError().constData();
    const xcb_window_t window = xcb_window_t(out.mid(6).trimmed().toULongLong());

    ASSERT_TRUE(requestClose(server.display(), window));
    const bool quit = QTest::qWaitFor([&] { return app.state() == QProcess::NotRunning; }, 15'000);
    if (!quit) {
        app.kill();
        app.waitForFinished(5000);
    }
    EXPECT_TRUE(quit) << "the close request was ignored with the " << GetParam() << " sheet open";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().constData();
}

INSTANTIATE_TEST_SUITE_P(Sheets, CloseWithSheet, testing::Values("orchestrator", "settings", "onboarding"),
                         [](const auto &info) { return std::string(info.param); });


} // namespace
