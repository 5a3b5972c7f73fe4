/*
 * Parses one HTTP/1.x answer from bytes that arrive in pieces. take() appends each piece to
 * m_buffer, and advance() runs a phase machine over the unread part from m_at: the status line,
 * then header lines, then a body read by Content-Length, in chunks, or until the connection
 * closes. Each phase returns Reading when it needs more bytes and resumes there on the next
 * take(), so no phase may skip past bytes it has not consumed. Head and trailer lines share a byte
 * budget in m_headBytes, and body bytes collect in m_body, checked against m_maxBodyBytes before
 * they are taken.
 */
#include "relay/HttpAnswerReader.h"

#include <algorithm>
#include <cctype>

HttpAnswerReader::State HttpAnswerReader::take(const QByteArray &arrived)
{
    m_buffer.append(arrived);
    const State state = advance();
    // Drops the consumed prefix and rebases m_at to 0, so offsets stay relative to the start of
    // the buffer. A partial line waits here for the rest of its bytes.
    m_buffer.remove(0, m_at);
    m_at = 0;
    return state;
}

HttpAnswerReader::State HttpAnswerReader::closed()
{
    // Only a body that runs until close ends with the close. A close during the head, a
    // Content-Length body or a chunked body leaves the phase as it was and reports Reading.
    if (m_phase == Phase::UntilClose)
        m_phase = Phase::Done;
    return m_phase == Phase::Done ? State::Done : State::Reading;
}

bool HttpAnswerReader::nextLine(QByteArray &line, bool &malformed)
{
    const qsizetype end = m_buffer.indexOf('\n', m_at);
    if (end < 0) {
        // With no newline yet, the partial line is still charged against the budget. For example,
        // 65000 head bytes already read plus 600 unread bytes gives 65600, which exceeds 65536 and
        // so is malformed, without waiting for a newline.
        malformed = m_headBytes + (m_buffer.size() - m_at) > kMaxHeadBytes;
        return false;
    }
    // Counts the line with its line end, so a CRLF line costs two bytes beyond its text.
    m_headBytes += end + 1 - m_at;
    if (m_headBytes > kMaxHeadBytes) {
        malformed = true;
        return false;
    }
    line = m_buffer.sliced(m_at, end - m_at);
    // CR is optional, so lines ending in a bare LF are taken as well.
    if (line.endsWith('\r'))
        line.chop(1);
    m_at = end + 1;
    return true;
}

std::optional<qint64> HttpAnswerReader::number(QByteArrayView text, int base)
{
    // At most 15 digits keeps any value below 2^63 in either base, so toLongLong cannot overflow.
    // Empty text is rejected.
    if (text.isEmpty() || text.size() > 15)
        return std::nullopt;
    // Digits alone: toLongLong would also take a sign and spaces, which neither field allows.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!(base == 16 ? std::isxdigit(byte) : std::isdigit(byte)))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, base);
    return ok ? std::optional(value) : std::nullopt;
}

bool HttpAnswerReader::statusLine(const QByteArray &line)
{
    // HTTP/1.x SP three digits, then a space and a reason phrase, or nothing.
    if (!line.startsWith("HTTP/1.") || line.size() < 12 || line[8] != ' ')
        return false;
    // For "HTTP/1.1 200 OK", index 8 is the space, 9 to 11 hold "200", and index 12 must be a
    // space unless the line ends there.
    const std::optional<qint64> code = number(QByteArrayView(line).sliced(9, 3), 10);
    if (!code || (line.size() > 12 && line[12] != ' '))
        return false;
    m_status = int(*code);
    // Resets what headers set, so an informational answer's headers do not carry into the answer
    // that follows it.
    m_contentLength.reset();
    m_chunked = false;
    m_lengthUntilClose = false;
    // A three-digit code below 100, such as "099", fails here after it has been stored.
    return m_status >= 100;
}

bool HttpAnswerReader::headerLine(const QByteArray &line)
{
    const qsizetype colon = line.indexOf(':');
    // Rejects a line with no colon and a line that starts with one (an empty name).
    if (colon <= 0)
        return false;
    const QByteArray name = line.first(colon).toLower();
    if (name.contains(' ') || name.contains('\t'))
        return false;
    const QByteArray value = line.sliced(colon + 1).trimmed();
    if (name == "content-length") {
        const std::optional<qint64> length = number(value, 10);
        // A repeated Content-Length is accepted only with the same value; "5" then "6" is
        // malformed.
        if (!length || (m_contentLength && *m_contentLength != *length))
            return false;
        m_contentLength = length;
    } else if (name == "transfer-encoding") {
        // Chunked when it is the last coding; any other coding runs until the connection closes.
        if (value.toLower().endsWith("chunked"))
            m_chunked = true;
        else
            m_lengthUntilClose = true;
    }
    // Headers other than the two above are accepted and ignored.
    return true;
}

HttpAnswerReader::Phase HttpAnswerReader::bodyPhase()
{
    // These statuses have no body, whatever their headers say.
    if (m_status == 204 || m_status == 304)
        return Phase::Done;
    // Chunked wins over any Content-Length and over another coding.
    if (m_chunked)
        return Phase::ChunkSize;
    if (m_lengthUntilClose || !m_contentLength)
        return Phase::UntilClose;
    m_left = *m_contentLength;
    // Content-Length 0 finishes the answer at once.
    return m_left == 0 ? Phase::Done : Phase::Length;
}

void HttpAnswerReader::takeBodyBytes()
{
    // Takes what is there, up to what is left: with 10 left and 4 unread, it takes 4 and leaves 6.
    const qint64 count = std::min<qint64>(m_left, m_buffer.size() - m_at);
    m_body.append(m_buffer.constData() + m_at, count);
    m_at += count;
    m_left -= count;
}

HttpAnswerReader::State HttpAnswerReader::advance()
{
    QByteArray line;
    bool malformed = false;
    // Each break goes on to the next phase with the same buffer. A return happens only when bytes
    // run out, the answer ends or something fails.
    for (;;) {
        switch (m_phase) {
        case Phase::StatusLine:
            if (!nextLine(line, malformed))
                return malformed ? State::Malformed : State::Reading;
            if (!statusLine(line))
                return State::Malformed;
            m_phase = Phase::Headers;
            break;
        case Phase::Headers:
            if (!nextLine(line, malformed))
                return malformed ? State::Malformed : State::Reading;
            if (!line.isEmpty()) {
                if (!headerLine(line))
                    return State::Malformed;
                break;
            }
            if (m_status == 101)   // nothing asked to switch protocols
                return State::Malformed;
            if (m_status < 200) {  // an informational answer: the real one follows
                m_phase = Phase::StatusLine;
                // The answer that follows gets a fresh head budget.
                m_headBytes = 0;
                break;
            }
            m_phase = bodyPhase();
            // A declared length over the bound fails before any body byte is taken.
            if (m_phase == Phase::Length && bodyPasses(m_left))
                return State::TooLarge;
            m_headBytes = 0;
            break;
        case Phase::Length:
        case Phase::ChunkData:
            takeBodyBytes();
            if (m_left > 0)
                return State::Reading;
            m_phase = m_phase == Phase::Length ? Phase::Done : Phase::ChunkEnd;
            break;
        case Phase::ChunkSize: {
            if (!nextLine(line, malformed))
                return malformed ? State::Malformed : State::Reading;
            // Each size line, and the chunk-end line after it, gets a budget of its own. The
            // trailer lines that follow a zero size share one budget.
            m_headBytes = 0;
            const qsizetype extension = line.indexOf(';');
            // Drops any extension after ';' and the spaces around the size: "1a;x=y" gives 26.
            const std::optional<qint64> size = number(line.first(extension < 0 ? line.size() : extension).trimmed(), 16);
            if (!size)
                return State::Malformed;
            if (bodyPasses(*size))
                return State::TooLarge;
            m_left = *size;
            // A zero size ends the data; trailer lines follow.
            m_phase = m_left == 0 ? Phase::Trailer : Phase::ChunkData;
            break;
        }
        case Phase::ChunkEnd:
            if (!nextLine(line, malformed))
                return malformed ? State::Malformed : State::Reading;
            // The data of each chunk must be followed by an empty line.
            if (!line.isEmpty())
                return State::Malformed;
            m_headBytes = 0;
            m_phase = Phase::ChunkSize;
            break;
        case Phase::Trailer:
            if (!nextLine(line, malformed))
                return malformed ? State::Malformed : State::Reading;
            // Trailer lines are read only against the budget and are not kept.
            if (line.isEmpty())
                m_phase = Phase::Done;
            break;
        case Phase::UntilClose:
            // Everything unread is body here, and it is checked against the bound before it is
            // added.
            if (bodyPasses(m_buffer.size() - m_at))
                return State::TooLarge;
            m_body.append(m_buffer.constData() + m_at, m_buffer.size() - m_at);
            m_at = m_buffer.size();
            return State::Reading;
        case Phase::Done:
            return State::Done;   // anything after the answer is not read
        }
    }
}
