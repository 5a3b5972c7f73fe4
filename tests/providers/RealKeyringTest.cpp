// Refusals of the system's secret store as a provider save meets them: each case runs in a process
// of its own (the store learns once whether there is a session bus), started by its ctest entry.

#include "Lanes.h"

#include "support/Await.h"

#include <QStandardPaths>

namespace {

QString refusalOfSave()
{
    ProviderConfigurationStore store;
    try {
        store.save(wellFormedLane(), QStringLiteral("sk-real"));
    } catch (const ProviderValidationError &error) {
        EXPECT_TRUE(store.profiles().isEmpty()) << "a refused save changes nothing";
        return QString::fromStdString(error.what());
    }
    ADD_FAILURE() << "the save was not refused";
    return {};
}

// No session bus at all: a keyring may well be installed; it just cannot be reached, and the text
// must not send the user to install one.
TEST(RealKeyringWithoutBus, TheRefusalNamesTheMissingBus)
{
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Nor the user's bus at its usual place, nor one libdbus would start through X11.
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("DISPLAY");
    KeychainHelper::setBackend(std::make_shared<QtKeychainBackend>(3000));
    EXPECT_FALSE(KeychainHelper::isAvailable());
    const QString text = refusalOfSave();
    EXPECT_TRUE(text.contains(QStringLiteral("D-Bus session bus"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("desktop session"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("No desktop keyring is running"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("Install"))) << text.toStdString();
    KeychainHelper::setBackend(std::make_shared<InMemoryKeychainBackend>());
}

// A session bus with no keyring service on it (gnome-keyring installed, as on the machines that run
// this): the text says it is not running on this bus, and does not send the user to install it.
TEST(RealKeyringWithoutService, TheRefusalSaysTheKeyringIsNotRunningOnThisBus)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "run me inside dbus-run-session";
    KeychainHelper::setBackend(std::make_shared<QtKeychainBackend>(3000));
    EXPECT_FALSE(KeychainHelper::isAvailable());
    const QString text = refusalOfSave();
    EXPECT_TRUE(text.contains(QStringLiteral("running on this session's bus"))) << text.toStdString();
    if (!QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty()) {
        EXPECT_TRUE(text.contains(QStringLiteral("installed but not running"))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("Install"))) << text.toStdString();
    }
    KeychainHelper::setBackend(std::make_shared<InMemoryKeychainBackend>());
}

// A Secret Service that has no keyring yet: a write makes it ask the user to create one, and here
// that prompt cannot be answered (no display for its prompter), as when the user cancels it.
TEST(RealKeyringWithoutLoginKeyring, TheRefusalNamesTheCancelledPrompt)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "run me inside dbus-run-session";
    KeychainHelper::setBackend(std::make_shared<QtKeychainBackend>(20000));
    ASSERT_TRUE(KeychainHelper::isAvailable());
    const QString text = refusalOfSave();
    EXPECT_TRUE(text.contains(QStringLiteral("the prompt to create one was cancelled"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("no keyring to keep it in"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("/org/freedesktop"), Qt::CaseInsensitive)) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("does not exist"), Qt::CaseInsensitive)) << text.toStdString();

    // The save that waits for the keyring without blocking, as the editor's SAVE runs it, says the same.
    ProviderConfigurationStore store;
    EXPECT_EQ(QString::fromStdString(testing_support::errorOf(
                  store.saveWhenKeyringAnswers(wellFormedLane(), QStringLiteral("sk-real")), 60000)),
              text);
    KeychainHelper::setBackend(std::make_shared<InMemoryKeychainBackend>());
}

} // namespace
