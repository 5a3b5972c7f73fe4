#pragma once

// One way to await a relay call and keep what it ended with: the value, or the text of the error
// the user would be shown. Nothing escapes: a store that must react to a failure reads `error`, a
// best-effort call simply ignores the result.
//
//     auto call = client->currentUser();
//     const Attempt<RelayUser> user = co_await attempt(std::move(call));
//     if (!self) co_return;                  // the store may be gone by now
//     if (!user) { showError(user.error); co_return; }
//
// Coroutine style as in RelayClient (g++ 12 mishandles temporaries inside co_await expressions):
// the task is taken by value and awaited as a named value.

#include "relay/RelayError.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>

template <typename T>
struct Attempt {
    std::optional<T> value;
    /// Empty when `value` holds.
    QString error;
    /// The call was abandoned on purpose (its reply aborted), which usually needs no message.
    bool cancelled = false;

    explicit operator bool() const { return value.has_value(); }
    const T &operator*() const { return *value; }
    const T *operator->() const { return &*value; }
};

template <>
struct Attempt<void> {
    bool ok = false;
    QString error;
    bool cancelled = false;

    explicit operator bool() const { return ok; }
};

namespace detail {
template <typename T>
void keepFailure(Attempt<T> &result)
{
    try {
        throw;
    } catch (const TransportError &error) {
        result.error = errorDescription(error);
        result.cancelled = error.isCancelled();
    } catch (const std::exception &error) {
        result.error = errorDescription(error);
    } catch (...) {
        result.error = QStringLiteral("Unknown error");
    }
}
} // namespace detail

/// Awaits `task` and returns its value or its error text; never throws.
template <typename T>
QCoro::Task<Attempt<T>> attempt(QCoro::Task<T> task)
{
    Attempt<T> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            result.ok = true;
        } else {
            T value = co_await task;
            result.value = std::move(value);
        }
    } catch (...) {
        detail::keepFailure(result);
    }
    co_return result;
}
