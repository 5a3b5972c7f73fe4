#pragma once

// Turns SIGTERM, SIGINT and SIGHUP (a session logout, Ctrl-C in the launching terminal, a plain
// `kill`) into a normal quit of the application, so the quit hooks run and no child started by
// the application is left behind. The signal handler only writes one byte to a pipe; the event
// loop reads it and quits.

#include <QObject>

class QSocketNotifier;

class QuitSignals : public QObject {
    Q_OBJECT
public:
    /// Installs the handlers for the three signals; one instance per process.
    explicit QuitSignals(QObject *parent = nullptr);
    /// Puts the previous handlers back.
    ~QuitSignals() override;

    /// Which signal arrived last (0 before any).
    int lastSignal() const { return m_lastSignal; }

Q_SIGNALS:
    /// Emitted on the event loop for each signal, just before the application is told to quit.
    void received(int signalNumber);

private:
    void onReadable();

    QSocketNotifier *m_notifier = nullptr;
    int m_lastSignal = 0;
};
