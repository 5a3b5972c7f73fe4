#include "auth/AuthStore.h"
#include "platform/KeychainHelper.h"
#include "platform/KeychainBackend.h"

#include "FakeRelay.h"
#include "Printers.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <iostream>

#include <link.h>

#include <gtest/gtest.h>

namespace {

/// Whether the process has the keychain module loaded.
bool keychainModuleLoaded()
{
    int found = 0;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            if (info->dlpi_name
                && QByteArray(info->dlpi_name).endsWith(QByteArray("/") + QtKeychainBackend::moduleFileName))
                *static_cast<int *>(data) = 1;
            return 0;
        },
        &found);
    return found != 0;
}

/// The names of this process's threads.
QStringList threadNames()
{
    QStringList names;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly))
            names << QString::fromUtf8(comm.readAll().trimmed());
    }
    return names;
}

const QString kService = QString::fromLatin1(KeychainHelper::service);

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        keychain = std::make_shared<InMemoryKeychainBackend>();
        KeychainHelper::setBackend(keychain);
    }
    std::shared_ptr<InMemoryKeychainBackend> keychain;
};

TEST_F(KeychainTest, SetAddsThenReplacesOneItem)
{
    EXPECT_EQ(KeychainHelper::get(QStringLiteral("acct")), std::nullopt);
    EXPECT_TRUE(KeychainHelper::set(QStringLiteral("first"), QStringLiteral("acct")));
    EXPECT_TRUE(KeychainHelper::set(QStringLiteral("sécond ✓"), QStringLiteral("acct")));
    EXPECT_EQ(keychain->items().size(), 1);
    EXPECT_EQ(keychain->items().value({kService, QStringLiteral("acct")}), QStringLiteral("sécond ✓").toUtf8());
    EXPECT_EQ(KeychainHelper::get(QStringLiteral("acct")), QStringLiteral("sécond ✓"));
}

TEST_F(KeychainTest, DeleteIsTrueWhenNothingIsLeft)
{
    EXPECT_TRUE(KeychainHelper::remove(QStringLiteral("missing")));
    KeychainHelper::set(QStringLiteral("v"), QStringLiteral("acct"));
    EXPECT_TRUE(KeychainHelper::remove(QStringLiteral("acct")));
    EXPECT_EQ(KeychainHelper::get(QStringLiteral("acct")), std::nullopt);
    keychain->setFailAll(true);
    EXPECT_FALSE(KeychainHelper::remove(QStringLiteral("acct")));
}

TEST_F(KeychainTest, DataThatIsNotUtf8OrAFailingStoreReadsAsAbsent)
{
    keychain->write(kService, QStringLiteral("bad"), QByteArray("ab\xff\xfe", 4));
    keychain->write(kService, QStringLiteral("cut"), QByteArray("ab\xc3", 3));
    keychain->write(kService, QStringLiteral("empty"), QByteArray());
    EXPECT_EQ(KeychainHelper::get(QStringLiteral("bad")), std::nullopt);
    EXPECT_EQ(KeychainHelper::get(QStringLiteral("cut")), std::nullopt);
    EXPECT_EQ(KeychainHelper::get(QStringLiteral("empty")), QString());

    KeychainHelper::set(QStringLiteral("v"), QStringLiteral("ok"));
    keychain->setFailAll(true);
    EXPECT_EQ(KeychainHelper::get(QStringLiteral("ok")), std::nullopt);
    EXPECT_FALSE(KeychainHelper::set(QStringLiteral("v"), QStringLiteral("ok")));
}

TEST_F(KeychainTest, ItemsOfOtherServicesAreNeverTouched)
{
    keychain->write(QStringLiteral("other.service"), QStringLiteral("acct"), "theirs");
    EXPECT_EQ(KeychainHelper::get(QStringLiteral("acct")), std::nullopt);
    KeychainHelper::set(QStringLiteral("ours"), QStringLiteral("acct"));
    KeychainHelper::remove(QStringLiteral("acct"));
    EXPECT_EQ(keychain->items().value({QStringLiteral("other.service"), QStringLiteral("acct")}), "theirs");
}

// --- session-token accounts ----------------------------------------------------------------------

struct AccountCase {
    const char *name;
    QString url;
    QString account;
};

void PrintTo(const AccountCase &c, std::ostream *os)
{
    *os << c.name;
}

class TokenAccount : public ::testing::TestWithParam<AccountCase> {};

TEST_P(TokenAccount, IsTheHashOfTheLowercasedText)
{
    EXPECT_EQ(AuthStore::tokenAccount(GetParam().url), GetParam().account);
}

// Digests computed independently: printf %s TEXT | sha256sum
INSTANTIATE_TEST_SUITE_P(
    Table, TokenAccount,
    ::testing::Values(
        AccountCase{"default", QStringLiteral("http://127.0.0.1:8787/"),
                    QStringLiteral("relay_session_ca907b54d501ed803256090df405119ae1b707c0b39c2dafd8903a8e9477266e")},
        AccountCase{"default_without_final_slash", QStringLiteral("http://127.0.0.1:8787"),
                    QStringLiteral("relay_session_b1a61bf29a38ff3642af0dad0785e1677a58232f2e9bb85db3f7a80d8bf1a387")},
        AccountCase{"lowercase", QStringLiteral("http://localhost:8787/"),
                    QStringLiteral("relay_session_9b3d18212ac35724f3d3f3f63e77fae804f62e307021e995bbcb7dbfc62d60cd")},
        AccountCase{"capitals_share_the_account", QStringLiteral("HTTP://LocalHost:8787/"),
                    QStringLiteral("relay_session_9b3d18212ac35724f3d3f3f63e77fae804f62e307021e995bbcb7dbfc62d60cd")},
        AccountCase{"not_trimmed", QStringLiteral(" http://localhost:8787/"),
                    QStringLiteral("relay_session_6105a41db5c1a43a229ee49f3285ad707288769e66f5732b789158e11b9031c7")}));

// --- the move of the older account's token -------------------------------------------------------

class TokenMove : public KeychainTest {
protected:
    std::unique_ptr<AuthStore> storeFor(const QString &url)
    {
        QSettings().setValue(QStringLiteral("relayURL"), url);
        AuthStore::Options options;
        options.bootstrapOnCreation = false;
        return std::make_unique<AuthStore>(options);
    }
};

TEST_F(TokenMove, ALocalRelayTakesTheOlderTokenAndTheOlderItemGoes)
{
    const QString url = QStringLiteral("http://localhost:8787/");
    KeychainHelper::set(QStringLiteral("legacy"), AuthStore::olderTokenAccount);

    auto store = storeFor(url);

    EXPECT_EQ(store->client()->token(), QStringLiteral("legacy"));
    EXPECT_EQ(KeychainHelper::get(AuthStore::tokenAccount(url)), QStringLiteral("legacy"));
    EXPECT_EQ(KeychainHelper::get(AuthStore::olderTokenAccount), std::nullopt);
}

TEST_F(TokenMove, ATokenUnderTheURLsOwnAccountWinsAndTheOlderItemStays)
{
    const QString url = QStringLiteral("http://127.0.0.1:8787/");
    KeychainHelper::set(QStringLiteral("own"), AuthStore::tokenAccount(url));
    KeychainHelper::set(QStringLiteral("legacy"), AuthStore::olderTokenAccount);

    auto store = storeFor(url);

    EXPECT_EQ(store->client()->token(), QStringLiteral("own"));
    EXPECT_EQ(KeychainHelper::get(AuthStore::olderTokenAccount), QStringLiteral("legacy"));
}

TEST_F(TokenMove, AnotherHostNeitherReadsNorMovesTheOlderToken)
{
    const QString url = QStringLiteral("https://relay.example.com/");
    KeychainHelper::set(QStringLiteral("legacy"), AuthStore::olderTokenAccount);

    auto store = storeFor(url);

    EXPECT_EQ(store->client()->token(), std::nullopt);
    EXPECT_EQ(KeychainHelper::get(AuthStore::olderTokenAccount), QStringLiteral("legacy"));
    EXPECT_EQ(KeychainHelper::get(AuthStore::tokenAccount(url)), std::nullopt);
}

TEST_F(TokenMove, AFailedCopyKeepsTheOlderItemButStillUsesTheToken)
{
    const QString url = QStringLiteral("http://[::1]:8787/");
    KeychainHelper::set(QStringLiteral("legacy"), AuthStore::olderTokenAccount);
    keychain->setFailWrites(true);

    auto store = storeFor(url);

    EXPECT_EQ(store->client()->token(), QStringLiteral("legacy"));
    EXPECT_EQ(keychain->removeCount(), 0);
    EXPECT_EQ(KeychainHelper::get(AuthStore::olderTokenAccount), QStringLiteral("legacy"));
}

// --- a keychain that answers late (a keyring showing its unlock prompt) ---------------------------

class SlowKeychain : public KeychainTest {
protected:
    void SetUp() override
    {
        KeychainTest::SetUp();
        // The relay accepts the stored token and refuses the automatic local sign-in, so a token
        // taken as absent would leave the user signed out.
        relay.localStatus = 403;
        relay.localBody = FakeRelay::error(QStringLiteral("local authentication is disabled"));
        QSettings().setValue(QStringLiteral("relayURL"), relay.url());
        KeychainHelper::set(relay.acceptedToken, AuthStore::tokenAccount(relay.url()));
        // Waiting calls give up after 100 ms, as the system store's do after their bound.
        keychain->setHeld(true, 100);
    }
    FakeRelay relay;
};

TEST_F(SlowKeychain, AnAnswerLaterThanAnyWaitBoundStillSignsInWithTheStoredToken)
{
    AuthStore store;
    QSignalSpy states(&store, &AuthStore::stateChanged);
    // Creation returned with the read still asked, not answered.
    EXPECT_EQ(keychain->heldCount(), 1);

    // The relay answers its probes; the bootstrap then waits for the keychain however long it
    // takes, and signs nobody out meanwhile.
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.healthCount >= 2; }, 10000));
    EXPECT_EQ(store.state().kind, AuthStore::State::Kind::checking);
    EXPECT_TRUE(relay.requestsTo("/v1/me").isEmpty());
    EXPECT_TRUE(relay.requestsTo("/v1/auth/local").isEmpty());

    keychain->answerHeld();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.state().kind == AuthStore::State::Kind::signedIn; }, 10000));
    EXPECT_EQ(store.state(), AuthStore::State::signedIn(RelayUser{"usr_1", "me@example.com"}));
    EXPECT_EQ(store.client()->token(), relay.acceptedToken);
    ASSERT_EQ(relay.requestsTo("/v1/me").size(), 1);
    EXPECT_EQ(relay.requestsTo("/v1/me").first().headers.value("authorization"), "Bearer stored-token");
    EXPECT_TRUE(relay.requestsTo("/v1/auth/local").isEmpty());
    EXPECT_EQ(states.size(), 1);   // checking to signed in, nothing in between
}

TEST_F(SlowKeychain, ASignOutBeforeTheAnswerIsNotUndoneByIt)
{
    AuthStore store;
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.healthCount >= 2; }, 10000));
    store.signOut();
    EXPECT_EQ(store.state().kind, AuthStore::State::Kind::needsEmail);

    // The read was asked before the delete: it finds the old token, which must not come back.
    keychain->answerHeld();
    QCoreApplication::processEvents();
    EXPECT_EQ(store.client()->token(), std::nullopt);
    EXPECT_EQ(KeychainHelper::get(AuthStore::tokenAccount(relay.url())), std::nullopt);
    EXPECT_TRUE(relay.requestsTo("/v1/me").isEmpty());
    EXPECT_EQ(store.state().kind, AuthStore::State::Kind::needsEmail);
}

TEST_F(SlowKeychain, TheOlderTokenIsMovedOnceTheKeychainAnswers)
{
    QSettings().setValue(QStringLiteral("relayURL"), QStringLiteral("http://localhost:8787/"));
    keychain->setHeld(false);
    KeychainHelper::set(QStringLiteral("legacy"), AuthStore::olderTokenAccount);
    keychain->setHeld(true, 100);
    AuthStore::Options options;
    options.bootstrapOnCreation = false;
    AuthStore store(options);
    EXPECT_EQ(store.client()->token(), std::nullopt);

    keychain->answerHeld();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.client()->token().has_value(); }, 10000));
    EXPECT_EQ(store.client()->token(), QStringLiteral("legacy"));
    EXPECT_EQ(KeychainHelper::get(AuthStore::tokenAccount(QStringLiteral("http://localhost:8787/"))),
              QStringLiteral("legacy"));
    EXPECT_EQ(KeychainHelper::get(AuthStore::olderTokenAccount), std::nullopt);
}

TEST(LocalHost, NamesTheThreeLoopbackSpellings)
{
    EXPECT_TRUE(AuthStore::isLocalHost(QStringLiteral("http://127.0.0.1:8787/")));
    EXPECT_TRUE(AuthStore::isLocalHost(QStringLiteral("http://LOCALHOST:9000")));
    EXPECT_TRUE(AuthStore::isLocalHost(QStringLiteral("http://[::1]/")));
    EXPECT_FALSE(AuthStore::isLocalHost(QStringLiteral("http://127.0.0.2:8787/")));
    EXPECT_FALSE(AuthStore::isLocalHost(QStringLiteral("http://relay.example.com/")));
    EXPECT_FALSE(AuthStore::isLocalHost(QStringLiteral("localhost")));
    EXPECT_FALSE(AuthStore::isLocalHost(QStringLiteral("http://[::1")));
}

// --- the system store without a secret service ---------------------------------------------------

TEST(SystemKeychainWithoutSecretService, FindsNothingFailsWritesAndWritesNoPlainText)
{
    // No session bus at all: the secret service cannot be reached.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvanta-test-bus");
    KeychainHelper::setBackend(std::make_shared<QtKeychainBackend>(3000));
    QElapsedTimer timer;
    timer.start();

    EXPECT_FALSE(KeychainHelper::set(QStringLiteral("secret-value"), QStringLiteral("relay_session_x")));
    EXPECT_EQ(KeychainHelper::get(QStringLiteral("relay_session_x")), std::nullopt);
    std::cout << "without a secret service: set and get took " << timer.elapsed() << " ms\n";

    // Nothing of the value may have been written anywhere under the test's home.
    QDirIterator files(QDir::homePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains("secret-value")) << file.fileName().toStdString();
    }
}

// --- the system store's module, loaded on first use -----------------------------------------------

// A module that is missing, is no library, or is a library without the store's entry point: the same
// as a desktop without a Secret Service (nothing found, nothing written, "no keyring" said), never
// a crash, for waiting and asynchronous calls alike.
TEST(KeychainModule, AModuleThatCannotBeLoadedCountsAsNoSecretStore)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvanta-test-bus");
    const struct {
        const char *what;
        QString path;
    } cases[] = {
        {"missing", QDir::temp().filePath(QStringLiteral("no-such-folder/orvanta-keychain.so"))},
        {"a program, not a library", QStringLiteral(CHILD_LIFETIME_HELPER)},
        {"a library without the entry point",
         QLibraryInfo::path(QLibraryInfo::LibrariesPath) + QStringLiteral("/libQt6Core.so.6")},
    };
    for (const auto &module : cases) {
        SCOPED_TRACE(module.what);
        ASSERT_TRUE(module.path.contains(QLatin1String("no-such-folder")) || QFileInfo::exists(module.path));
        // Asynchronous calls first: they load the module on the worker thread.
        auto backend = std::make_shared<QtKeychainBackend>(3000, module.path);
        KeychainHelper::setBackend(backend);
        std::vector<QString> answers;
        backend->startWrite(kService, QStringLiteral("acct"), "value", [&](KeychainBackend::Status status) {
            answers.push_back(status == KeychainBackend::Status::failed ? QStringLiteral("write failed") : QString());
        });
        backend->startRead(kService, QStringLiteral("acct"), [&](KeychainBackend::Item item) {
            answers.push_back(item.status == KeychainBackend::Status::failed ? QStringLiteral("read failed") : QString());
        });
        EXPECT_TRUE(backend->isLoadStarted());
        ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 2; }, 10000));
        EXPECT_EQ(answers, (std::vector<QString>{QStringLiteral("write failed"), QStringLiteral("read failed")}));

        EXPECT_FALSE(KeychainHelper::isAvailable());
        EXPECT_FALSE(KeychainHelper::set(QStringLiteral("secret-value"), QStringLiteral("acct")));
        EXPECT_EQ(KeychainHelper::get(QStringLiteral("acct")), std::nullopt);
        EXPECT_FALSE(KeychainHelper::remove(QStringLiteral("acct")));

        // A waiting call as the first one loads the module at once.
        auto waiting = std::make_shared<QtKeychainBackend>(3000, module.path);
        EXPECT_FALSE(waiting->isLoadStarted());
        EXPECT_FALSE(waiting->isAvailable());
    }
}

// Writes waiting for the module to load may hold the last references to their store (the
// application replaced it meanwhile): the answer to the last one lets the store go while it is still
// starting what was queued, and it must see its queue through all the same.
TEST(KeychainModule, AStoreLetGoByTheAnswersItGivesFinishesItsQueue)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvanta-test-bus");
    // Freed when let go (no weak reference keeps its memory), so that a sanitizer sees any use after.
    bool released = false;
    KeychainHelper::setBackend(std::shared_ptr<QtKeychainBackend>(
        new QtKeychainBackend(3000, QDir::temp().filePath(QStringLiteral("no-such-folder/orvanta-keychain.so"))),
        [&released](QtKeychainBackend *store) {
            delete store;
            released = true;
        }));
    std::vector<bool> written;
    const auto write = [&](QString value) -> QCoro::Task<void> {
        const bool ok = co_await KeychainHelper::setAsync(std::move(value), QStringLiteral("acct"));
        written.push_back(ok);
    };
    // Both wait in the queue while the module loads on the worker thread; only they hold the store.
    auto first = write(QStringLiteral("one"));
    auto second = write(QStringLiteral("two"));
    KeychainHelper::setBackend(std::make_shared<InMemoryKeychainBackend>());
    EXPECT_FALSE(released);
    ASSERT_TRUE(QTest::qWaitFor([&] { return written.size() == 2; }, 10000));
    EXPECT_EQ(written, (std::vector<bool>{false, false}));
    EXPECT_TRUE(released);
}

// The module the build places is found, loaded and used: without a session bus it says so.
TEST(KeychainModule, TheBuiltModuleIsFoundAndLoadedOnFirstUse)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvanta-test-bus");
    auto backend = std::make_shared<QtKeychainBackend>(3000);
    EXPECT_FALSE(backend->isLoadStarted());
    EXPECT_FALSE(backend->isAvailable());
    EXPECT_TRUE(backend->isLoadStarted());
    EXPECT_TRUE(QFileInfo(backend->modulePath()).isFile()) << backend->modulePath().toStdString();
    EXPECT_TRUE(keychainModuleLoaded());
}

// Learning that there is no bus leaves nothing running: Qt's D-Bus connection thread, once started,
// would stay for the rest of the program.
TEST(KeychainModule, WithoutABusEveryCallFailsAndNoDBusThreadIsLeft)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvanta-test-bus");
    auto backend = std::make_shared<QtKeychainBackend>(3000);
    KeychainHelper::setBackend(backend);
    EXPECT_FALSE(KeychainHelper::set(QStringLiteral("value"), QStringLiteral("acct")));
    EXPECT_EQ(KeychainHelper::get(QStringLiteral("acct")), std::nullopt);
    EXPECT_FALSE(KeychainHelper::remove(QStringLiteral("acct")));
    EXPECT_FALSE(KeychainHelper::isAvailable());
    // A keyring may be installed: what is missing is the bus to reach it on.
    EXPECT_EQ(KeychainHelper::unavailableReason(), QStringLiteral("there is no D-Bus session bus to reach it on"));
    EXPECT_EQ(KeychainHelper::lastFailure(), KeychainHelper::unavailableReason());
    std::optional<KeychainBackend::Status> written;
    backend->startWrite(kService, QStringLiteral("acct"), "value", [&](KeychainBackend::Status status) { written = status; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return written.has_value(); }, 10000));
    EXPECT_EQ(*written, KeychainBackend::Status::failed);
    EXPECT_TRUE(keychainModuleLoaded());
    EXPECT_FALSE(threadNames().contains(QStringLiteral("QDBusConnection"))) << threadNames().join(u' ').toStdString();
}

// Writes that are deferred wait without loading the store; a read does not wait, and carries them
// out first.
TEST(KeychainModule, DeferredWritesWaitUntilReleasedOrAReadNeedsTheStore)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvanta-test-bus");
    for (const bool byRead : {false, true}) {
        SCOPED_TRACE(byRead ? "a read" : "released");
        auto backend = std::make_shared<QtKeychainBackend>(3000);
        backend->deferWrites(true);
        std::vector<QString> answers;
        backend->startWrite(kService, QStringLiteral("acct"), "value",
                            [&](KeychainBackend::Status) { answers.push_back(QStringLiteral("write")); });
        backend->startRemove(kService, QStringLiteral("other"),
                             [&](KeychainBackend::Status) { answers.push_back(QStringLiteral("remove")); });
        QCoreApplication::processEvents();
        EXPECT_FALSE(backend->isLoadStarted());
        EXPECT_TRUE(answers.empty());
        if (byRead)
            backend->startRead(kService, QStringLiteral("acct"),
                               [&](KeychainBackend::Item) { answers.push_back(QStringLiteral("read")); });
        else
            backend->deferWrites(false);
        EXPECT_TRUE(backend->isLoadStarted());
        const size_t expected = byRead ? 3 : 2;
        ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == expected; }, 20000));
        std::vector<QString> order{QStringLiteral("write"), QStringLiteral("remove")};
        if (byRead)
            order.push_back(QStringLiteral("read"));
        EXPECT_EQ(answers, order);
    }
}

// Whether the start reads the keychain for a session token: not on a first start (no settings at
// all) nor while the settings say no token was kept; otherwise it does, also for the settings of a
// version that kept tokens without saying so.
TEST(KeychainModule, TheStartReadsTheKeychainOnlyWhereATokenMayBeKept)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvanta-test-bus");
    const struct {
        const char *what;
        bool relayStored;
        std::optional<bool> kept;
        bool reads;
    } cases[] = {
        {"a first start", false, std::nullopt, false},
        {"no token kept yet", true, false, false},
        {"a token kept", true, true, true},
        {"a token kept, the default relay", false, true, true},
        {"an older version's settings", true, std::nullopt, true},
    };
    for (const auto &start : cases) {
        SCOPED_TRACE(start.what);
        QSettings().clear();
        if (start.relayStored)
            QSettings().setValue(QStringLiteral("relayURL"), QStringLiteral("http://127.0.0.1:9/"));
        if (start.kept)
            QSettings().setValue(AuthStore::tokenKeptKey, *start.kept);
        auto backend = std::make_shared<QtKeychainBackend>(3000);
        KeychainHelper::setBackend(backend);
        AuthStore::Options options;
        options.bootstrapOnCreation = false;
        AuthStore store(options);
        QSignalSpy loaded(&store, &AuthStore::tokenLoadFinished);
        EXPECT_EQ(backend->isLoadStarted(), start.reads);
        if (start.reads) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return loaded.count() > 0; }, 20000));
        }
        EXPECT_EQ(store.client()->token(), std::nullopt);
    }
    QSettings().clear();
}

} // namespace
