#pragma once

// What every store and view is handed to reach the relay. The sign-in owns the client and makes a
// new one when the relay URL changes, so a store asks for the client at each call and never keeps
// one.

#include "relay/RelayClientFwd.h"

#include <qcoro/qcorotask.h>

#include <concepts>
#include <functional>
#include <type_traits>
#include <utility>

class ClientSource {
public:
    ClientSource() = default;
    template<class Get>
        requires(!std::same_as<std::decay_t<Get>, ClientSource> && std::is_invocable_r_v<RelayClientPtr, Get &>)
    ClientSource(Get get) : m_get(std::move(get))
    {}

    /// The client of this moment; null when signed out, or when nothing hands one out.
    RelayClientPtr operator()() const { return m_get ? m_get() : nullptr; }
    /// The client of this moment; throws RelayError "not signed in" when there is none.
    RelayClientPtr required() const;

    explicit operator bool() const { return bool(m_get); }

private:
    std::function<RelayClientPtr()> m_get;
};

/// A relay call made on the client of the moment, asked for as the task starts: "not signed in"
/// comes out of the task like any other failure of the call. `call` takes the client (a
/// RelayClientPtr) and gives the call's task.
template<class T, class Call>
QCoro::Task<T> callWithClient(ClientSource source, Call call)
{
    const RelayClientPtr client = source.required();
    QCoro::Task<T> calling = call(client);
    T value = co_await calling;
    co_return value;
}
