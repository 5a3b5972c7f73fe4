#pragma once

// What the spool tests capture: blocks with escapes, a quote, a non-ASCII letter and a newline,
// which framing must carry exactly as they are, each of its own length.

#include <QByteArray>

namespace spool_blocks {

inline constexpr int kCount = 120;

inline QByteArray block(int n)
{
    return "block " + QByteArray::number(n) + " \x1b[1m\"\\ \xC3\xA9\n" + QByteArray(1500 + n, char('a' + n % 26));
}

} // namespace spool_blocks
