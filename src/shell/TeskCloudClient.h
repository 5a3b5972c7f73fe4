#pragma once

// The review queue against the relay: holds GET v1/stream open and hands on every snapshot read
// from it, reconnecting 3 s after any end or failure until disconnected, and posts verdicts to
// POST v1/interrupts/<id>/verdict. It keeps its own copy of the base URL and token. While the
// stream is open it also asks GET v1/health every few seconds: a relay that stops answering (stopped,
// hung) fails the stream within seconds, so the queue shows offline while it is.

#include "shell/TeskClient.h"

#include <QUrl>

#include <chrono>
#include <memory>

class TeskCloudClient : public TeskClient {
    Q_OBJECT
public:
    struct Timing {
        std::chrono::milliseconds reconnectDelay{3'000};
        /// Silence allowed before the answer's head and between body bytes.
        std::chrono::milliseconds idleTimeout{60'000};
        /// While the stream is open, the relay's health is asked this often...
        std::chrono::milliseconds healthInterval{2'000};
        /// ...and a relay that does not answer 200 within this is taken as gone: a stopped relay
        /// keeps the stream's connection open without a word, and the idle limit above is long.
        std::chrono::milliseconds healthTimeout{3'000};
        /// The longest line the stream may send; a longer one drops the connection (as a failed
        /// attempt) so that an endless line cannot grow the process.
        qsizetype maxLineBytes = 16 * 1024 * 1024;
    };

    /// How much of the stream's body the network layer holds before it stops reading the
    /// socket, so a peer that sends faster than the client reads cannot fill the memory.
    static constexpr qint64 kReadBufferBytes = 256 * 1024;

    TeskCloudClient(QUrl baseURL, QString token, QObject *parent = nullptr);
    TeskCloudClient(QUrl baseURL, QString token, Timing timing, QObject *parent = nullptr);
    ~TeskCloudClient() override;

    QUrl baseURL() const { return m_baseURL; }
    QString token() const { return m_token; }

    void connect(SnapshotHandler onSnapshot, ConnectionHandler onConnectionChange) override;
    /// Each line of the stream after the first is told as what changed from the line before.
    void connectUpdates(UpdateHandler onUpdate, ConnectionHandler onConnectionChange) override;
    void disconnect() override;
    QCoro::Task<void> submitVerdict(QString interruptId, Verdict verdict) override;

    /// The base URL with "v1/stream" appended as path components.
    static QUrl streamURL(const QUrl &baseURL);
    /// The base URL with "v1/interrupts/<id>/verdict" appended; the id goes in unchanged (a "/"
    /// in it stays a separator, characters a path cannot hold are percent-encoded).
    static QUrl verdictURL(const QUrl &baseURL, const QString &interruptId);

    bool isStreaming() const { return m_stream != nullptr; }
    /// The stream ended and the next attempt waits for the reconnect delay (tests wait for this).
    bool isWaitingToReconnect() const;

private:
    class Stream;

    QUrl m_baseURL;
    QString m_token;
    Timing m_timing;
    std::shared_ptr<Stream> m_stream;
};
