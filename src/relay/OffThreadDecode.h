#pragma once

// Reading a long answer without holding the window: the bytes arrive on the GUI thread (Qt's
// network stack never blocks it), are read into records on a pool thread, and the coroutine
// resumes on the thread that awaited with the records, or with the read's error thrown there.
// A relay may send thousands of records in one answer (all under the answer cap); read on the GUI
// thread they would freeze the window for as long as the read takes.
//
// Coroutine style as in RelayClient: tasks are awaited as named values.

#include "relay/ClientSource.h"
#include "relay/RelayClient.h"

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <qcoro/qcorofuture.h>

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>

namespace wire {

/// An answer wrapped in {"data": ...}.
template<class T>
struct DataEnvelope {
    T data;
    static constexpr auto wireFields() { return std::make_tuple(field("data", &DataEnvelope::data)); }
};

/// Reads bytes as T on a pool thread.
template<class T>
QCoro::Task<T> decodeOffThread(QByteArray bytes)
{
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    auto promise = std::make_shared<QPromise<std::shared_ptr<Outcome>>>();
    QFuture<std::shared_ptr<Outcome>> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, bytes = std::move(bytes)] {
        auto outcome = std::make_shared<Outcome>();
        try {
            outcome->value = decode<T>(bytes);
        } catch (...) {
            outcome->error = std::current_exception();
        }
        promise->addResult(outcome);
        promise->finish();
    });
    const std::shared_ptr<Outcome> outcome = co_await future;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    co_return std::move(*outcome->value);
}

/// Lets go of the values on a pool thread: when that is the last hold on thousands of records,
/// they are freed there (tens of milliseconds for 20,000), not in the window's time.
template<class... T>
void releaseOffThread(T... values)
{
    QThreadPool::globalInstance()->start([held = std::make_tuple(std::move(values)...)]() mutable {
        [[maybe_unused]] const auto gone = std::move(held);
    });
}

} // namespace wire

/// A request without a body sent, its answer read as T off the GUI thread; stopping `stop` abandons
/// the transfer as RelayClient::send does.
template<class T>
QCoro::Task<T> sendOffThread(RelayClient::Request request, std::stop_token stop = {})
{
    QByteArray answer = co_await RelayClient::send(std::move(request), std::nullopt, std::move(stop));
    QCoro::Task<T> reading = wire::decodeOffThread<T>(std::move(answer));
    T value = co_await reading;
    co_return value;
}

/// GET of a path (signed in), its answer read as T off the GUI thread.
template<class T>
QCoro::Task<T> getOffThread(RelayClientPtr client, QString path, std::stop_token stop = {})
{
    RelayClient::Request request = client->request(path, "GET", true);
    QCoro::Task<T> reading = sendOffThread<T>(std::move(request), std::move(stop));
    T value = co_await reading;
    co_return value;
}

/// The same through a client source: the client is asked for as the task starts, so "not signed
/// in" comes out of the task like any other failure of the GET.
template<class T>
QCoro::Task<T> getOffThread(ClientSource source, QString path, std::stop_token stop = {})
{
    return callWithClient<T>(std::move(source), [path = std::move(path), stop = std::move(stop)](const RelayClientPtr &client) {
        return getOffThread<T>(client, path, stop);
    });
}

/// The same for an answer wrapped in {"data": ...}: gives what is inside.
template<class T>
QCoro::Task<T> getDataOffThread(RelayClientPtr client, QString path, std::stop_token stop = {})
{
    QCoro::Task<wire::DataEnvelope<T>> reading = getOffThread<wire::DataEnvelope<T>>(std::move(client), std::move(path), std::move(stop));
    wire::DataEnvelope<T> envelope = co_await reading;
    co_return std::move(envelope.data);
}
