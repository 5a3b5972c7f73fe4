#include "terminal/Utf8Tail.h"

Utf8Lead utf8LeadOf(unsigned char byte)
{
    if (byte >= 0xC2 && byte <= 0xDF)
        return {2, 0x80, 0xBF};
    if (byte == 0xE0)
        return {3, 0xA0, 0xBF};
    if ((byte >= 0xE1 && byte <= 0xEC) || byte == 0xEE || byte == 0xEF)
        return {3, 0x80, 0xBF};
    if (byte == 0xED)
        return {3, 0x80, 0x9F};
    if (byte == 0xF0)
        return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3)
        return {4, 0x80, 0xBF};
    if (byte == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

qsizetype incompleteUtf8Tail(const QByteArray &bytes)
{
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype size = bytes.size();
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const unsigned char byte = data[size - back];
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte: its lead is further back
        const Utf8Lead lead = utf8LeadOf(byte);
        if (lead.length <= back)
            return 0; // ASCII, a byte no sequence starts with, or a sequence already complete
        // Every byte after the lead must fit where it stands, or no later byte mends it.
        for (qsizetype k = 1; k < back; ++k) {
            const unsigned char next = data[size - back + k];
            const unsigned char low = k == 1 ? lead.low : 0x80;
            const unsigned char high = k == 1 ? lead.high : 0xBF;
            if (next < low || next > high)
                return 0;
        }
        return back;
    }
    return 0;
}
