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
    QString unavailableReason() override;
    QString lastFailure() const override { return *m_failure; }

private:
    int m_waitMs;
    // Shared with the jobs' answers, which may come after this store is gone.
    std::shared_ptr<QString> m_failure = std::make_shared<QString>();
};

} // namespace

namespace {

struct JobResult {
    bool finished = false;
    QKeychain::Error error = QKeychain::OtherError;
    QString errorText;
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

/// The service has no keyring to keep new items in: no default collection, because none was ever
/// made or because the prompt that asks the user to make one was cancelled.
bool noDefaultKeyring()
{
    if (!QDBusConnection::sessionBus().isConnected())
        return false;
    const QDBusMessage reply = call(root, serviceInterface, QStringLiteral("ReadAlias"), {QStringLiteral("default")});
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
           && qdbus_cast<QDBusObjectPath>(reply.arguments().constFirst()).path() == QLatin1String("/");
}

/// Waits for a prompt's answer (the user unlocking or dismissing it).
class PromptWatch : public QObject {
    Q_OBJECT
public:
    bool completed = false;
    bool dismissed = false;

public Q_SLOTS:
    void onCompleted(bool wasDismissed, const QDBusVariant &)
    {
        completed = true;
        dismissed = wasDismissed;
        Q_EMIT answered();
    }

Q_SIGNALS:
    void answered();
};

/// Asks the Secret Service to unlock the locked collections, with its own prompt when it needs one,
/// waiting at most `waitMs` for the user; empty when none is locked afterwards, else why one is.
QString unlock(const QList<QDBusObjectPath> &locked, int waitMs)
{
    const QDBusMessage reply = call(root, serviceInterface, QStringLiteral("Unlock"),
                                    {QVariant::fromValue(locked)});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
        return QStringLiteral("it is locked, and asking to unlock it failed (%1)")
            .arg(reply.errorMessage().isEmpty() ? QStringLiteral("no answer") : reply.errorMessage());
    const QString prompt = qdbus_cast<QDBusObjectPath>(reply.arguments().at(1)).path();
    QString why = QStringLiteral("it is locked");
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
        if (shown.type() != QDBusMessage::ReplyMessage)
            why = QStringLiteral("it is locked, and its unlock prompt could not be shown (%1)").arg(shown.errorMessage());
        else if (!watch.completed)
            why = QStringLiteral("it is locked, and its unlock prompt was not answered within %1 s").arg(waitMs / 1000);
        else if (watch.dismissed)
            why = QStringLiteral("it is locked, and its unlock prompt was dismissed");
    }
    return lockedCollections().isEmpty() ? QString() : why;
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
// locked nothing is deleted, as the item may be in it. Empty when ready, else why not.
QString notReadyToDelete(int waitMs)
{
    const QList<QDBusObjectPath> locked = secrets::lockedCollections();
    return locked.isEmpty() ? QString() : secrets::unlock(locked, waitMs);
}

const QString noBus = QStringLiteral("there is no D-Bus session bus to reach it on");
const QString lockedRead = QStringLiteral("it is locked, so the item may be hidden in it");

/// qtkeychain's own words for a failed job (quoted), or what its error code means when it gave none.
QString jobFailure(bool finished, QKeychain::Error error, const QString &text, int waitMs)
{
    if (!finished)
        return QStringLiteral("it did not answer within %1 s").arg(waitMs / 1000);
    // Its own words are quoted: they may hold object paths and names, which are shown as they are.
    if (!text.trimmed().isEmpty())
        return QStringLiteral("it answered \"%1\"").arg(text.trimmed());
    switch (error) {
    case QKeychain::NoBackendAvailable:
        return QStringLiteral("no secret service is available");
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("access was denied by the user");
    case QKeychain::AccessDenied:
        return QStringLiteral("access was denied");
    case QKeychain::CouldNotDeleteEntry:
        return QStringLiteral("the item could not be deleted");
    case QKeychain::NotImplemented:
        return QStringLiteral("the secret service cannot do this");
    default:
        return QStringLiteral("an error it did not name");
    }
}

/// Why a write failed. A write with no keyring to go to makes the service ask the user to create
/// one; when that prompt is cancelled (or cannot be shown), qtkeychain passes on only the D-Bus
/// error about the keyring's missing object path, which names neither the prompt nor what to do.
QString writeFailure(bool finished, QKeychain::Error error, const QString &text, int waitMs)
{
    if (finished && error != QKeychain::NoError && secrets::noDefaultKeyring())
        return QStringLiteral("there is no keyring to keep it in yet, and the prompt to create one was cancelled "
                              "(or could not be shown)");
    return jobFailure(finished, error, text, waitMs);
}

JobResult runJob(QKeychain::Job *job, int waitMs)
{
    prepare(job);
    JobResult result;
    QEventLoop loop;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job *finished) {
        result.finished = true;
        result.error = finished->error();
        result.errorText = finished->errorString();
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

bool failed(const KeychainBackend::Item &item)
{
    return item.status == KeychainBackend::Status::failed;
}

bool failed(KeychainBackend::Status status)
{
    return status == KeychainBackend::Status::failed;
}

/// Keeps why an answer failed (nothing for one that did not) and gives the answer on.
template<typename Answer>
Answer noted(QString &failure, Answer answer, const QString &why)
{
    failure = failed(answer) ? why : QString();
    return answer;
}

/// Why a read that failed failed: the job's error, or a locked collection that may hide the item.
QString readFailure(const KeychainBackend::Item &item, bool finished, QKeychain::Error error, const QString &text,
                    int waitMs)
{
    return finished && error == QKeychain::EntryNotFound && item.status == KeychainBackend::Status::failed
               ? lockedRead
               : jobFailure(finished, error, text, waitMs);
}

} // namespace

KeychainBackend::Item SecretServiceKeychain::read(const QString &service, const QString &account)
{
    if (noSessionBus())
        return noted(*m_failure, Item{Status::failed, {}}, noBus);
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(account);
    const JobResult result = runJob(job, m_waitMs);
    const Item item = checkedNotFound(readItem(result.finished, result.error, result.data));
    return noted(*m_failure, item, readFailure(item, result.finished, result.error, result.errorText, m_waitMs));
}

KeychainBackend::Status SecretServiceKeychain::write(const QString &service, const QString &account,
                                                 const QByteArray &data)
{
    if (noSessionBus())
        return noted(*m_failure, Status::failed, noBus);
    auto *job = new QKeychain::WritePasswordJob(service);
    job->setKey(account);
    job->setBinaryData(data);
    const JobResult result = runJob(job, m_waitMs);
    const Status status = result.finished && result.error == QKeychain::NoError ? Status::ok : Status::failed;
    return noted(*m_failure, status, writeFailure(result.finished, result.error, result.errorText, m_waitMs));
}

KeychainBackend::Status SecretServiceKeychain::remove(const QString &service, const QString &account)
{
    if (noSessionBus())
        return noted(*m_failure, Status::failed, noBus);
    if (const QString locked = notReadyToDelete(m_waitMs); !locked.isEmpty())
        return noted(*m_failure, Status::failed, locked);
    auto *job = new QKeychain::DeletePasswordJob(service);
    job->setKey(account);
    const JobResult result = runJob(job, m_waitMs);
    return noted(*m_failure, removeStatus(result.finished, result.error),
                 jobFailure(result.finished, result.error, result.errorText, m_waitMs));
}

bool SecretServiceKeychain::isAvailable()
{
    return !noSessionBus() && secrets::isRunning();
}

QString SecretServiceKeychain::unavailableReason()
{
    return noSessionBus() ? noBus : QString();
}

// qtkeychain runs its jobs one at a time in the order they were started, so these answer in order.
void SecretServiceKeychain::startRead(const QString &service, const QString &account, ReadDone done)
{
    if (noSessionBus())
        return done(noted(*m_failure, Item{Status::failed, {}}, noBus));
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(account);
    prepare(job);
    QObject::connect(job, &QKeychain::Job::finished, job,
                     [failure = m_failure, done = std::move(done)](QKeychain::Job *finished) {
                         auto *read = static_cast<QKeychain::ReadPasswordJob *>(finished);
                         const Item item = checkedNotFound(readItem(true, read->error(), read->binaryData()));
                         done(noted(*failure, item, readFailure(item, true, read->error(), read->errorString(), 0)));
                     });
    job->start();
}

void SecretServiceKeychain::startWrite(const QString &service, const QString &account, const QByteArray &data, Done done)
{
    if (noSessionBus())
        return done(noted(*m_failure, Status::failed, noBus));
    auto *job = new QKeychain::WritePasswordJob(service);
    job->setKey(account);
    job->setBinaryData(data);
    prepare(job);
    QObject::connect(job, &QKeychain::Job::finished, job,
                     [failure = m_failure, done = std::move(done)](QKeychain::Job *finished) {
                         const Status status = finished->error() == QKeychain::NoError ? Status::ok : Status::failed;
                         done(noted(*failure, status, writeFailure(true, finished->error(), finished->errorString(), 0)));
                     });
    job->start();
}

void SecretServiceKeychain::startRemove(const QString &service, const QString &account, Done done)
{
    if (noSessionBus())
        return done(noted(*m_failure, Status::failed, noBus));
    if (const QString locked = notReadyToDelete(m_waitMs); !locked.isEmpty())
        return done(noted(*m_failure, Status::failed, locked));
    auto *job = new QKeychain::DeletePasswordJob(service);
    job->setKey(account);
    prepare(job);
    QObject::connect(job, &QKeychain::Job::finished, job,
                     [failure = m_failure, done = std::move(done)](QKeychain::Job *finished) {
                         const Status status = removeStatus(true, finished->error());
                         done(noted(*failure, status, jobFailure(true, finished->error(), finished->errorString(), 0)));
                     });
    job->start();
}

extern "C" Q_DECL_EXPORT KeychainBackend *orvanta_keychain_backend_v1(int waitMs)
{
    return new SecretServiceKeychain(waitMs);
}

#include "SecretServiceKeychain.moc"
