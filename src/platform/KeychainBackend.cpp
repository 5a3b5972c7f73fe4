#include "platform/KeychainBackend.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QLibrary>
#include <QObject>
#include <QTimer>

#include <condition_variable>
#include <mutex>


namespace {

/// Stands in for a module that is missing or cannot be loaded: no secret store at all, as on a
/// desktop without a Secret Service.
class NoKeychain : public KeychainBackend {
public:
    Item read(const QString &, const QString &) override { return {Status::failed, {}}; }
    Status write(const QString &, const QString &, const QByteArray &) override { return Status::failed; }
    Status remove(const QString &, const QString &) override { return Status::failed; }
    bool isAvailable() override { return false; }
};

/// Where the module is looked for, in order: beside the executable (a build tree's application),
/// the installed layout's library folder, and, for a program that runs from inside the build tree
/// (tests and benchmarks), the build tree's module. An installed program never loads code from
/// the folder it was built in.
QString findModule()
{
    const QString name = QString::fromLatin1(QtKeychainBackend::moduleFileName);
    const QDir programs(QCoreApplication::applicationDirPath());
    QStringList places{programs.filePath(name), programs.filePath(QStringLiteral(ORVANTA_KEYCHAIN_INSTALLED))};
    const QString built = QStringLiteral(ORVANTA_KEYCHAIN_BUILT);
    const QString buildTree = QFileInfo(built).absolutePath() + QLatin1Char('/');
    if ((programs.absolutePath() + QLatin1Char('/')).startsWith(buildTree))
        places.append(built);
    for (const QString &place : places) {
        if (QFileInfo(place).isFile())
            return QDir::cleanPath(place);
    }
    return places.constFirst();
}

} // namespace

/// What the worker thread hands to the GUI thread.
struct QtKeychainBackend::Loading {
    std::mutex mutex;
    std::condition_variable loaded;
    bool done = false;
    Factory factory = nullptr;
    QString error;

    void load(const QString &path)
    {
        // The library is never unloaded: the store it makes lives until the program ends.
        QLibrary library(path);
        Factory found = nullptr;
        QString failure;
        if (library.load()) {
            found = reinterpret_cast<Factory>(library.resolve(moduleFactory));
            if (!found)
                failure = QStringLiteral("%1 has no %2").arg(path, QLatin1String(moduleFactory));
        } else {
            failure = library.errorString();
        }
        const std::lock_guard lock(mutex);
        factory = found;
        error = failure;
        done = true;
        loaded.notify_all();
    }
};

QtKeychainBackend::QtKeychainBackend(int waitMs, QString modulePath)
    : m_waitMs(waitMs)
    , m_modulePath(std::move(modulePath))
    , m_loading(std::make_shared<Loading>())
    , m_receiver(std::make_unique<QObject>())
{}

QtKeychainBackend::~QtKeychainBackend()
{
    if (m_worker.joinable())
        m_worker.join();
    // Its queued word about the load goes with it.
    m_receiver.reset();
}

void QtKeychainBackend::startLoading()
{
    if (isLoadStarted())
        return;
    if (m_modulePath.isEmpty())
        m_modulePath = findModule();
    if (!QCoreApplication::instance()) {
        system();
        return;
    }
    std::shared_ptr<Loading> loading = m_loading;
    QObject *receiver = m_receiver.get();
    m_worker = std::thread([this, loading, receiver, path = m_modulePath] {
        loading->load(path);
        // The destructor joins this thread before the receiver goes, so it is still there.
        QMetaObject::invokeMethod(receiver, [this] { finishLoading(); }, Qt::QueuedConnection);
    });
}

void QtKeychainBackend::finishLoading()
{
    if (m_system)
        return;
    Factory factory = nullptr;
    QString error;
    {
        std::unique_lock lock(m_loading->mutex);
        m_loading->loaded.wait(lock, [&] { return m_loading->done; });
        factory = m_loading->factory;
        error = m_loading->error;
    }
    if (factory) {
        m_system.reset(factory(m_waitMs));
    } else {
        qWarning("The keychain module could not be loaded (%s): no secret store can be used.", qPrintable(error));
        m_system = std::make_unique<NoKeychain>();
    }
    startPending();
}

KeychainBackend &QtKeychainBackend::system()
{
    if (!m_system) {
        if (!m_worker.joinable()) {
            if (m_modulePath.isEmpty())
                m_modulePath = findModule();
            m_loading->load(m_modulePath);
        }
        finishLoading();
    }
    return *m_system;
}

void QtKeychainBackend::startPending()
{
    // A call may add more (an answer given at once starts the next call): they queue behind. An
    // answer may also let the last owner go (the waiting write held it): the queue is finished first.
    const std::shared_ptr<QtKeychainBackend> keep = weak_from_this().lock();
    while (!m_pending.empty()) {
        Call call = std::move(m_pending.front());
        m_pending.pop_front();
        call(*m_system);
    }
}

void QtKeychainBackend::enqueue(Call call, bool needsLoad)
{
    if (m_system && m_pending.empty())
        return call(*m_system);
    m_pending.push_back(std::move(call));
    if (m_system)
        return;   // being started by startPending() further up
    if (needsLoad || !m_deferWrites)
        startLoading();
}

void QtKeychainBackend::deferWrites(bool defer)
{
    m_deferWrites = defer;
    if (!defer && !m_pending.empty())
        startLoading();
}

KeychainBackend::Item QtKeychainBackend::read(const QString &service, const QString &account)
{
    return system().read(service, account);
}

KeychainBackend::Status QtKeychainBackend::write(const QString &service, const QString &account,
                                                 const QByteArray &data)
{
    return system().write(service, account, data);
}

KeychainBackend::Status QtKeychainBackend::remove(const QString &service, const QString &account)
{
    return system().remove(service, account);
}

bool QtKeychainBackend::isAvailable()
{
    return system().isAvailable();
}

QString QtKeychainBackend::unavailableReason()
{
    return system().unavailableReason();
}

void QtKeychainBackend::startRead(const QString &service, const QString &account, ReadDone done)
{
    enqueue([service, account, done = std::move(done)](KeychainBackend &store) mutable {
        store.startRead(service, account, std::move(done));
    }, true);
}

void QtKeychainBackend::startWrite(const QString &service, const QString &account, const QByteArray &data, Done done)
{
    enqueue([service, account, data, done = std::move(done)](KeychainBackend &store) mutable {
        store.startWrite(service, account, data, std::move(done));
    }, false);
}

void QtKeychainBackend::startRemove(const QString &service, const QString &account, Done done)
{
    enqueue([service, account, done = std::move(done)](KeychainBackend &store) mutable {
        store.startRemove(service, account, std::move(done));
    }, false);
}

namespace {

// What a waiting call does while the store does not answer: it keeps the event loop running.
void waitUnanswered(int waitMs)
{
    QEventLoop loop;
    QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

} // namespace

KeychainBackend::Item InMemoryKeychainBackend::read(const QString &service, const QString &account)
{
    if (m_held) {
        waitUnanswered(m_heldWaitMs);
        return {Status::failed, {}};
    }
    if (m_failAll)
        return {Status::failed, {}};
    const auto found = m_items.constFind({service, account});
    if (found == m_items.cend())
        return {Status::notFound, {}};
    return {Status::ok, *found};
}

KeychainBackend::Status InMemoryKeychainBackend::write(const QString &service, const QString &account,
                                                       const QByteArray &data)
{
    if (m_held) {
        waitUnanswered(m_heldWaitMs);
        return Status::failed;
    }
    ++m_writes;
    if (m_failAll || m_failWrites)
        return Status::failed;
    m_items.insert({service, account}, data);
    return Status::ok;
}

KeychainBackend::Status InMemoryKeychainBackend::remove(const QString &service, const QString &account)
{
    if (m_held) {
        waitUnanswered(m_heldWaitMs);
        return Status::failed;
    }
    ++m_removes;
    if (m_failAll)
        return Status::failed;
    return m_items.remove({service, account}) > 0 ? Status::ok : Status::notFound;
}

void InMemoryKeychainBackend::startRead(const QString &service, const QString &account, ReadDone done)
{
    if (!m_held && m_waiting.empty())
        return done(read(service, account));
    m_waiting.push_back([this, service, account, done = std::move(done)] { done(read(service, account)); });
}

void InMemoryKeychainBackend::startWrite(const QString &service, const QString &account, const QByteArray &data,
                                         Done done)
{
    if (!m_held && m_waiting.empty())
        return done(write(service, account, data));
    m_waiting.push_back(
        [this, service, account, data, done = std::move(done)] { done(write(service, account, data)); });
}

void InMemoryKeychainBackend::startRemove(const QString &service, const QString &account, Done done)
{
    if (!m_held && m_waiting.empty())
        return done(remove(service, account));
    m_waiting.push_back([this, service, account, done = std::move(done)] { done(remove(service, account)); });
}

void InMemoryKeychainBackend::answerHeld()
{
    m_held = false;
    while (!m_waiting.empty()) {
        const std::function<void()> next = std::move(m_waiting.front());
        m_waiting.pop_front();
        next();
    }
}

