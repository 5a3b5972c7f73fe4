// How the pipeline writes what it sends: text repaired to valid UTF-8, the capture timestamps, and
// the two upload bodies (JSON events, and the framed form the spool also uses).

#include "terminal/TerminalPipeline.h"

#include "terminal/CaptureSpool.h"
#include "terminal/Utf8Tail.h"

#include <QDateTime>
#include <QStringDecoder>

#include <array>
#include <cstring>

QByteArray TerminalPipeline::repairUtf8(const QByteArray &bytes)
{
    if (bytes.isValidUtf8())
        return bytes;
    // One U+FFFD per maximal ill-formed subpart, as the Unicode standard recommends (Qt's own
    // decoder writes one per byte).
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    QByteArray text;
    text.reserve(bytes.size() + 16);
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        const unsigned char byte = data[i];
        if (byte < 0x80) {
            text.append(char(byte));
            ++i;
            continue;
        }
        const Utf8Lead lead = utf8LeadOf(byte);
        if (lead.length == 0) {
            text.append(replacement);
            ++i;
            continue;
        }
        qsizetype j = i + 1;
        bool complete = true;
        for (int k = 1; k < lead.length; ++k, ++j) {
            const unsigned char low = k == 1 ? lead.low : 0x80;
            const unsigned char high = k == 1 ? lead.high : 0xBF;
            if (j >= size || data[j] < low || data[j] > high) {
                complete = false;
                break;
            }
        }
        // The lead and the continuation bytes that fit it make one ill-formed sequence.
        if (complete)
            text.append(bytes.constData() + i, j - i);
        else
            text.append(replacement);
        i = j;
    }
    return text;
}

QString TerminalPipeline::decodeRepairingUtf8(const QByteArray &bytes)
{
    // A byte order mark the child wrote at the start is text too: QString::fromUtf8 would drop it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(repairUtf8(bytes));
}

QString TerminalPipeline::timestampNow()
{
    // Written once per second: under load the captures come by the thousand.
    thread_local qint64 second = -1;
    thread_local QString text;
    // The seconds alone (no date or time zone worked out) tell whether it has changed.
    const qint64 current = QDateTime::currentSecsSinceEpoch();
    if (current != second) {
        second = current;
        text = QDateTime::fromSecsSinceEpoch(current, Qt::UTC).toString(Qt::ISODate);
    }
    return text;
}

namespace {

// How the codec writes each byte of a string's UTF-8 inside the quotes: 0 as it is, otherwise the
// letter after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> kEscapes = [] {
    std::array<char, 256> escapes{};
    for (int c = 0; c < 0x20; ++c)
        escapes[c] = 'u';
    escapes['\b'] = 'b';
    escapes['\t'] = 't';
    escapes['\n'] = 'n';
    escapes['\f'] = 'f';
    escapes['\r'] = 'r';
    escapes['"'] = '"';
    escapes['\\'] = '\\';
    return escapes;
}();

// Writes JSON text, or only counts it while `out` is null: the body is measured first and then
// written into a buffer of exactly its size, with no copy and no growth along the way.
struct JsonSink {
    char *out = nullptr;
    qsizetype size = 0;

    void put(QByteArrayView text)
    {
        if (out)
            std::memcpy(out + size, text.data(), size_t(text.size()));
        size += text.size();
    }

    // `text` is well-formed UTF-8.
    void putString(QByteArrayView text)
    {
        static constexpr char hex[] = "0123456789abcdef";
        put("\"");
        const char *p = text.data();
        const char *const end = p + text.size();
        while (p < end) {
            const char *run = p;
            while (p < end && !kEscapes[static_cast<unsigned char>(*p)])
                ++p;
            put(QByteArrayView(run, p - run));
            if (p == end)
                break;
            const auto byte = static_cast<unsigned char>(*p++);
            const char escape = kEscapes[byte];
            if (escape == 'u') {
                const char sequence[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
                put(QByteArrayView(sequence, 6));
            } else {
                const char sequence[] = {'\\', escape};
                put(QByteArrayView(sequence, 2));
            }
        }
        put("\"");
    }
};

} // namespace

QByteArray TerminalPipeline::eventsBody(const QList<OutgoingChunk> &chunks)
{
    // The codec writes an object as {"key":value} with its keys in order and an array as [a,b],
    // with nothing between.
    struct Texts {
        QByteArray data;
        QByteArray seq;
        QByteArray stream;
        QByteArray ts;
    };
    QList<Texts> texts;
    texts.reserve(chunks.size());
    for (const OutgoingChunk &chunk : chunks)
        texts.append({repairUtf8(chunk.bytes), QByteArray::number(chunk.seq), chunk.stream.toUtf8(), chunk.ts.toUtf8()});
    const auto write = [&texts](JsonSink &sink) {
        sink.put("{\"chunks\":[");
        for (qsizetype i = 0; i < texts.size(); ++i) {
            const Texts &chunk = texts.at(i);
            sink.put(i == 0 ? "{\"data\":" : ",{\"data\":");
            sink.putString(chunk.data);
            sink.put(",\"seq\":");
            sink.put(chunk.seq);
            sink.put(",\"stream\":");
            sink.putString(chunk.stream);
            sink.put(",\"ts\":");
            sink.putString(chunk.ts);
            sink.put("}");
        }
        sink.put("]}");
    };
    JsonSink measure;
    write(measure);
    QByteArray body(measure.size, Qt::Uninitialized);
    JsonSink sink{body.data()};
    write(sink);
    Q_ASSERT(sink.size == body.size());
    return body;
}

QByteArray TerminalPipeline::framedBody(const QList<OutgoingChunk> &chunks)
{
    QList<QByteArray> headers;
    headers.reserve(chunks.size());
    qsizetype size = 0;
    for (const OutgoingChunk &chunk : chunks) {
        headers.append(CaptureSpool::frameHeader(chunk.seq, chunk.stream, chunk.ts, chunk.bytes.size()));
        size += headers.back().size() + chunk.bytes.size();
    }
    QByteArray body(size, Qt::Uninitialized);
    char *out = body.data();
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        std::memcpy(out, headers.at(i).constData(), size_t(headers.at(i).size()));
        out += headers.at(i).size();
        std::memcpy(out, chunks.at(i).bytes.constData(), size_t(chunks.at(i).bytes.size()));
        out += chunks.at(i).bytes.size();
    }
    return body;
}
