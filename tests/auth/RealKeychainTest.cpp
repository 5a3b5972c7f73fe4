// Runs against a real secret service (gnome-keyring inside its own D-Bus session, started by the
// ctest entry), so it is its own executable and never part of the ordinary test run.

#include "auth/AuthStore.h"
#include "platform/KeychainHelper.h"
#include "platform/KeychainBackend.h"

#include "Printers.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QSettings>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

TEST(RealKeychain, StoresReplacesReadsAndDeletesItems)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "run me inside dbus-run-session";
    KeychainHelper::setBackend(std::make_shared<QtKeychainBackend>(10000));
    const QString account = AuthStore::tokenAccount(QStringLiteral("http://127.0.0.1:8787/"));
    const QString other = QStringLiteral("provider_credential_") + QUuid::createUuid().toString(QUuid::Id128);

    EXPECT_EQ(KeychainHelper::get(account), std::nullopt);
    ASSERT_TRUE(KeychainHelper::set(QStringLiteral("first-token"), account));
    EXPECT_EQ(KeychainHelper::lastFailure(), QString()) << "a success leaves no reason behind";
    EXPECT_EQ(KeychainHelper::get(account), QStringLiteral("first-token"));
    ASSERT_TRUE(KeychainHelper::set(QStringLiteral("zweites Token ✓"), account));
    EXPECT_EQ(KeychainHelper::get(account), QStringLiteral("zweites Token ✓"));

    // Accounts are separate items of the one service.
    ASSERT_TRUE(KeychainHelper::set(QStringLiteral("sk-other"), other));
    EXPECT_TRUE(KeychainHelper::remove(account));
    EXPECT_EQ(KeychainHelper::get(account), std::nullopt);
    EXPECT_EQ(KeychainHelper::get(other), QStringLiteral("sk-other"));
    EXPECT_TRUE(KeychainHelper::remove(account));   // nothing left to delete is still success

    // Bytes that are not UTF-8 read as no value.
    const auto backend = KeychainHelper::backend();
    ASSERT_EQ(backend->write(QString::fromLatin1(KeychainHelper::service), other, QByteArray("\xff\xfe", 2)),
              KeychainBackend::Status::ok);
    EXPECT_EQ(KeychainHelper::get(other), std::nullopt);
    EXPECT_TRUE(KeychainHelper::remove(other));

    // An item of another service with the same account is not ours.
    ASSERT_EQ(backend->write(QStringLiteral("org.example.other"), account, "theirs"), KeychainBackend::Status::ok);
    EXPECT_EQ(KeychainHelper::get(account), std::nullopt);
    EXPECT_TRUE(KeychainHelper::remove(account));
    EXPECT_EQ(backend->read(QStringLiteral("org.example.other"), account).data, "theirs");

    // At start-up a local relay takes over the token of the older single account.
    QSettings().setValue(QStringLiteral("relayURL"), QStringLiteral("http://localhost:8787/"));
    ASSERT_TRUE(KeychainHelper::set(QStringLiteral("legacy"), AuthStore::olderTokenAccount));
    AuthStore::Options options;
    options.bootstrapOnCreation = false;
    AuthStore store(options);
    // The keychain answers in its own time; the token arrives on the client then.
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.client()->token().has_value(); }, 20000));
    EXPECT_EQ(store.client()->token(), QStringLiteral("legacy"));
    EXPECT_EQ(KeychainHelper::get(AuthStore::tokenAccount(QStringLiteral("http://localhost:8787/"))),
              QStringLiteral("legacy"));
    EXPECT_EQ(KeychainHelper::get(AuthStore::olderTokenAccount), std::nullopt);
}

// The store is loaded on first use: deferred writes wait for it without loading it, and a read
// that comes after them loads it and is answered after them, with what they wrote. (Before the
// test that locks the keyring: it stays locked.)
TEST(RealKeychain, DeferredWritesAreCarriedOutBeforeALaterRead)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "run me inside dbus-run-session";
    const auto backend = std::make_shared<QtKeychainBackend>(10000);
    const QString service = QString::fromLatin1(KeychainHelper::service);
    const QString account = QStringLiteral("provider_credential_") + QUuid::createUuid().toString(QUuid::Id128);
    backend->deferWrites(true);
    QStringList answers;
    backend->startWrite(service, account, "first", [&](KeychainBackend::Status status) {
        answers << QStringLiteral("write %1").arg(status == KeychainBackend::Status::ok);
    });
    backend->startWrite(service, account, "second", [&](KeychainBackend::Status status) {
        answers << QStringLiteral("write %1").arg(status == KeychainBackend::Status::ok);
    });
    QCoreApplication::processEvents();
    EXPECT_FALSE(backend->isLoadStarted());
    backend->startRead(service, account, [&](KeychainBackend::Item item) {
        answers << QStringLiteral("read ") + QString::fromUtf8(item.data);
    });
    EXPECT_TRUE(backend->isLoadStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 3; }, 30000));
    EXPECT_EQ(answers, (QStringList{QStringLiteral("write 1"), QStringLiteral("write 1"), QStringLiteral("read second")}));
    EXPECT_EQ(backend->remove(service, account), KeychainBackend::Status::ok);
}

// The item paths of the login collection: listed also while it is locked (their attributes are not).
QStringList loginItems()
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets/collection/login"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Items");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get);
    QStringList paths;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return paths;
    const QVariant items = qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
    for (const QDBusObjectPath &path : qdbus_cast<QList<QDBusObjectPath>>(items))
        paths << path.path();
    return paths;
}

bool lockLogin()
{
    QDBusMessage lock = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                                                       QStringLiteral("/org/freedesktop/secrets"),
                                                       QStringLiteral("org.freedesktop.Secret.Service"),
                                                       QStringLiteral("Lock"));
    lock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login"))});
    return QDBusConnection::sessionBus().call(lock).type() == QDBusMessage::ReplyMessage;
}

// A locked keyring (locked as a screen lock or the keyring's timeout does), whose unlock prompt
// cannot be answered (there is no prompter here, so it is dismissed): a read is a failure, not
// "not found", and a delete refuses, deleting nothing, instead of reporting success.
TEST(RealKeychain, ALockedKeyringRefusesReadsAndDeletesAndKeepsTheItem)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "run me inside dbus-run-session";
    const auto backend = std::make_shared<QtKeychainBackend>(10000);
    KeychainHelper::setBackend(backend);
    const QString service = QString::fromLatin1(KeychainHelper::service);
    const QString account = QStringLiteral("provider_credential_") + QUuid::createUuid().toString(QUuid::Id128);
    EXPECT_TRUE(KeychainHelper::isAvailable());
    ASSERT_TRUE(KeychainHelper::set(QStringLiteral("sk-kept"), account));
    const QStringList before = loginItems();
    ASSERT_FALSE(before.isEmpty());
    EXPECT_EQ(backend->read(service, QStringLiteral("no_such_account")).status, KeychainBackend::Status::notFound);

    ASSERT_TRUE(lockLogin());
    EXPECT_EQ(backend->read(service, account).status, KeychainBackend::Status::failed);
    EXPECT_EQ(backend->read(service, QStringLiteral("no_such_account")).status, KeychainBackend::Status::failed)
        << "while a collection is locked, nothing can be said to be absent";
    EXPECT_EQ(backend->remove(service, account), KeychainBackend::Status::failed);
    EXPECT_FALSE(KeychainHelper::remove(account));
    // The refusal says why: the keyring is locked, and what became of asking to unlock it.
    EXPECT_TRUE(KeychainHelper::lastFailure().startsWith(QStringLiteral("it is locked, and ")))
        << KeychainHelper::lastFailure().toStdString();
    bool asyncDone = false;
    KeychainBackend::Status asyncStatus = KeychainBackend::Status::ok;
    backend->startRemove(service, account, [&](KeychainBackend::Status status) {
        asyncStatus = status;
        asyncDone = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return asyncDone; }, 30000));
    EXPECT_EQ(asyncStatus, KeychainBackend::Status::failed);
    EXPECT_TRUE(backend->lastFailure().startsWith(QStringLiteral("it is locked"))) << backend->lastFailure().toStdString();
    EXPECT_EQ(loginItems(), before) << "the credential stays in the keyring";
}

} // namespace
