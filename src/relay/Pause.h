#pragma once

// `Pause pause{owner, interval}; co_await pause;` (a named awaiter: g++ 12 mishandles temporaries
// inside co_await expressions) resumes after `interval`, or at once when `owner` is destroyed
// first. The timer is the owner's child, so a coroutine pausing for an object is never left
// suspended for good (holding everything it refers to) when that object goes, even after the
// event loop has ended. After the owner went, the coroutine's QPointer to it reads null.

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>

struct Pause {
    QPointer<QObject> owner;
    std::chrono::milliseconds interval{0};
    Qt::TimerType timerType = Qt::CoarseTimer;

    bool await_ready() const noexcept { return !owner; }

    void await_suspend(std::coroutine_handle<> awaiting)
    {
        auto *timer = new QTimer(owner.data());
        timer->setSingleShot(true);
        timer->setTimerType(timerType);
        auto gone = std::make_shared<QMetaObject::Connection>();
        // The owner's end deletes the timer with it: resume there, before anything else of the
        // owner is touched by the rest of the coroutine (its QPointers already read null).
        *gone = QObject::connect(timer, &QObject::destroyed, [awaiting] { awaiting.resume(); });
        QObject::connect(timer, &QTimer::timeout, timer, [timer, gone, awaiting] {
            QObject::disconnect(*gone);
            timer->deleteLater();
            awaiting.resume();
        });
        timer->start(interval);
    }

    void await_resume() const noexcept {}
};
