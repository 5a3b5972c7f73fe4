#include "shell/StreamLineFramer.h"

QList<QByteArray> StreamLineFramer::feed(const QByteArray &bytes)
{
    QList<QByteArray> lines;
    for (const char c : bytes) {
        if (m_afterCarriageReturn) {
            m_afterCarriageReturn = false;
            if (c == '\n')
                continue; // the second half of a CR LF pair
        }
        if (c == '\n' || c == '\r') {
            lines.append(m_pending);
            m_pending.clear();
            m_afterCarriageReturn = c == '\r';
        } else {
            m_pending.append(c);
        }
    }
    return lines;
}

QList<QByteArray> StreamLineFramer::finish()
{
    QList<QByteArray> lines;
    if (!m_pending.isEmpty())
        lines.append(m_pending);
    m_pending.clear();
    m_afterCarriageReturn = false;
    return lines;
}
