#pragma once

#include <functional>
#include <optional>

/// The error of type E that `call` throws, or none when it throws nothing.
template <typename E>
std::optional<E> thrown(const std::function<void()> &call)
{
    try {
        call();
    } catch (const E &error) {
        return error;
    }
    return std::nullopt;
}
