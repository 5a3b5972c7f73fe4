#include "terminal/engine/TerminalCharWidth.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

struct Range {
    char32_t first, last;
    int width;
};

// Every run of code points that is not one column wide, in order (see the generator for the
// rules and the data).
constexpr Range kRanges[] = {
#include "terminal/engine/TerminalCharWidthTable.inc"
};

// Two bits a code point up to the end of the supplementary ideographic planes; past them a
// search of the runs.
constexpr char32_t kTableEnd = 0x40000;

struct Table {
    std::array<std::uint8_t, kTableEnd / 4> bits{}; // 0: one column, 1: a mark, 2: wide
    Table()
    {
        for (const Range &r : kRanges) {
            for (char32_t ch = r.first; ch <= r.last && ch < kTableEnd; ++ch)
                bits[ch / 4] |= std::uint8_t((r.width == 0 ? 1 : 2) << (ch % 4 * 2));
        }
    }
};

const Table &table()
{
    static const Table t;
    return t;
}

} // namespace

int TerminalCharWidth::wideOrMark(char32_t ch)
{
    if (ch >= kTableEnd) {
        // Past the ideographic planes only plane 14's tags and variation selectors are marks.
        const Range *r = std::upper_bound(std::begin(kRanges), std::end(kRanges), ch,
                                          [](char32_t c, const Range &range) { return c < range.first; });
        return r != std::begin(kRanges) && ch <= (r - 1)->last ? (r - 1)->width : 1;
    }
    static const Table &t = table();
    const int code = (t.bits[ch / 4] >> (ch % 4 * 2)) & 3;
    return code == 0 ? 1 : code == 1 ? 0 : 2;
}
