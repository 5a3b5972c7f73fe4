#pragma once

// The application's environment as a test makes it: a fresh in-memory keychain and fresh
// preferences holding the relay URL, a relay process manager of the test's own, and stores made
// with the test's timings. Header only: a test that includes it links the application's
// environment (orvanta_app_environment). The terminal drawer is a window; a test that needs one
// lends its own through `setDrawer`.

#include "agents/AgentRunStore.h"
#include "auth/AuthStore.h"
#include "platform/KeychainHelper.h"
#include "auth/RelayProcessManager.h"
#include "improve/ImproveSettingsStore.h"
#include "improve/ImproveStore.h"
#include "platform/KeychainBackend.h"
#include "app/environment/AppEnvironment.h"
#include "shell/AppState.h"
#include "agents/CLIStatusStore.h"

#include <QSettings>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace testing_support {

struct EnvironmentSetup {
    QUrl relayURL;
    /// Absent: the sign-in store bootstraps at once, as in the application. Present: it does not,
    /// and its client holds this session token.
    std::optional<QString> token;
    CLIStatusStore::Timing cli{};
    AppEnvironment::Options options{};
};

inline std::unique_ptr<AppEnvironment> makeEnvironment(EnvironmentSetup setup)
{
    QSettings().clear();
    QSettings().setValue(QStringLiteral("relayURL"), setup.relayURL.toString());
    KeychainHelper::setBackend(std::make_shared<InMemoryKeychainBackend>());

    AppEnvironment::Stores stores;
    stores.relayProcess = std::make_unique<RelayProcessManager>();
    AuthStore::Options authOptions;
    RelayProcessManager *relay = stores.relayProcess.get();
    authOptions.startRelay = [relay] { relay->start(); };
    authOptions.bootstrapOnCreation = !setup.token.has_value();
    stores.app = std::make_unique<AppState>();
    stores.auth = std::make_unique<AuthStore>(authOptions);
    if (setup.token)
        stores.auth->client()->setToken(*setup.token);
    stores.cli = std::make_unique<CLIStatusStore>(setup.cli);
    return std::make_unique<AppEnvironment>(std::move(stores), setup.options);
}

} // namespace testing_support
