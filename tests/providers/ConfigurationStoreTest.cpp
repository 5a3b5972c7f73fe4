// The store: saving and deleting lanes with their keychain credentials, the order of the list,
// and the relay's launch environment.

#include "Lanes.h"

#include "auth/RelayProcessManager.h"
#include "platform/ConfigFolder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

namespace {

// Starts from wellFormedLane so every other field passes validation, and changes only the id,
// display name and credential variable; without a third argument each lane uses the same variable
// as wellFormedLane, so such lanes share one keychain credential.
ProviderProfile lane(const QString &id, const QString &displayName, const QString &env = QStringLiteral("ACME_API_KEY"))
{
    ProviderProfile l = wellFormedLane(id);
    l.display_name = displayName;
    l.api_key_env = env;
    return l;
}

// Keeps only the ids, in list order, so ordering can be checked without comparing whole profiles.
QStringList ids(const QList<ProviderProfile> &lanes)
{
    QStringList out;
    for (const ProviderProfile &l : lanes)
        out << l.id;
    return out;
}

} // namespace

// A save trims surrounding whitespace from the key before it goes to the keychain, so the padded
// key is stored as sk-acme; the lane lands both in the store's list and in the file that the
// static readProfiles parses from disk, and profilesChanged fires once.
TEST(ConfigurationStore, SavingANewLaneStoresTheTrimmedKeyTheFileAndTheList)
{
    // Declared before the store so the in-memory backend is in place for everything the store
    // does; locals are destroyed in reverse order, so the store is gone before the backend is
    // swapped out.
    MemoryKeychain keychain;
    ProviderConfigurationStore store;
    QSignalSpy published(&store, &ProviderConfigurationStore::profilesChanged);
    store.save(wellFormedLane(), QStringLiteral("  sk-acme \n"));
    EXPECT_EQ(keychain.credential(QStringLiteral("ACME_API_KEY")), QStringLiteral("sk-acme"));
    EXPECT_EQ(store.profiles(), QList<ProviderProfile>{wellFormedLane()});
    EXPECT_EQ(ProviderConfigurationStore::readProfiles(), QList<ProviderProfile>{wellFormedLane()});
    EXPECT_EQ(published.count(), 1);
    // The key never reaches the file.
    EXPECT_FALSE(readFile(inventoryPath()).contains("sk-acme"));
}

// Both an empty key and no key mean keep the stored credential: after three saves of the same id
// the list holds only the edited lane (quality 90), the key is still sk-1, and the backend counts
// a single write.
TEST(ConfigurationStore, SavingTheSameIdReplacesTheLaneAndKeepsTheStoredKey)
{
    MemoryKeychain keychain;
    ProviderConfigurationStore store;
    store.save(wellFormedLane(), QStringLiteral("sk-1"));
    ProviderProfile edited = wellFormedLane();
    edited.quality = 90;
    store.save(edited, QStringLiteral(""));
    store.save(edited, std::nullopt);
    EXPECT_EQ(store.profiles(), QList<ProviderProfile>{edited});
    EXPECT_EQ(keychain.credential(QStringLiteral("ACME_API_KEY")), QStringLiteral("sk-1"));
    EXPECT_EQ(keychain.backend->writeCount(), 1);
}

// Every refusal throws a readable message and leaves the file bytes, the list and the keychain as
// they were; the snapshot taken after lane a is compared at the end.
TEST(ConfigurationStore, RefusedSavesChangeNothing)
{
    MemoryKeychain keychain;
    ProviderConfigurationStore store;
    store.save(lane(QStringLiteral("a"), QStringLiteral("A")), QStringLiteral("sk-a"));
    const QByteArray file = readFile(inventoryPath());

    ProviderProfile invalid = lane(QStringLiteral("b"), QStringLiteral("B"), QStringLiteral("B_KEY"));
    invalid.quality = 101;
    EXPECT_EQ(messageOf([&] { store.save(invalid, QStringLiteral("sk-b")); }), "Quality must be between 0 and 100.");

    // C_KEY has no stored credential, so this lane needs a key: whitespace only counts as blank,
    // and a CR/LF inside the key is refused outright rather than trimmed.
    const ProviderProfile fresh = lane(QStringLiteral("c"), QStringLiteral("C"), QStringLiteral("C_KEY"));
    EXPECT_EQ(messageOf([&] { store.save(fresh, QStringLiteral(" \t\n")); }),
              "An API key is required the first time this provider is saved.");
    EXPECT_EQ(messageOf([&] { store.save(fresh, std::nullopt); }),
              "An API key is required the first time this provider is saved.");
    EXPECT_EQ(messageOf([&] { store.save(fresh, QStringLiteral("sk-c\r\nX-Injected: 1")); }),
              "The API key must not contain control characters.");
    // The keyring's own reason is what the user reads.
    keychain.backend->setFailWrites(true);
    keychain.backend->setFailureReason(QStringLiteral("Cannot create an item in a locked collection"));
    EXPECT_EQ(messageOf([&] { store.save(fresh, QStringLiteral("sk-c")); }),
              "The desktop keyring (Secret Service) refused to store the provider credential: Cannot create an item "
              "in a locked collection. Nothing was changed.");
    keychain.backend->setFailWrites(false);

    EXPECT_EQ(readFile(inventoryPath()), file);
    EXPECT_EQ(ids(store.profiles()), QStringList{QStringLiteral("a")});
    // Neither refused lane's variable got a credential.
    EXPECT_FALSE(keychain.credential(QStringLiteral("B_KEY")));
    EXPECT_FALSE(keychain.credential(QStringLiteral("C_KEY")));

    // A blank key is fine when the variable's credential is already stored (shared with lane a).
    store.save(lane(QStringLiteral("d"), QStringLiteral("D")), QStringLiteral("  "));
    EXPECT_EQ(ids(store.profiles()), (QStringList{QStringLiteral("a"), QStringLiteral("d")}));
}

// Order is by display name ignoring case, with ties keeping their earlier order: alpha < beta =
// BETA < gamma gives 2, 1, 3, 4, with 1 ahead of 3 because it was saved first.
TEST(ConfigurationStore, LanesAreOrderedByDisplayNameCaseInsensitivelyAndStably)
{
    MemoryKeychain keychain;
    // Stored up front so every save may pass no key: a key is needed only while the variable has
    // no credential.
    ASSERT_TRUE(keychain.store(QStringLiteral("ACME_API_KEY"), QStringLiteral("k")));
    ProviderConfigurationStore store;
    store.save(lane(QStringLiteral("1"), QStringLiteral("beta")), std::nullopt);
    store.save(lane(QStringLiteral("2"), QStringLiteral("Alpha")), std::nullopt);
    store.save(lane(QStringLiteral("3"), QStringLiteral("BETA")), std::nullopt);
    store.save(lane(QStringLiteral("4"), QStringLiteral("gamma")), std::nullopt);
    EXPECT_EQ(ids(store.profiles()), (QStringList{"2", "1", "3", "4"}));
    // Saved again with an equal name, a lane goes after the ones it ties with.
    store.save(lane(QStringLiteral("1"), QStringLiteral("Beta")), std::nullopt);
    EXPECT_EQ(ids(store.profiles()), (QStringList{"2", "3", "1", "4"}));
    // A name that sorts first moves the lane to the front of the list and of the file.
    store.save(lane(QStringLiteral("4"), QStringLiteral("aardvark")), std::nullopt);
    // aardvark sorts before Alpha, so lane 4 goes from last to first.
    EXPECT_EQ(ids(store.profiles()), (QStringList{"4", "2", "3", "1"}));
    EXPECT_EQ(ids(ProviderConfigurationStore::readProfiles()), (QStringList{"4", "2", "3", "1"}));
}

// Lane b is saved with no key because a already stored one under the shared variable; removing a
// keeps the credential while b still uses it, and removing b, the last user, deletes it.
TEST(ConfigurationStore, ASharedCredentialGoesOnlyWithTheLastLaneThatUsesIt)
{
    MemoryKeychain keychain;
    ProviderConfigurationStore store;
    store.save(lane(QStringLiteral("a"), QStringLiteral("A")), QStringLiteral("sk-shared"));
    store.save(lane(QStringLiteral("b"), QStringLiteral("B")), std::nullopt);
    // A new key replaces the credential of every lane that shares the variable.
    store.save(lane(QStringLiteral("b"), QStringLiteral("B")), QStringLiteral("sk-new"));
    EXPECT_EQ(keychain.credential(QStringLiteral("ACME_API_KEY")), QStringLiteral("sk-new"));

    store.remove(lane(QStringLiteral("a"), QStringLiteral("A")));
    EXPECT_EQ(ids(store.profiles()), QStringList{QStringLiteral("b")});
    EXPECT_EQ(keychain.credential(QStringLiteral("ACME_API_KEY")), QStringLiteral("sk-new"));
    store.remove(lane(QStringLiteral("b"), QStringLiteral("B")));
    EXPECT_TRUE(store.profiles().isEmpty());
    EXPECT_FALSE(keychain.credential(QStringLiteral("ACME_API_KEY")));
    // An empty list is still written as a file, in the indented form that puts each bracket on its
    // own line.
    EXPECT_EQ(readFile(inventoryPath()).trimmed(), QByteArray("[\n]"));
}

// Removing a lane whose credential is already gone from the keychain is not an error: the lane
// leaves both the list and the file.
TEST(ConfigurationStore, DeletingALaneWithoutACredentialSucceeds)
{
    MemoryKeychain keychain;
    ASSERT_TRUE(keychain.store(QStringLiteral("ACME_API_KEY"), QStringLiteral("k")));
    ProviderConfigurationStore store;
    store.save(wellFormedLane(), std::nullopt);
    // credentialAccount turns a variable name into the keychain account the store uses, so this
    // deletes the credential behind the store's back.
    ASSERT_TRUE(KeychainHelper::remove(ProviderConfigurationStore::credentialAccount(QStringLiteral("ACME_API_KEY"))));
    store.remove(wellFormedLane());
    EXPECT_TRUE(store.profiles().isEmpty());
    EXPECT_TRUE(ProviderConfigurationStore::readProfiles().isEmpty());
}

// With every keychain call failing, remove throws with the keyring's reason and leaves the file
// bytes, the list and the credential untouched.
TEST(ConfigurationStore, ADeleteTheKeychainRefusesChangesNothing)
{
    MemoryKeychain keychain;
    ProviderConfigurationStore store;
    store.save(wellFormedLane(), QStringLiteral("sk"));
    const QByteArray file = readFile(inventoryPath());
    keychain.backend->setFailAll(true);
    keychain.backend->setFailureReason(QStringLiteral("it is locked, and its unlock prompt was dismissed"));
    EXPECT_EQ(messageOf([&] { store.remove(wellFormedLane()); }),
              "The desktop keyring (Secret Service) refused to delete the provider credential: it is locked, and its "
              "unlock prompt was dismissed. Nothing was changed.");
    keychain.backend->setFailAll(false);
    EXPECT_EQ(readFile(inventoryPath()), file);
    EXPECT_EQ(store.profiles(), QList<ProviderProfile>{wellFormedLane()});
    EXPECT_EQ(keychain.credential(QStringLiteral("ACME_API_KEY")), QStringLiteral("sk"));
}

// Without an inventory file there is no environment at all (an empty optional), while a file
// holding [] gives just the inventory variable set to [].
TEST(InventoryEnvironment, NothingWithoutAFileAndTheEmptyListWithAnEmptyOne)
{
    MemoryKeychain keychain;
    EXPECT_FALSE(ProviderConfigurationStore::managedInventoryEnvironment());
    ASSERT_TRUE(writeFile(inventoryPath(), "[]"));
    const auto environment = ProviderConfigurationStore::managedInventoryEnvironment();
    ASSERT_TRUE(environment);
    EXPECT_EQ(*environment, (QMap<QString, QString>{{QStringLiteral("ROUTER_MODELS_JSON"), QStringLiteral("[]")}}));
}

// Five lanes go into the JSON, the unavailable one included; of the credentials only stored usable
// ones are passed, and ACME_API_KEY, shared by a and b, appears once.
TEST(InventoryEnvironment, EveryLaneGoesInAndEveryStoredUsableCredentialOnce)
{
    MemoryKeychain keychain;
    ProviderConfigurationStore store;
    ProviderProfile off = lane(QStringLiteral("off"), QStringLiteral("Off"), QStringLiteral("OFF_KEY"));
    off.available = false;
    store.save(lane(QStringLiteral("a"), QStringLiteral("A")), QStringLiteral("sk-shared"));
    store.save(lane(QStringLiteral("b"), QStringLiteral("B")), std::nullopt);
    store.save(off, QStringLiteral("sk-off"));
    store.save(lane(QStringLiteral("bad"), QStringLiteral("Bad"), QStringLiteral("BAD_KEY")), QStringLiteral("sk-bad"));
    store.save(lane(QStringLiteral("gone"), QStringLiteral("Gone"), QStringLiteral("GONE_KEY")), QStringLiteral("sk-gone"));
    // Put there by other means: a key with a control character, and a key that went missing.
    ASSERT_TRUE(keychain.store(QStringLiteral("BAD_KEY"), QStringLiteral("sk\nInjected: 1")));
    KeychainHelper::remove(ProviderConfigurationStore::credentialAccount(QStringLiteral("GONE_KEY")));

    const auto environment = ProviderConfigurationStore::managedInventoryEnvironment();
    ASSERT_TRUE(environment);
    // QMap returns its keys sorted, so this order is alphabetical; BAD_KEY, whose value holds a
    // newline, and GONE_KEY, with no credential, are left out.
    EXPECT_EQ(environment->keys(), (QStringList{"ACME_API_KEY", "OFF_KEY", "ROUTER_MODELS_JSON"}));
    EXPECT_EQ(environment->value(QStringLiteral("ACME_API_KEY")), QStringLiteral("sk-shared"));
    EXPECT_EQ(environment->value(QStringLiteral("OFF_KEY")), QStringLiteral("sk-off"));
    const QString json = environment->value(QStringLiteral("ROUTER_MODELS_JSON"));
    // The variable carries exactly the relay encoding of the lanes in the file, which escapes each
    // slash.
    EXPECT_EQ(json.toUtf8(), ProviderConfigurationStore::encodeRelayInventory(ProviderConfigurationStore::readProfiles()));
    EXPECT_TRUE(json.contains(QStringLiteral(R"("endpoint":"https:\/\/api.acme.example\/v1\/chat\/completions")")));
    EXPECT_EQ(QJsonDocument::fromJson(json.toUtf8()).array().size(), 5);
    // Every key in this test starts with sk-, so no credential value reached the JSON.
    EXPECT_FALSE(json.contains(QStringLiteral("sk-")));
}

// 1000 lanes sharing 50 variables (lane n uses KEY_ n mod 50) are written straight to the file;
// their JSON is longer than one environment string may be, so it goes to a separate file named by
// ROUTER_MODELS_FILE, readable and writable by the owner only.
TEST(InventoryEnvironment, ALargeInventoryGoesToAPrivateFileAndNoStringPassesTheLimit)
{
    MemoryKeychain keychain;
    QList<ProviderProfile> lanes;
    for (int n = 0; n < 1000; ++n)
        lanes << lane(QStringLiteral("acme/lane-%1").arg(n, 4, 10, QLatin1Char('0')), QStringLiteral("Lane %1").arg(n),
                      QStringLiteral("KEY_%1").arg(n % 50));
    ASSERT_TRUE(writeFile(inventoryPath(), ProviderConfigurationStore::encodeInventoryFile(lanes)));
    for (int n = 0; n < 50; ++n)
        ASSERT_TRUE(keychain.store(QStringLiteral("KEY_%1").arg(n), QStringLiteral("sk-%1").arg(n)));

    const auto environment = ProviderConfigurationStore::managedInventoryEnvironment();
    ASSERT_TRUE(environment);
    for (auto it = environment->cbegin(); it != environment->cend(); ++it) {
        // Each entry is measured as the NAME=value string the process receives, plus 1 for its
        // terminating NUL byte.
        const qsizetype bytes = (it.key() + QLatin1Char('=') + it.value()).toUtf8().size() + 1;
        EXPECT_LE(bytes, ProviderConfigurationStore::longestEnvironmentString) << it.key().toStdString();
    }
    // 50 credentials plus ROUTER_MODELS_JSON and ROUTER_MODELS_FILE.
    EXPECT_EQ(environment->size(), 52);
    // Empty, so that neither an inherited value nor relay.env stands in for the file.
    EXPECT_TRUE(environment->contains(QStringLiteral("ROUTER_MODELS_JSON")));
    EXPECT_EQ(environment->value(QStringLiteral("ROUTER_MODELS_JSON")), QString());
    const QString copy = environment->value(QStringLiteral("ROUTER_MODELS_FILE"));
    EXPECT_EQ(copy, ProviderConfigurationStore::relayInventoryPath());
    // Read and write for the owner only; Qt reports the same bits under the User flags as well
    // because the test's user owns the file.
    EXPECT_EQ(QFileInfo(copy).permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                                                          | QFileDevice::WriteUser);
    const QByteArray held = readFile(copy);
    // The copy really is larger than one environment string could hold.
    EXPECT_GT(held.size(), ProviderConfigurationStore::longestEnvironmentString);
    EXPECT_EQ(held, ProviderConfigurationStore::encodeRelayInventory(lanes));
    EXPECT_EQ(QJsonDocument::fromJson(held).array().size(), 1000);
    EXPECT_EQ(environment->value(QStringLiteral("KEY_7")), QStringLiteral("sk-7"));

    // Back to a small inventory: the variable again, and the stale copy gone.
    ASSERT_TRUE(writeFile(inventoryPath(), ProviderConfigurationStore::encodeInventoryFile(lanes.mid(0, 3))));
    const auto small = ProviderConfigurationStore::managedInventoryEnvironment();
    ASSERT_TRUE(small);
    EXPECT_FALSE(small->contains(QStringLiteral("ROUTER_MODELS_FILE")));
    EXPECT_EQ(QJsonDocument::fromJson(small->value(QStringLiteral("ROUTER_MODELS_JSON")).toUtf8()).array().size(), 3);
    EXPECT_FALSE(QFileInfo::exists(copy));
}

// A lane whose credential variable is renamed to PYTHONPATH in the file makes
// managedInventoryEnvironment throw a message naming the rule and the inventory path; a relay
// manager given that function as its inventoryEnvironment throws the same message from start.
TEST(InventoryEnvironment, AReservedOrBrokenInventoryStopsTheLaunch)
{
    MemoryKeychain keychain;
    ProviderConfigurationStore store;
    store.save(wellFormedLane(), QStringLiteral("sk"));
    QByteArray file = readFile(inventoryPath());
    // QByteArray::replace edits file in place and returns it, so the altered bytes are what gets
    // written.
    ASSERT_TRUE(writeFile(inventoryPath(), file.replace("ACME_API_KEY", "PYTHONPATH")));
    // The reserved name also has a stored credential, so the refusal does not come from a missing
    // one.
    ASSERT_TRUE(keychain.store(QStringLiteral("PYTHONPATH"), QStringLiteral("/tmp/evil")));
    const std::string message = messageOf([] { ProviderConfigurationStore::managedInventoryEnvironment(); });
    EXPECT_NE(message.find("Credential environment name is reserved for the relay's own settings."), std::string::npos);
    EXPECT_NE(message.find(inventoryPath().toStdString()), std::string::npos);

    // The launch fails with that message before any process starts.
    RelayProcessManager::Setup setup;
    setup.sourceRoot = QStringLiteral(ORVANTA_SOURCE_ROOT);
    setup.fixedInterpreters = {QStringLiteral("/usr/bin/python3")};
    // Both hooks are plain function pointers: where the config folder is and how the launch
    // environment is built.
    setup.configFolder = &ConfigFolder::path;
    setup.inventoryEnvironment = &ProviderConfigurationStore::managedInventoryEnvironment;
    RelayProcessManager manager(setup);
    EXPECT_EQ(messageOf([&] { manager.start(); }), message);
    // 0 means no process was started.
    EXPECT_EQ(manager.processId(), 0);
}
