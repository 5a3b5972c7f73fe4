#pragma once

// The demo queue: starts from two seeded interrupts, grows now and then on a 6 s timer (never
// beyond four), lets the usage figures drift, and accepts verdicts after a short pause by removing
// the answered interrupt. No network.

#include "shell/TeskClient.h"

#include <QDateTime>
#include <QTimer>

#include <chrono>
#include <functional>

class MockClient : public TeskClient {
    Q_OBJECT
public:
    /// Where the demo gets its time and its chance from, and how fast it moves.
    struct Environment {
        std::function<QDateTime()> now;                       // default: the system clock (UTC)
        std::function<qint64(qint64 low, qint64 high)> random; // uniform, both ends included
        std::chrono::milliseconds tickInterval{6'000};
        std::chrono::milliseconds verdictPause{350};
    };

    explicit MockClient(QObject *parent = nullptr);
    explicit MockClient(Environment environment, QObject *parent = nullptr);

    void connect(SnapshotHandler onSnapshot, ConnectionHandler onConnectionChange) override;
    void disconnect() override;
    QCoro::Task<void> submitVerdict(QString interruptId, Verdict verdict) override;

    const Snapshot &snapshot() const { return m_snapshot; }
    qint64 runCounter() const { return m_runCounter; }
    bool isTicking() const { return m_timer.isActive(); }

    /// The seeded first interrupt's detail: the action's arguments as indented JSON text.
    static QString seededDetail();

private:
    void tick();
    Interrupt randomInterrupt();
    static QString newId();

    Environment m_env;
    QTimer m_timer;
    Snapshot m_snapshot;
    SnapshotHandler m_onSnapshot;
    qint64 m_runCounter = 0;
};
