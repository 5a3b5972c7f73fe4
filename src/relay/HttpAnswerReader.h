#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <utility>

/// An HTTP/1.1 answer read as it arrives: the status line and the header lines (informational
/// answers skipped), then the body by its length, in chunks, or until the connection closes.
class HttpAnswerReader {
public:
    enum class State { Reading, Done, TooLarge, Malformed };

    /// The status line and header lines of an answer together, and a chunked body's trailer, at most.
    static constexpr qint64 kMaxHeadBytes = 64 * 1024;

    explicit HttpAnswerReader(qint64 maxBodyBytes)
        : m_maxBodyBytes(maxBodyBytes)
    {}

    /// Takes in what has arrived. Once Done, what follows the answer is not read; TooLarge: the
    /// body passes the bound, or its length says it will.
    State take(const QByteArray &arrived);
    /// The peer has closed the connection: Done only when the body ran until then.
    State closed();

    int status() const { return m_status; }
    QByteArray takeBody() { return std::exchange(m_body, {}); }

private:
    enum class Phase { StatusLine, Headers, Length, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose, Done };

    State advance();
    bool nextLine(QByteArray &line, bool &malformed);
    bool statusLine(const QByteArray &line);
    bool headerLine(const QByteArray &line);
    Phase bodyPhase();
    bool bodyPasses(qint64 more) const { return m_body.size() + more > m_maxBodyBytes; }
    void takeBodyBytes();
    static std::optional<qint64> number(QByteArrayView text, int base);

    const qint64 m_maxBodyBytes;
    Phase m_phase = Phase::StatusLine;
    QByteArray m_buffer;
    qsizetype m_at = 0;          // where the unread part of m_buffer begins
    qint64 m_headBytes = 0;      // of the head or trailer being read
    int m_status = 0;
    std::optional<qint64> m_contentLength;
    bool m_chunked = false;
    bool m_lengthUntilClose = false;
    qint64 m_left = 0;           // of the body or the current chunk
    QByteArray m_body;
};
