#pragma once

#include <QByteArray>
#include <QList>

/// Splits an event-stream body into lines as its bytes arrive, whatever the read boundaries:
/// a line ends at a line feed, a carriage return, or a carriage return and line feed together
/// (also when the pair is split across two reads).
class StreamLineFramer {
public:
    /// The lines completed by these bytes, without their line ends.
    QList<QByteArray> feed(const QByteArray &bytes);
    /// The last line when the body ended without a line end (nothing when it did end with one).
    QList<QByteArray> finish();

private:
    QByteArray m_pending;
    bool m_afterCarriageReturn = false;
};
