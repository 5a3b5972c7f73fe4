/*
 * Sends each call to one process-wide store that a test can swap, naming every item with the fixed
 * service and passing text as UTF-8. The waiting calls answer straight from the store. The Async
 * forms wrap the store's start call in a small awaitable, so the coroutine goes on whenever the
 * callback fires. Set and remove copy the store's failure text the moment they get their answer,
 * because a later failure replaces it.
 */
#include "platform/KeychainHelper.h"

#include "platform/KeychainBackend.h"

#include <QStringDecoder>

#include <coroutine>

namespace KeychainHelper {

namespace {

// Made on first use as the system store with its defaults (a 5000 ms bound, the module found by
// search); setBackend overwrites this same slot.
std::shared_ptr<KeychainBackend> &current()
{
    static std::shared_ptr<KeychainBackend> instance = std::make_shared<QtKeychainBackend>();
    return instance;
}

QString serviceName()
{
    return QString::fromLatin1(service);
}

// Shared by set, remove and their async forms; get and getAsync never touch it.
QString &failure()
{
    static QString text;
    return text;
}

/// Keeps why a write or delete failed (the store says it when it answers), or forgets it.
bool noted(bool succeeded, const KeychainBackend &store)
{
    failure() = succeeded ? QString() : store.lastFailure();
    return succeeded;
}

// Deleting an account that has no item counts as done: both ok and notFound leave no item behind.
bool removed(KeychainBackend::Status status)
{
    return status == KeychainBackend::Status::ok || status == KeychainBackend::Status::notFound;
}

std::optional<QString> decodeItem(const KeychainBackend::Item &item)
{
    if (item.status != KeychainBackend::Status::ok)
        return std::nullopt;
    // A leading byte-order mark is part of the stored text, not a marker to drop.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(item.data);
    // Bytes that are not valid UTF-8, such as a lone 0xFF, make the item read as absent rather
    // than as text with replacement characters.
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

/// Awaits one backend call that answers through a callback, at once or later.
template<typename Result>
class Answer {
public:
    using Start = std::function<void(std::function<void(Result)>)>;
    explicit Answer(Start start)
        : m_start(std::move(start))
    {}

    bool await_ready() const noexcept { return false; }
    // If the answer comes during m_start, suspended is still false, so the callback does not
    // resume and returning false lets the coroutine run on. If it comes later, suspended is
    // already true and the callback resumes the coroutine. The callback holds State itself.
    bool await_suspend(std::coroutine_handle<> waiting)
    {
        auto state = m_state;
        state->waiting = waiting;
        m_start([state](Result result) {
            state->result = std::move(result);
            state->answered = true;
            if (state->suspended)
                state->waiting.resume();
        });
        // An answer given during the call continues the coroutine without suspending it.
        state->suspended = !state->answered;
        return state->suspended;
    }
    Result await_resume() { return std::move(m_state->result); }

private:
    struct State {
        std::coroutine_handle<> waiting;
        Result result{};
        bool answered = false;
        bool suspended = false;
    };
    Start m_start;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace

std::optional<QString> get(const QString &account)
{
    return decodeItem(current()->read(serviceName(), account));
}

bool set(const QString &value, const QString &account)
{
    // The local copy keeps this store alive through the call and while its failure is read, even
    // if setBackend replaces it meanwhile.
    const std::shared_ptr<KeychainBackend> store = current();
    return noted(store->write(serviceName(), account, value.toUtf8()) == KeychainBackend::Status::ok, *store);
}

bool remove(const QString &account)
{
    const std::shared_ptr<KeychainBackend> store = current();
    return noted(removed(store->remove(serviceName(), account)), *store);
}

bool isAvailable()
{
    return current()->isAvailable();
}

QString unavailableReason()
{
    return current()->unavailableReason();
}

QString lastFailure()
{
    return failure();
}

// Parameters are taken by value so the coroutine frame owns them across the suspension. The store
// copy keeps the same store alive until it answers, and the failure is read from that store.
QCoro::Task<std::optional<QString>> getAsync(QString account)
{
    const std::shared_ptr<KeychainBackend> store = current();
    const KeychainBackend::Item item = co_await Answer<KeychainBackend::Item>(
        [&](std::function<void(KeychainBackend::Item)> done) { store->startRead(serviceName(), account, std::move(done)); });
    co_return decodeItem(item);
}

QCoro::Task<bool> setAsync(QString value, QString account)
{
    const std::shared_ptr<KeychainBackend> store = current();
    const QByteArray data = value.toUtf8();
    const KeychainBackend::Status status = co_await Answer<KeychainBackend::Status>(
        [&](std::function<void(KeychainBackend::Status)> done) {
            store->startWrite(serviceName(), account, data, std::move(done));
        });
    co_return noted(status == KeychainBackend::Status::ok, *store);
}

QCoro::Task<bool> removeAsync(QString account)
{
    const std::shared_ptr<KeychainBackend> store = current();
    const KeychainBackend::Status status = co_await Answer<KeychainBackend::Status>(
        [&](std::function<void(KeychainBackend::Status)> done) { store->startRemove(serviceName(), account, std::move(done)); });
    co_return noted(removed(status), *store);
}

void deferWrites(bool defer)
{
    current()->deferWrites(defer);
}

std::shared_ptr<KeychainBackend> backend()
{
    return current();
}

void setBackend(std::shared_ptr<KeychainBackend> backend)
{
    current() = std::move(backend);
}

} // namespace KeychainHelper
