/*
 * Gives the provider tests a lane that passes every rule, a scoped swap of the keychain to an
 * in-memory backend, a reader for the inventory file and its path, and a way to turn a thrown
 * exception into its message. Tests create MemoryKeychain first, so the store and these helpers
 * all use the same backend.
 */
#pragma once

// A well-formed lane and small helpers shared by the provider tests.

#include "platform/KeychainHelper.h"
#include "platform/KeychainBackend.h"
#include "providers/ProviderConfigurationStore.h"
#include "support/FileTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// Every field holds a value the store's rules accept, so a test can change one field to hit one
// rule.
inline ProviderProfile wellFormedLane(const QString &id = QStringLiteral("acme/model-a"))
{
    ProviderProfile lane;
    lane.id = id;
    lane.provider = QStringLiteral("acme");
    lane.display_name = QStringLiteral("Acme A");
    lane.capabilities = {QStringLiteral("long_context"), QStringLiteral("reasoning")};
    lane.context_window = 128000;
    lane.latency_ms = 400;
    lane.input_cost_per_million = 1.25;
    lane.output_cost_per_million = 10;
    lane.quality = 80;
    lane.protocol_name = GatewayProtocol::openAIChat;
    lane.endpoint = QStringLiteral("https://api.acme.example/v1/chat/completions");
    lane.api_key_env = QStringLiteral("ACME_API_KEY");
    lane.upstream_model = QStringLiteral("model-a-2026");
    lane.data_policy = QStringLiteral("standard");
    lane.supported_parameters = {};
    lane.available = true;
    return lane;
}

// gtest prints a ProviderProfile through this in failure output, showing only its id.
inline void PrintTo(const ProviderProfile &lane, std::ostream *os)
{
    *os << "lane " << lane.id.toStdString();
}

/// An in-memory keychain for the test's lifetime.
class MemoryKeychain {
public:
    // Installs a fresh backend and keeps it shared so tests can switch its failures on and read
    // its write count; the destructor installs another empty one, so no credential outlives the
    // test.
    MemoryKeychain()
        : backend(std::make_shared<InMemoryKeychainBackend>())
    {
        KeychainHelper::setBackend(backend);
    }
    ~MemoryKeychain() { KeychainHelper::setBackend(std::make_shared<InMemoryKeychainBackend>()); }

    // Looks up by variable name through the same account mapping the store uses.
    std::optional<QString> credential(const QString &name) const
    {
        return KeychainHelper::get(ProviderConfigurationStore::credentialAccount(name));
    }
    ::testing::AssertionResult store(const QString &name, const QString &value)
    {
        // Returned as an AssertionResult so ASSERT_TRUE reports which name the keychain refused.
        if (KeychainHelper::set(value, ProviderConfigurationStore::credentialAccount(name)))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the keychain did not take the credential of " << name.toStdString();
    }

    std::shared_ptr<InMemoryKeychainBackend> backend;
};

// An absent or unreadable file reads as empty bytes, the same as an empty file.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

using testing_support::writeFile;

inline QString inventoryPath()
{
    return ProviderConfigurationStore::profilesPath();
}

// Returns what() of a std::exception thrown by action, or an empty string when nothing is thrown;
// other exception types pass through.
inline std::string messageOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return {};
}
