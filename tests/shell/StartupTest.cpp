// Start-up with a keychain that takes its time (a keyring showing its unlock prompt): the window
// paints and takes input before the keychain has answered, and the late answer still signs in with
// the stored token instead of signing the user out.

#include "auth/AuthStore.h"
#include "platform/KeychainHelper.h"
#include "auth/RelayProcessManager.h"
#include "platform/ConfigFolder.h"
#include "platform/KeychainBackend.h"
#include "app/OrvantaDesktopApp.h"
#include "shell/AppState.h"
#include "shell/views/RootView.h"
#include "support/ScriptedHttpServer.h"
#include "support/ShellProbes.h"
#include "support/Patience.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

/// The relay answers health and signs anyone in locally.
void signInLocally(ScriptedHttpServer &relay)
{
    relay.setHandler([](const RecordedRequest &request) {
        if (request.target == "/v1/health")
            return reply(200, R"({"status":"ok"})");
        if (request.target == "/v1/auth/local")
            return reply(200, R"({"token":"local-token","user":{"id":"usr_local","email":"local@orvanta.local"}})");
        return reply(404, R"({"error":{"message":"not found"}})");
    });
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
    ASSERT_TRUE(QTest::qWaitForWindowExposed(desktop.window(), testing_support::kPatienceMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.paints > 0; }, 10000));
    QTest::mouseClick(desktop.window(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_GT(events.presses, 0);
    // All of that while the token read is still unanswered, and nobody is signed out meanwhile.
    EXPECT_EQ(keychain->heldCount(), 1);
    EXPECT_EQ(desktop.auth()->state().kind, AuthStore::State::Kind::checking);

    keychain->answerHeld();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell_probes::signedInShown(desktop.window()); }, 10000));
    EXPECT_EQ(desktop.auth()->client()->token(), QStringLiteral("stored-token"));
    int local = 0;
    for (const RecordedRequest &request : relay.requests())
        local += request.target == "/v1/auth/local" ? 1 : 0;
    EXPECT_EQ(local, 0);
}

/// Whether the window's first paint found the start's preference writes already on disk.
class FirstPaintLook : public QObject {
public:
    QWidget *window = nullptr;
    bool painted = false;
    bool markerWritten = false;
    bool relayWritten = false;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window && event->type() == QEvent::Paint && !painted) {
            painted = true;
            const QSettings settings;
            markerWritten = settings.contains(QStringLiteral("standaloneQueueDefaultV1"));
            relayWritten = settings.contains(QStringLiteral("baseURL"));
        }
        return QObject::eventFilter(watched, event);
    }
};

TEST(Startup, ThePreferencesTheStartWritesLandOnceTheWindowHasPainted)
{
    ScriptedHttpServer relay;
    signInLocally(relay);
    const QString url = relay.baseUrl().toString();
    QSettings().setValue(QStringLiteral("relayURL"), url);
    KeychainHelper::setBackend(std::make_shared<InMemoryKeychainBackend>());

    OrvantaDesktopApp desktop;
    FirstPaintLook look;
    look.window = desktop.window();
    desktop.window()->installEventFilter(&look);
    desktop.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return look.painted && shell_probes::signedInShown(desktop.window()); }, 10000));
    // Signed in before the window showed: the adopted relay waited with the first start's marker.
    EXPECT_FALSE(look.markerWritten);
    EXPECT_FALSE(look.relayWritten);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !desktop.app()->holdsPreferenceWrites(); }, 10000));
    const QSettings settings;
    EXPECT_EQ(settings.value(QStringLiteral("standaloneQueueDefaultV1")).toBool(), true);
    EXPECT_EQ(settings.value(QStringLiteral("useMock")).toBool(), false);
    EXPECT_EQ(settings.value(QStringLiteral("baseURL")).toString(), url);
    // What the user sets from now on lands at once.
    desktop.app()->setAlwaysOnTop(false);
    EXPECT_EQ(QSettings().value(QStringLiteral("alwaysOnTop")).toBool(), false);
}

/// What the keychain had done when the window first painted and when the user was signed in.
class KeychainLook : public QObject {
public:
    QWidget *window = nullptr;
    std::shared_ptr<QtKeychainBackend> keychain;
    std::optional<bool> loadedAtPaint;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window && event->type() == QEvent::Paint && !loadedAtPaint)
            loadedAtPaint = keychain->isLoadStarted();
        return QObject::eventFilter(watched, event);
    }
};

// A first start signs in without the keychain: it is not even loaded until the window has painted,
// and then the sign-in's token is handed to it.
TEST(Startup, AFirstStartLoadsNoKeychainBeforeItsFirstPaint)
{
    // No Secret Service: nothing of the test's may reach a real keyring.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvanta-test-bus");
    ScriptedHttpServer relay;
    signInLocally(relay);
    QSettings().clear();
    QSettings().setValue(QStringLiteral("relayURL"), relay.baseUrl().toString());
    QSettings().setValue(AuthStore::tokenKeptKey, false);
    auto keychain = std::make_shared<QtKeychainBackend>(3000);
    KeychainHelper::setBackend(keychain);

    OrvantaDesktopApp desktop;
    std::optional<bool> loadedAtSignIn;
    QObject::connect(desktop.auth(), &AuthStore::stateChanged, desktop.auth(), [&] {
        if (desktop.auth()->state().kind == AuthStore::State::Kind::signedIn && !loadedAtSignIn)
            loadedAtSignIn = keychain->isLoadStarted();
    });
    KeychainLook look;
    look.window = desktop.window();
    look.keychain = keychain;
    desktop.window()->installEventFilter(&look);
    desktop.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return look.loadedAtPaint && loadedAtSignIn; }, 10000));
    EXPECT_FALSE(*loadedAtSignIn);
    EXPECT_FALSE(*look.loadedAtPaint);
    EXPECT_TRUE(desktop.auth()->client()->token() == QStringLiteral("local-token"));
    // Once painted, the token goes to the keychain (which, without a Secret Service, refuses it:
    // the settings then do not say a token was kept).
    ASSERT_TRUE(QTest::qWaitFor([&] { return keychain->isLoadStarted(); }, 10000));
    EXPECT_FALSE(QSettings().value(AuthStore::tokenKeptKey).toBool());
    QSettings().clear();
}

} // namespace

TEST(Startup, EveryRelayLaunchCarriesTheProviderInventory)
{
    ScriptedHttpServer relay;
    relay.respond(200, R"({"status":"ok"})");
    QSettings().setValue(QStringLiteral("relayURL"), relay.baseUrl().toString());
    KeychainHelper::setBackend(std::make_shared<InMemoryKeychainBackend>());
    OrvantaDesktopApp desktop;
    // An inventory that breaks a lane rule: the shared manager's launch reads it and stops there.
    const QString inventory = QDir(ConfigFolder::path()).filePath(QStringLiteral("providers.json"));
    QDir().mkpath(QFileInfo(inventory).absolutePath());
    QFile file(inventory);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[{]");
    file.close();
    try {
        RelayProcessManager::shared().start();
        FAIL() << "launched without reading the inventory";
    } catch (const std::exception &error) {
        EXPECT_NE(std::string(error.what()).find("cannot be used"), std::string::npos) << error.what();
    }
    EXPECT_EQ(RelayProcessManager::shared().processId(), 0);
}
