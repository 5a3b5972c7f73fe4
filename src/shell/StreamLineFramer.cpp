#include "shell/StreamLineFramer.h"

#include <cstring>

namespace {

/// The first CR or LF in [from, end), or end.
const char *lineEnd(const char *from, const char *end)
{
    const char *lf = static_cast<const char *>(std::memchr(from, '\n', size_t(end - from)));
    const char *limit = lf ? lf : end;
    const char *cr = static_cast<const char *>(std::memchr(from, '\r', size_t(limit - from)));
    return cr ? cr : limit;
}

} // namespace

QList<QByteArray> StreamLineFramer::feed(const QByteArray &bytes)
{
    QList<QByteArray> lines;
    if (m_overflowed)
        return lines;
    const char *at = bytes.constData();
    const char *const end = at + bytes.size();
    while (at < end) {
        if (m_afterCarriageReturn) {
            m_afterCarriageReturn = false;
            if (*at == '\n') {
                ++at; // the second half of a CR LF pair
                continue;
            }
        }
        const char *stop = lineEnd(at, end);
        const qsizetype piece = stop - at;
        if (m_pending.size() + piece > m_maxLineBytes) {
            m_overflowed = true;
            m_pending.clear();
            m_pending.squeeze();
            return lines;
        }
        if (stop == end) {
            grow(piece);
            m_pending.append(at, piece);
            break;
        }
        if (m_pending.isEmpty()) {
            lines.append(QByteArray(at, piece));
        } else {
            grow(piece);
            m_pending.append(at, piece);
            lines.append(m_pending);
            m_pending.clear();
        }
        m_afterCarriageReturn = *stop == '\r';
        at = stop + 1;
    }
    return lines;
}

void StreamLineFramer::grow(qsizetype more)
{
    // Doubling by hand: this Qt grows a long byte array in steps so small that a line of some
    // megabytes, arriving in reads of a few hundred kilobytes, costs the GUI thread whole
    // fractions of a second.
    const qsizetype need = m_pending.size() + more;
    if (need > m_pending.capacity())
        m_pending.reserve(qMin(m_maxLineBytes, qMax(need, 2 * m_pending.capacity())));
}

QList<QByteArray> StreamLineFramer::finish()
{
    QList<QByteArray> lines;
    if (!m_pending.isEmpty() && !m_overflowed)
        lines.append(m_pending);
    m_pending.clear();
    m_afterCarriageReturn = false;
    return lines;
}

void StreamLineFramer::reset()
{
    m_pending = QByteArray();
    m_afterCarriageReturn = false;
    m_overflowed = false;
}
