#pragma once

// Runs the event loop until a coroutine finishes, passing on its result or exception.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace testing_support {

/// How long to wait for a heavy fixture (thousands of rows, cards that take real work to make) to
/// show: under a sanitizer, with the suite running in parallel, it takes ten times what it takes
/// in a plain build alone. A wait ends as soon as its condition holds, so this costs nothing when
/// the build is fast.
inline constexpr int kHeavyFixtureWaitMs = 60'000;

template<class T>
struct AwaitState {
    QEventLoop loop;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;
};

template<class T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<AwaitState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            state->value = true;
        } else {
            state->value = co_await task;
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    state->loop.quit();
}

/// Waits (spinning the event loop) for a task; throws what it threw, or on time-out.
template<class T>
T await(QCoro::Task<T> task, int timeoutMs = 30'000)
{
    auto state = std::make_shared<AwaitState<T>>();
    drive<T>(std::move(task), state);
    if (!state->done) {
        QTimer::singleShot(timeoutMs, &state->loop, [s = state.get()] { s->loop.quit(); });
        state->loop.exec();
    }
    if (!state->done)
        throw std::runtime_error("the task did not finish in time");
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->value);
}

/// The message of what a task throws, or "" when it succeeds.
template<class T>
std::string errorOf(QCoro::Task<T> task, int timeoutMs = 30'000)
{
    try {
        await(std::move(task), timeoutMs);
    } catch (const std::exception &error) {
        return error.what();
    }
    return {};
}

} // namespace testing_support
