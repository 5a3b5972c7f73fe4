#pragma once

#include <QByteArray>
#include <QList>

/// Splits an event-stream body into lines as its bytes arrive, whatever the read boundaries:
/// a line ends at a line feed, a carriage return, or a carriage return and line feed together
/// (also when the pair is split across two reads).
///
/// A line may grow to `maxLineBytes` and no further: a peer that never ends its line would
/// otherwise grow the buffer without limit. Once passed, the framer yields nothing more and
/// `overflowed()` holds until `reset`.
class StreamLineFramer {
public:
    static constexpr qsizetype kDefaultMaxLineBytes = 16 * 1024 * 1024;

    explicit StreamLineFramer(qsizetype maxLineBytes = kDefaultMaxLineBytes)
        : m_maxLineBytes(maxLineBytes)
    {}

    /// The lines completed by these bytes, without their line ends.
    QList<QByteArray> feed(const QByteArray &bytes);
    /// The last line when the body ended without a line end (nothing when it did end with one).
    QList<QByteArray> finish();
    /// A line passed the cap; the stream it came from cannot be read any further.
    bool overflowed() const { return m_overflowed; }
    /// Forgets everything, for a new stream.
    void reset();

    qsizetype maxLineBytes() const { return m_maxLineBytes; }

private:
    void grow(qsizetype more);

    qsizetype m_maxLineBytes;
    QByteArray m_pending;
    bool m_afterCarriageReturn = false;
    bool m_overflowed = false;
};
