// Start-up with a keychain that takes its time (a keyring showing its unlock prompt): the window
// paints and takes input before the keychain has answered, and the late answer still signs in with
// the stored token instead of signing the user out.

#include "auth/AuthStore.h"
#include "auth/KeychainHelper.h"
#include "platform/KeychainBackend.h"
#include "app/OrvantaDesktopApp.h"
#include "shell/views/RootView.h"
#include "support/ScriptedHttpServer.h"

#include <QApplication>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

namespace {

/// Paints of any widget in one window, and presses it received.
class EventCounter : public QObject {
public:
    QWidget *window = nullptr;
    int paints = 0;
    int presses = 0;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (widget && widget->window() == window) {
            if (event->type() == QEvent::Paint)
                ++paints;
            if (event->type() == QEvent::MouseButtonPress)
                ++presses;
        }
        return QObject::eventFilter(watched, event);
    }
};

ScriptedResponse reply(int status, QByteArray body)
{
    ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

TEST(Startup, TheWindowPaintsBeforeTheKeychainAnswersAndTheLateAnswerSignsIn)
{
    // A relay that accepts the stored token and refuses the automatic local sign-in: without the
    // token the user would be signed out.
    ScriptedHttpServer relay;
    relay.setHandler([](const RecordedRequest &request) {
        if (request.target == "/v1/health")
            return reply(200, R"({"status":"ok"})");
        if (request.target == "/v1/me") {
            if (request.headers.value("authorization") == "Bearer stored-token")
                return reply(200, R"({"id":"usr_1","email":"me@example.com"})");
            return reply(401, R"({"error":{"message":"invalid or expired session token"}})");
        }
        if (request.target == "/v1/auth/local")
            return reply(403, R"({"error":{"message":"local authentication is disabled"}})");
        return reply(404, R"({"error":{"message":"not found"}})");
    });
    const QString url = relay.baseUrl().toString();
    QSettings().setValue(QStringLiteral("relayURL"), url);
    auto keychain = std::make_shared<InMemoryKeychainBackend>();
    keychain->write(QString::fromLatin1(KeychainHelper::service), AuthStore::tokenAccount(url), "stored-token");
    // Not answering; a call that waits gives up after 100 ms, as the system store's do after their bound.
    keychain->setHeld(true, 100);
    KeychainHelper::setBackend(keychain);

    OrvantaDesktopApp desktop;
    EventCounter events;
    events.window = desktop.window();
    qApp->installEventFilter(&events);
    desktop.show();
    // The sign-in check cannot end without the keychain: the window shows after its short grace.
    ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.isShown(); }, 10000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(desktop.window()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.paints > 0; }, 10000));
    QTest::mouseClick(desktop.window(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_GT(events.presses, 0);
    // All of that while the token read is still unanswered, and nobody is signed out meanwhile.
    EXPECT_EQ(keychain->heldCount(), 1);
    EXPECT_EQ(desktop.auth()->state().kind, AuthStore::State::Kind::checking);

    keychain->answerHeld();
    ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.window()->isSignedInShown(); }, 10000));
    EXPECT_EQ(desktop.auth()->client()->token(), QStringLiteral("stored-token"));
    int local = 0;
    for (const RecordedRequest &request : relay.requests())
        local += request.target == "/v1/auth/local" ? 1 : 0;
    EXPECT_EQ(local, 0);
}

} // namespace
