#pragma once

// The child process of a command-line run: started with a pipe for its standard output and one for
// its standard error, fed its input once and then end of input, and reported ended only when it
// has exited and every process holding an output pipe (a descendant it left behind) has closed it.
// Both streams make the run's output.

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>

class QSocketNotifier;

class AgentProcess : public QObject {
    Q_OBJECT
public:
    explicit AgentProcess(QObject *parent = nullptr);
    /// A child still running is killed by QProcess's own destructor; callers send SIGTERM first.
    ~AgentProcess() override;

    /// Starts `program` in `workingDirectory` with `environment`. Throws std::runtime_error with
    /// the reason (a missing folder, a program that cannot be run).
    QCoro::Task<void> start(QString program, QStringList arguments, QString workingDirectory,
                            QProcessEnvironment environment);

    /// Hands `input` to the child's standard input, then closes it. Never blocks: QProcess writes
    /// as the child reads, and a child that closes its input early only makes the write fail.
    void writeAndCloseInput(const QByteArray &input);

    bool isRunning() const;
    /// SIGTERM, when the child still runs.
    void terminate();
    qint64 processId() const { return m_process.processId(); }
    /// Blocks up to `ms` for the child to exit; only for shutdown.
    bool waitForExit(int ms) { return !isRunning() || m_process.waitForFinished(ms); }

Q_SIGNALS:
    /// Text read from an output pipe, decoded as UTF-8; ill-formed bytes become U+FFFD.
    void output(const QString &text);
    /// The child's exit status, or the number of the signal that ended it. Emitted once, after
    /// the last `output`.
    void ended(int status);
    /// The child left the starting state, started or not. Awaited by `start()` in place of
    /// QProcess::stateChanged, whose private-signal argument the awaiter mishandles.
    void startSettled();

private:
    struct Channel {
        int fd = -1;
        std::unique_ptr<QSocketNotifier> notifier;
        QByteArray pendingBytes;   // the start of a UTF-8 sequence split between two reads
        bool isStandardOutput = false;
    };

    void readChannel(Channel &channel);
    void closeChannel(Channel &channel);
    void maybeEnd();

    QProcess m_process;
    Channel m_standardError;
    Channel m_standardOutput{-1, nullptr, {}, true};
    bool m_started = false;
    bool m_exited = false;
    bool m_endEmitted = false;
    int m_status = 0;
};
