#pragma once

// Records one drawer terminal in the relay: opens its terminal session, turns every captured block
// into a numbered, time-stamped chunk, uploads the chunks in batches about 300 ms after the first
// capture of a burst (one upload at a time), puts a failed batch back in front, and on end() sends
// what is left and closes the session.
//
// Held as std::shared_ptr: the session start and the end keep the pipeline alive until they are
// done (the drawer may drop its terminals at any time); a scheduled upload does not.

#include "relay/RelayClient.h"
#include "relay/TerminalRecords.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

class TerminalPipeline : public QObject, public std::enable_shared_from_this<TerminalPipeline> {
    Q_OBJECT
public:
    struct Options {
        std::chrono::milliseconds batchDelay{300};
        /// Captured bytes held while they cannot be sent; beyond it the oldest chunks are dropped.
        qint64 maxPendingBytes = 8 * 1024 * 1024;
        /// Upload attempts end() makes before it closes the session without the rest.
        int endUploadAttempts = 3;
        std::chrono::milliseconds endRetryPause{1000};
    };

    static std::shared_ptr<TerminalPipeline> create(RelayClientPtr client);
    static std::shared_ptr<TerminalPipeline> create(RelayClientPtr client, Options options);
    ~TerminalPipeline() override;

    /// Id of the open relay session; absent before it exists and again once end() has finished.
    const std::optional<QString> &sessionId() const { return m_sessionId; }
    /// Description of the last failed session start or upload; cleared by the next success.
    const std::optional<QString> &lastError() const { return m_lastError; }
    /// Captured bytes given up because too much was waiting to be sent (0 when nothing was).
    qint64 droppedBytes() const { return m_droppedBytes; }

    /// Opens the relay session in the background unless one exists, is being opened, or the
    /// pipeline is ending.
    void start();
    /// Queues one chunk ("input" or "output") and schedules an upload.
    void capture(const QString &stream, const QByteArray &bytes);
    /// Sends what is queued and closes the session, in the background; once per session.
    void end();

    // For tests: what waits to be sent, oldest first.
    const QList<TerminalEventChunk> &pending() const { return m_pending; }
    bool isEnding() const { return m_isEnding; }

    /// The chunk text of captured bytes: UTF-8, each ill-formed sequence replaced by U+FFFD.
    static QString decodeRepairingUtf8(const QByteArray &bytes);
    /// Now in UTC with whole seconds, e.g. 2026-01-31T09:15:02Z.
    static QString timestampNow();

Q_SIGNALS:
    /// Emitted on every assignment, also one that leaves the value as it was.
    void sessionIdChanged();
    void lastErrorChanged();
    void droppedBytesChanged();
    /// A session start or an upload request has finished (for whoever waits on one).
    void requestFinished();

private:
    TerminalPipeline(RelayClientPtr client, Options options);

    void setSessionId(std::optional<QString> id);
    void setLastError(std::optional<QString> error);
    void scheduleUpload();
    void dropOldestBeyondBound();

    static QCoro::Task<void> openSession(std::shared_ptr<TerminalPipeline> self);
    static QCoro::Task<void> runScheduledUpload(std::weak_ptr<TerminalPipeline> weak);
    static QCoro::Task<bool> upload(std::shared_ptr<TerminalPipeline> self, QString sessionId);
    static QCoro::Task<void> finish(std::shared_ptr<TerminalPipeline> self);

    RelayClientPtr m_client;
    Options m_options;
    std::optional<QString> m_sessionId;
    std::optional<QString> m_lastError;
    qint64 m_seq = 0;
    QList<TerminalEventChunk> m_pending;
    QList<qint64> m_pendingSizes;   // captured byte count of each pending chunk
    qint64 m_pendingBytes = 0;
    qint64 m_droppedBytes = 0;
    QTimer m_batchTimer;
    bool m_uploadScheduled = false; // from the first capture of a burst until its upload has ended
    quint64 m_scheduleGeneration = 0; // end() drops the scheduled upload; a late one must not clear a newer
    bool m_uploadInFlight = false;
    bool m_starting = false;
    bool m_startFailed = false;
    bool m_isEnding = false;
};

using TerminalPipelinePtr = std::shared_ptr<TerminalPipeline>;
