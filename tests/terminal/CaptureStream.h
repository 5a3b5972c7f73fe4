#pragma once

// The text the crash test's helper captures: numbered lines with a two-byte and a three-byte
// character each, so that reads cut characters as well as lines, and every line can be found
// again.

#include <QByteArray>

namespace capture_stream {

inline QByteArray line(qint64 n)
{
    return "line " + QByteArray::number(n).rightJustified(8, '0') + " caf\xC3\xA9 \xE4\xB8\xAD "
           + QByteArray(int(n % 61), char('a' + n % 26)) + "\r\n";
}

/// The text from its start, as long as it is asked for.
class Text {
public:
    /// The next `size` bytes.
    QByteArray take(qint64 size)
    {
        while (m_buffer.size() - m_at < size)
            m_buffer += line(++m_lines);
        QByteArray piece = m_buffer.mid(m_at, size);
        m_at += size;
        if (m_at > (1 << 20)) {
            m_buffer.remove(0, m_at);
            m_at = 0;
        }
        return piece;
    }

private:
    QByteArray m_buffer;
    qint64 m_at = 0;
    qint64 m_lines = 0;
};

/// The first `size` bytes of the text.
inline QByteArray prefix(qint64 size)
{
    return Text().take(size);
}

} // namespace capture_stream
