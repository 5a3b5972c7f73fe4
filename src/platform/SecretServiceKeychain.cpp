// The system's secret store through qtkeychain and the Secret Service on the session bus: a module
// of its own, loaded by QtKeychainBackend on first use, so that neither qtkeychain nor what it
// loads (libsecret and its GLib stack) is part of the program's start.

#include "platform/KeychainBackend.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <dbus/dbus.h>

namespace {

/// See QtKeychainBackend, which hands every call to this.
class SecretServiceKeychain : public KeychainBackend {
public:
    explicit SecretServiceKeychain(int waitMs)
        : m_waitMs(waitMs)
    {}

    Item read(const QString &service, const QString &account) override;
    Status write(const QString &service, const QString &account, const QByteArray &data) override;
    Status remove(const QString &service, const QString &account) override;
    void startRead(const QString &service, const QString &account, ReadDone done) override;
    void startWrite(const QString &service, const QString &account, const QByteArray &data, Done done) override;
    void startRemove(const QString &service, const QString &account, Done done) override;
    bool isAvailable() override;

private:
    int m_waitMs;
};

} // namespace

namespace {

struct JobResult {
    bool finished = false;
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data;
};

// Runs a job and waits for it in a local event loop that leaves user input queued, so a click
// cannot start other work in the middle of a keychain call.
void prepare(QKeychain::Job *job)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
}

KeychainBackend::Item readItem(bool finished, QKeychain::Error error, const QByteArray &data)
{
    using Status = KeychainBackend::Status;
    if (!finished)
        return {Status::failed, {}};
    if (error == QKeychain::NoError)
        return {Status::ok, data};
    if (error == QKeychain::EntryNotFound)
        return {Status::notFound, {}};
    return {Status::failed, {}};
}

KeychainBackend::Status removeStatus(bool finished, QKeychain::Error error)
{
    using Status = KeychainBackend::Status;
    if (!finished)
        return Status::failed;
    if (error == QKeychain::NoError)
        return Status::ok;
    if (error == QKeychain::EntryNotFound)
        return Status::notFound;
    return Status::failed;
}

// The Secret Service on the session bus, asked directly where qtkeychain cannot tell: its lookups
// and deletes search by attributes, and a locked collection hides the attributes of its items, so
// an item in a locked keyring reads as "not found" and a delete finds nothing and "succeeds".
namespace secrets {

const QString service = QStringLiteral("org.freedesktop.secrets");
const QString root = QStringLiteral("/org/freedesktop/secrets");
const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");
constexpr int callTimeoutMs = 3000;

QDBusMessage call(const QString &path, const QString &interface, const QString &method, const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(message, QDBus::Block, callTimeoutMs);
}

QVariant property(const QString &path, const QString &interface, const QString &name)
{
    const QDBusMessage reply = call(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                    {interface, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
}

/// A Secret Service, or KDE's wallet (qtkeychain's other store), runs or can be started.
bool isRunning()
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QStringList names{service, QStringLiteral("org.kde.kwalletd6"), QStringLiteral("org.kde.kwalletd5")};
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    for (const QString &name : names) {
        if (bus.interface()->isServiceRegistered(name).value()
            || (activatable.isValid() && activatable.value().contains(name)))
            return true;
    }
    return false;
}

/// The locked collections; none when every one is open or no Secret Service answers.
QList<QDBusObjectPath> lockedCollections()
{
    if (!QDBusConnection::sessionBus().isConnected())
        return {};
    const QVariant collections = property(root, serviceInterface, QStringLiteral("Collections"));
    if (!collections.isValid())
        return {};
    const QList<QDBusObjectPath> paths = qdbus_cast<QList<QDBusObjectPath>>(collections);
    QList<QDBusObjectPath> locked;
    for (const QDBusObjectPath &path : paths) {
        if (property(path.path(), QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked")).toBool())
            locked << path;
    }
    return locked;
}

/// Waits for a prompt's answer (the user unlocking or dismissing it).
class PromptWatch : public QObject {
    Q_OBJECT
public:
    bool completed = false;

public Q_SLOTS:
    void onCompleted(bool, const QDBusVariant &)
    {
        completed = true;
        Q_EMIT answered();
    }

Q_SIGNALS:
    void answered();
};

/// Asks the Secret Service to unlock the locked collections, with its own prompt when it needs one,
/// waiting at most `waitMs` for the user; true when none is locked afterwards.
bool unlock(const QList<QDBusObjectPath> &locked, int waitMs)
{
    const QDBusMessage reply = call(root, serviceInterface, QStringLiteral("Unlock"),
                                    {QVariant::fromValue(locked)});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
        return false;
    const QString prompt = qdbus_cast<QDBusObjectPath>(reply.arguments().at(1)).path();
    if (!prompt.isEmpty() && prompt != QLatin1String("/")) {
        PromptWatch watch;
        const QString promptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.connect(service, prompt, promptInterface, QStringLiteral("Completed"), &watch,
                    SLOT(onCompleted(bool, QDBusVariant)));
        QEventLoop loop;
        QObject::connect(&watch, &PromptWatch::answered, &loop, &QEventLoop::quit);
        QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
        const QDBusMessage shown = call(prompt, promptInterface, QStringLiteral("Prompt"), {QString()});
        if (shown.type() == QDBusMessage::ReplyMessage && !watch.completed)
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        bus.disconnect(service, prompt, promptInterface, QStringLiteral("Completed"), &watch,
                       SLOT(onCompleted(bool, QDBusVariant)));
    }
    return lockedCollections().isEmpty();
}

} // namespace secrets

// "Not found" counts only when no collection is locked: an item may be hiding in a locked one.
KeychainBackend::Item checkedNotFound(KeychainBackend::Item item)
{
    if (item.status == KeychainBackend::Status::notFound && !secrets::lockedCollections().isEmpty())
        return {KeychainBackend::Status::failed, {}};
    return item;
}

// Before a delete: a locked collection is unlocked first (the user may be asked); while one stays
// locked nothing is deleted, as the item may be in it.
bool readyToDelete(int waitMs)
{
    const QList<QDBusObjectPath> locked = secrets::lockedCollections();
    return locked.isEmpty() || secrets::unlock(locked, waitMs);
}

JobResult runJob(QKeychain::Job *job, int waitMs)
{
    prepare(job);
    JobResult result;
    QEventLoop loop;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job *finished) {
        result.finished = true;
        result.error = finished->error();
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
            result.data = read->binaryData();
        loop.quit();
    });
    QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
    job->start();
    if (!result.finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return result;
}

/// Without a session bus there is no Secret Service (nor KDE's wallet) to ask: every call fails at
/// once, as qtkeychain's would, without loading libsecret and the GLib stack and threads it brings.
/// The bus is asked for once (the same way Qt's D-Bus module finds it, autolaunch included), on a
/// private connection closed at once: Qt's own session bus connection would start Qt's D-Bus
/// thread, which stays for the rest of the program even when there is no bus behind it. The answer
/// is kept, so either every call takes this way or none does, and calls are still answered in order.
bool noSessionBus()
{
    static const bool none = [] {
        DBusError error;
        dbus_error_init(&error);
        DBusConnection *connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
        dbus_error_free(&error);
        if (!connection)
            return true;
        // Its own disconnection must not end the program, as it would by default.
        dbus_connection_set_exit_on_disconnect(connection, FALSE);
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return false;
    }();
    return none;
}

} // namespace

KeychainBackend::Item SecretServiceKeychain::read(const QString &service, const QString &account)
{
    if (noSessionBus())
        return {Status::failed, {}};
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(account);
    const JobResult result = runJob(job, m_waitMs);
    return checkedNotFound(readItem(result.finished, result.error, result.data));
}

KeychainBackend::Status SecretServiceKeychain::write(const QString &service, const QString &account,
                                                 const QByteArray &data)
{
    if (noSessionBus())
        return Status::failed;
    auto *job = new QKeychain::WritePasswordJob(service);
    job->setKey(account);
    job->setBinaryData(data);
    const JobResult result = runJob(job, m_waitMs);
    return result.finished && result.error == QKeychain::NoError ? Status::ok : Status::failed;
}

KeychainBackend::Status SecretServiceKeychain::remove(const QString &service, const QString &account)
{
    if (noSessionBus() || !readyToDelete(m_waitMs))
        return Status::failed;
    auto *job = new QKeychain::DeletePasswordJob(service);
    job->setKey(account);
    const JobResult result = runJob(job, m_waitMs);
    return removeStatus(result.finished, result.error);
}

bool SecretServiceKeychain::isAvailable()
{
    return !noSessionBus() && secrets::isRunning();
}

// qtkeychain runs its jobs one at a time in the order they were started, so these answer in order.
void SecretServiceKeychain::startRead(const QString &service, const QString &account, ReadDone done)
{
    if (noSessionBus())
        return done({Status::failed, {}});
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(account);
    prepare(job);
    QObject::connect(job, &QKeychain::Job::finished, job, [done = std::move(done)](QKeychain::Job *finished) {
        auto *read = static_cast<QKeychain::ReadPasswordJob *>(finished);
        done(checkedNotFound(readItem(true, read->error(), read->binaryData())));
    });
    job->start();
}

void SecretServiceKeychain::startWrite(const QString &service, const QString &account, const QByteArray &data, Done done)
{
    if (noSessionBus())
        return done(Status::failed);
    auto *job = new QKeychain::WritePasswordJob(service);
    job->setKey(account);
    job->setBinaryData(data);
    prepare(job);
    QObject::connect(job, &QKeychain::Job::finished, job, [done = std::move(done)](QKeychain::Job *finished) {
        done(finished->error() == QKeychain::NoError ? Status::ok : Status::failed);
    });
    job->start();
}

void SecretServiceKeychain::startRemove(const QString &service, const QString &account, Done done)
{
    if (noSessionBus() || !readyToDelete(m_waitMs))
        return done(Status::failed);
    auto *job = new QKeychain::DeletePasswordJob(service);
    job->setKey(account);
    prepare(job);
    QObject::connect(job, &QKeychain::Job::finished, job, [done = std::move(done)](QKeychain::Job *finished) {
        done(removeStatus(true, finished->error()));
    });
    job->start();
}

extern "C" Q_DECL_EXPORT KeychainBackend *orvanta_keychain_backend_v1(int waitMs)
{
    return new SecretServiceKeychain(waitMs);
}

#include "SecretServiceKeychain.moc"
