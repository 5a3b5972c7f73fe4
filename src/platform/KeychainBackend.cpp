#include "platform/KeychainBackend.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <qt6keychain/keychain.h>

KeychainBackend::~KeychainBackend() = default;

namespace {

struct JobResult {
    bool finished = false;
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data;
};

// Runs a job and waits for it in a local event loop that leaves user input queued, so a click
// cannot start other work in the middle of a keychain call.
JobResult runJob(QKeychain::Job *job, int waitMs)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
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
    if (!result.finished)
        return {Status::failed, {}};
    if (result.error == QKeychain::NoError)
        return {Status::ok, result.data};
    if (result.error == QKeychain::EntryNotFound)
        return {Status::notFound, {}};
    return {Status::failed, {}};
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
    if (!result.finished)
        return Status::failed;
    if (result.error == QKeychain::NoError)
        return Status::ok;
    if (result.error == QKeychain::EntryNotFound)
        return Status::notFound;
    return Status::failed;
}

KeychainBackend::Item InMemoryKeychainBackend::read(const QString &service, const QString &account)
{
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
    ++m_writes;
    if (m_failAll || m_failWrites)
        return Status::failed;
    m_items.insert({service, account}, data);
    return Status::ok;
}

KeychainBackend::Status InMemoryKeychainBackend::remove(const QString &service, const QString &account)
{
    ++m_removes;
    if (m_failAll)
        return Status::failed;
    return m_items.remove({service, account}) > 0 ? Status::ok : Status::notFound;
}
