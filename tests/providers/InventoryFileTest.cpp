// providers.json: its exact bytes, reading it strictly, and a file that cannot be used.

#include "Lanes.h"

#include <QFileDevice>

#include <sys/stat.h>

namespace {

// Two lanes that between them use the fields wellFormedLane leaves at defaults: the first sets a
// routing model, a service tier, the zdr policy and a supported parameter; the second has another
// protocol, a local http endpoint, no capabilities, zero input cost and is unavailable.
QList<ProviderProfile> fixtureLanes()
{
    ProviderProfile a = wellFormedLane(QStringLiteral("acme/model-a-priority"));
    a.routing_model = QStringLiteral("acme/model-a");
    a.service_tier = QStringLiteral("priority");
    a.display_name = QStringLiteral("Acme A (priority)");
    a.data_policy = QStringLiteral("zdr");
    a.supported_parameters = {QStringLiteral("response_format")};
    ProviderProfile b = wellFormedLane(QStringLiteral("local/echo"));
    b.display_name = QStringLiteral("Local echo");
    b.protocol_name = GatewayProtocol::anthropicMessages;
    b.endpoint = QStringLiteral("http://127.0.0.1:9000/v1/messages");
    b.api_key_env = QStringLiteral("LOCAL_ECHO_KEY");
    b.capabilities = {};
    b.input_cost_per_million = 0;
    b.output_cost_per_million = 0.5;
    b.available = false;
    return {a, b};
}

// Reads a checked-in file from the PROVIDERS_FIXTURES folder; a missing fixture reads as empty
// bytes.
QByteArray fixture(const char *name)
{
    return readFile(QStringLiteral(PROVIDERS_FIXTURES "/") + QLatin1String(name));
}

// One valid lane in the compact, key-sorted, slash-escaped JSON form; when replaceFrom is given,
// every occurrence of it is swapped for replaceTo, which the failure cases use to break one field
// at a time.
QByteArray laneObject(const QByteArray &replaceFrom = {}, const QByteArray &replaceTo = {})
{
    QByteArray lane = R"({"api_key_env":"ACME_API_KEY","available":true,"capabilities":["reasoning"],)"
                      R"("context_window":128000,"data_policy":"standard","display_name":"Acme","endpoint":)"
                      R"("https:\/\/api.acme.example\/v1","id":"acme/a","input_cost_per_million":1.25,)"
                      R"("latency_ms":400,"output_cost_per_million":10,"protocol":"openai_chat","provider":"acme",)"
                      R"("quality":80,"supported_parameters":[],"upstream_model":"a-1"})";
    if (!replaceFrom.isEmpty())
        lane.replace(replaceFrom, replaceTo);
    return lane;
}

} // namespace

// Encoding the lanes directly and saving them through a store must both give the fixture's bytes;
// they are saved in reverse, and the file still matches because the list is sorted by display name
// and the priority lane's name sorts before Local echo.
TEST(InventoryFile, WrittenBytesMatchTheFixtureAndReadBackEqual)
{
    MemoryKeychain keychain;
    const QList<ProviderProfile> lanes = fixtureLanes();
    EXPECT_EQ(ProviderConfigurationStore::encodeInventoryFile(lanes), fixture("providers.json"));

    ProviderConfigurationStore store;
    store.save(lanes.at(1), QStringLiteral("local-key"));
    store.save(lanes.at(0), QStringLiteral("acme-key"));
    EXPECT_EQ(readFile(inventoryPath()), fixture("providers.json"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(inventoryPath()).constData(), &info), 0);
    // The mask keeps the permission bits and drops the file-type bits; the inventory is created
    // with mode 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(ProviderConfigurationStore::readProfiles(), lanes);
    // A new store loads the same lanes from a file it did not write.
    EXPECT_EQ(ProviderConfigurationStore().profiles(), lanes);
}

// The relay copy is compact with sorted keys and escaped slashes; the fixture is trimmed of its
// trailing newline, and an empty list encodes as [].
TEST(InventoryFile, RelayCopyIsCompactWithSortedKeysAndEscapedSlashes)
{
    ProviderProfile lane = fixtureLanes().at(1);
    EXPECT_EQ(ProviderConfigurationStore::encodeRelayInventory({lane}), fixture("relay-inventory.json").trimmed());
    EXPECT_EQ(ProviderConfigurationStore::encodeRelayInventory({}), QByteArray("[]"));
}

// Both an absent file and [] read as no lanes, without throwing.
TEST(InventoryFile, MissingOrEmptyFileHoldsNoLanes)
{
    EXPECT_TRUE(ProviderConfigurationStore::readProfiles().isEmpty());
    ASSERT_TRUE(writeFile(inventoryPath(), "[]"));
    EXPECT_TRUE(ProviderConfigurationStore::readProfiles().isEmpty());
}

// null for an optional reads the same as the key being absent, and an unknown key such as extra is
// accepted; on the next write absent optionals are left out and the unknown key is dropped.
TEST(InventoryFile, AbsentOrNullOptionalsReadAsAbsentAndAreLeftOutWhenWritten)
{
    MemoryKeychain keychain;
    ASSERT_TRUE(keychain.store(QStringLiteral("ACME_API_KEY"), QStringLiteral("k")));
    const QByteArray withNulls = laneObject(R"("quality":80,)", R"("quality":80,"routing_model":null,"service_tier":null,"extra":{"kept":false},)");
    ASSERT_TRUE(writeFile(inventoryPath(), "[" + withNulls + "]"));
    ProviderConfigurationStore store;
    // The streamed text is built only when the assertion fails, which is when loadError holds a
    // message.
    ASSERT_FALSE(store.loadError()) << store.loadError()->toStdString();
    ASSERT_EQ(store.profiles().size(), 1);
    ProviderProfile lane = store.profiles().at(0);
    EXPECT_FALSE(lane.routing_model);
    EXPECT_FALSE(lane.service_tier);
    // The file's escaped slashes decode to plain ones in memory.
    EXPECT_EQ(lane.endpoint, QStringLiteral("https://api.acme.example/v1"));
    EXPECT_EQ(lane.protocol_name, GatewayProtocol::openAIChat);

    store.save(lane, std::nullopt);
    const QByteArray written = readFile(inventoryPath());
    EXPECT_FALSE(written.contains("routing_model"));
    EXPECT_FALSE(written.contains("service_tier"));
    EXPECT_FALSE(written.contains("extra"));   // keys the record does not know go with the next write
    // The file form is indented, hence the space after the colon, yet it still escapes slashes.
    EXPECT_TRUE(written.contains(R"("endpoint": "https:\/\/api.acme.example\/v1")"));
}

// Each case writes bytes that readProfiles must refuse with a message naming the file in curly
// quotes and the specific fault. The protocol value is matched with exact letter case;
// whole-number fields refuse fractions and values past 64 bits; a rule broken by the second of two
// equal ids is reported instead of the duplicate; ids differing only in precomposed versus
// combining-accent form count as the same id.
TEST(InventoryFile, AFileThatCannotBeUsedNamesItselfAndTheFault)
{
    const QString path = inventoryPath();
    const struct {
        const char *what;
        QByteArray bytes;
        const char *fault;
    } cases[] = {
        {"not JSON", "[{", "it is not valid JSON"},
        {"not a list", "{}", "it does not hold a list of lanes."},
        {"protocol in other letter case", "[" + laneObject("openai_chat", "OpenAI_Chat") + "]", "unknown value \"OpenAI_Chat\""},
        {"a required key missing", "[" + laneObject(R"("available":true,)", "") + "]", "\"[0].available\" is missing"},
        {"a fraction where a whole number belongs", "[" + laneObject(R"("quality":80)", R"("quality":80.5)") + "]", "[0].quality"},
        {"a number beyond 64 bits", "[" + laneObject(R"("latency_ms":400)", R"("latency_ms":1e30)") + "]", "[0].latency_ms"},
        {"a lane that breaks a rule", "[" + laneObject(R"("quality":80)", R"("quality":101)") + "]",
         "Quality must be between 0 and 100."},
        {"duplicate ids", "[" + laneObject() + "," + laneObject() + "]", "Provider inventory contains duplicate model ids."},
        {"duplicate ids, the second breaking a rule", "[" + laneObject() + "," + laneObject("zdr", "ZDR").replace("standard", "ZDR") + "]",
         "Data policy must be standard or zdr."},
        {"canonically equal ids", "[" + laneObject(R"("id":"acme/a")", "\"id\":\"caf\u00e9\"") + ","
                                     + laneObject(R"("id":"acme/a")", "\"id\":\"cafe\u0301\"") + "]",
         "Provider inventory contains duplicate model ids."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writeFile(path, c.bytes));
        const std::string message = messageOf([] { ProviderConfigurationStore::readProfiles(); });
        EXPECT_NE(message.find("The provider inventory “" + path.toStdString() + "” cannot be used: "), std::string::npos)
            << message;
        EXPECT_NE(message.find(c.fault), std::string::npos) << message;
    }
}

// Apart from canonical equivalence, ids compare exactly: acme/a, ACME/A and acme/a with a trailing
// space give three lanes.
TEST(InventoryFile, IdsDifferingInCaseOrATrailingBlankAreDifferent)
{
    ASSERT_TRUE(writeFile(inventoryPath(), "[" + laneObject() + "," + laneObject(R"("id":"acme/a")", R"("id":"ACME/A")") + ","
                                   + laneObject(R"("id":"acme/a")", R"("id":"acme/a ")") + "]"));
    EXPECT_EQ(ProviderConfigurationStore::readProfiles().size(), 3);
}

// A file that fails the rules (quality 101) leaves the store empty with a loadError naming the
// path, and both save and remove then throw the rule's message instead of writing; neither the
// file nor the stored credential changes.
TEST(InventoryFile, AnUnusableFileIsNeverOverwritten)
{
    MemoryKeychain keychain;
    ASSERT_TRUE(keychain.store(QStringLiteral("ACME_API_KEY"), QStringLiteral("k")));
    const QByteArray broken = "[" + laneObject(R"("quality":80)", R"("quality":101)") + "]";
    ASSERT_TRUE(writeFile(inventoryPath(), broken));
    ProviderConfigurationStore store;
    ASSERT_TRUE(store.loadError());
    EXPECT_TRUE(store.loadError()->contains(inventoryPath()));
    EXPECT_TRUE(store.profiles().isEmpty());

    const std::string saved = messageOf([&] { store.save(wellFormedLane(), QStringLiteral("new-key")); });
    EXPECT_NE(saved.find("Quality must be between 0 and 100."), std::string::npos) << saved;
    const std::string deleted = messageOf([&] { store.remove(wellFormedLane(QStringLiteral("acme/a"))); });
    EXPECT_NE(deleted.find("Quality must be between 0 and 100."), std::string::npos) << deleted;
    EXPECT_EQ(readFile(inventoryPath()), broken);
    EXPECT_EQ(keychain.credential(QStringLiteral("ACME_API_KEY")), QStringLiteral("k"));

    // A file broken by hand after the store read it is not overwritten either.
    ASSERT_TRUE(writeFile(inventoryPath(), "[]"));
    // This store loaded a valid empty list, and its save still refuses once the file on disk has
    // been broken.
    ProviderConfigurationStore fresh;
    ASSERT_TRUE(writeFile(inventoryPath(), broken));
    EXPECT_NE(messageOf([&] { fresh.save(wellFormedLane(), QStringLiteral("new-key")); }), std::string());
    EXPECT_EQ(readFile(inventoryPath()), broken);
    EXPECT_EQ(keychain.credential(QStringLiteral("ACME_API_KEY")), QStringLiteral("k"));
}

// With the inventory unwritable, adding a lane with a new variable and replacing one with a new
// key both fail with a could-not-be-created message, and the file, the list and the keychain all
// end as before the attempts.
TEST(InventoryFile, AFailedWriteChangesNothing)
{
    MemoryKeychain keychain;
    ProviderConfigurationStore store;
    store.save(wellFormedLane(), QStringLiteral("k1"));
    const QByteArray before = readFile(inventoryPath());
    // A file where the configuration folder belongs: the write cannot happen (also for root).
    const QString folder = QFileInfo(inventoryPath()).absolutePath();
    // The folder is restored before any check so the expectations below see the real inventory.
    ASSERT_TRUE(QDir().rename(folder, folder + QStringLiteral(".aside")));
    ASSERT_TRUE(writeFile(folder, "not a folder"));
    ProviderProfile other = wellFormedLane(QStringLiteral("acme/b"));
    other.api_key_env = QStringLiteral("OTHER_KEY");
    ProviderProfile same = wellFormedLane();
    const std::string addFailed = messageOf([&] { store.save(other, QStringLiteral("k2")); });
    const std::string replaceFailed = messageOf([&] { store.save(same, QStringLiteral("k3")); });
    QFile::remove(folder);
    ASSERT_TRUE(QDir().rename(folder + QStringLiteral(".aside"), folder));

    EXPECT_NE(addFailed.find("could not be created"), std::string::npos) << addFailed;
    EXPECT_NE(replaceFailed.find("could not be created"), std::string::npos) << replaceFailed;
    EXPECT_EQ(readFile(inventoryPath()), before);
    EXPECT_EQ(store.profiles().size(), 1);
    // The keys given went back to what they were.
    EXPECT_FALSE(keychain.credential(QStringLiteral("OTHER_KEY")));
    EXPECT_EQ(keychain.credential(QStringLiteral("ACME_API_KEY")), QStringLiteral("k1"));
}
