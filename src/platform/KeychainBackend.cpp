#include "platform/KeychainBackend.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <qt6keychain/keychain.h>

KeychainBackend::~KeychainBackend() = default;

void KeychainBackend::startRead(const QString &service, const QString &account, ReadDone done)
{
    done(read(service, account));
}

void KeychainBackend::startWrite(const QString &service, const QString &account, const QByteArray &data, Done done)
{
    done(write(service, account, data));
}

void KeychainBackend::startRemove(const QString &service, const QString &account, Done done)
{
    done(remove(service, account));
}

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

} // namespace

QtKeychainBackend::QtKeychainBackend(int waitMs)
    : m_waitMs(waitMs)
{}

KeychainBackend::Item QtKeychainBackend::read(const QString &service, const QString &account)
{
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(account);
    const JobResult result = runJob(job, m_waitMs);
    return readItem(result.finished, result.error, result.data);
}

KeychainBackend::Status QtKeychainBackend::write(const QString &service, const QString &account,
                                                 const QByteArray &data)
{
    auto *job = new QKeychain::WritePasswordJob(service);
    job->setKey(account);
    job->setBinaryData(data);
    const JobResult result = runJob(job, m_waitMs);
    return result.finished && result.error == QKeychain::NoError ? Status::ok : Status::failed;
}

KeychainBackend::Status QtKeychainBackend::remove(const QString &service, const QString &account)
{
    auto *job = new QKeychain::DeletePasswordJob(service);
    job->setKey(account);
    const JobResult result = runJob(job, m_waitMs);
    return removeStatus(result.finished, result.error);
}

// qtkeychain runs its jobs one at a time in the order they were started, so these answer in order.
void QtKeychainBackend::startRead(const QString &service, const QString &account, ReadDone done)
{
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(account);
    prepare(job);
    QObject::connect(job, &QKeychain::Job::finished, job, [done = std::move(done)](QKeychain::Job *finished) {
        auto *read = static_cast<QKeychain::ReadPasswordJob *>(finished);
        done(readItem(true, read->error(), read->binaryData()));
    });
    job->start();
}

void QtKeychainBackend::startWrite(const QString &service, const QString &account, const QByteArray &data, Done done)
{
    auto *job = new QKeychain::WritePasswordJob(service);
    job->setKey(account);
    job->setBinaryData(data);
    prepare(job);
    QObject::connect(job, &QKeychain::Job::finished, job, [done = std::move(done)](QKeychain::Job *finished) {
        done(finished->error() == QKeychain::NoError ? Status::ok : Status::failed);
    });
    job->start();
}

void QtKeychainBackend::startRemove(const QString &service, const QString &account, Done done)
{
    auto *job = new QKeychain::DeletePasswordJob(service);
    job->setKey(account);
    prepare(job);
    QObject::connect(job, &QKeychain::Job::finished, job, [done = std::move(done)](QKeychain::Job *finished) {
        done(removeStatus(true, finished->error()));
    });
    job->start();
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
