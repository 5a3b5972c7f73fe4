#include "terminal/engine/TerminalScreen.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <array>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

static_assert(sizeof(TerminalScreen::Cell) == 16, "a screen of cells stays compact");

namespace {

// Interned graphemes with marks are rare; past this many distinct ones only the base is kept, so
// a stream of random marks cannot grow the table without bound.
constexpr size_t kMaxClusters = 65536;

// The scrollback's ring starts at this many words (64 KiB) and grows by a quarter at least, so
// that copying the lines over as it grows stays a small multiple of the lines' own size.
constexpr size_t kMinScrollbackWords = 16384;
// The room the ring keeps free past its newest line, so that push() seldom has to look for it.
constexpr size_t kMinFreeWords = 4096;

} // namespace

// ---- The scrollback -----------------------------------------------------------------------------

namespace {

// A packed line: a header word, then per cell its character with its width in bits 24-25, then
// per run of cells with one look the run's first column with the attributes in the top byte, the
// foreground and the background. Characters that use those bits (never a code point or an
// interned grapheme, but the state layer does not promise so) and lines too long for the column
// field are kept as whole cells instead, flagged in the header.
constexpr quint32 kWholeCells = 0x80000000u;
constexpr quint32 kWidthShift = 24;
constexpr quint32 kWidthBits = 3u << kWidthShift;
constexpr size_t kMaxPackedColumns = 1u << 24;
// A row's breaks are read only in a row whose columns they can all hold.
constexpr size_t kMaxBreakColumn = 0xffff;
constexpr size_t kShortLine = 16;
static_assert(offsetof(TerminalScreen::Cell, bg) == offsetof(TerminalScreen::Cell, fg) + sizeof(TerminalColor),
              "a cell's colours are read as one");
constexpr size_t kRunWords = 3;
constexpr size_t kCellWords = sizeof(TerminalScreen::Cell) / sizeof(quint32);
static_assert(sizeof(TerminalScreen::Cell) % sizeof(quint32) == 0,
              "whole cells are kept as words (copied, never cast)");

} // namespace

void TerminalScreen::Scrollback::setLimit(int lines)
{
    m_limit = std::max(0, lines);
    m_writeLimit = 0; // renewed by the next line, for the new limit

    while (m_count > size_t(m_limit))
        dropOldest();
    if (m_count == 0) {
        clear();
        return;
    }
    const size_t live = size_t(m_end - oldestStart());
    if (m_capacity > 2 * kMinScrollbackWords && live * 4 < m_capacity)
        relayout(live + std::max(live / 4, kMinScrollbackWords)); // give most of it back
}

void TerminalScreen::Scrollback::pushLong(const Row &row)
{
    const size_t size = row.size();
    const bool full = m_count == size_t(m_limit);
    if (m_endOffset + 1 + size * kCellWords > m_writeLimit || (!full && m_count == m_slots))
        return pushAny(row);
    if (size <= kShortLine) {
        quint32 *out = m_words + m_endOffset;
        out[0] = kWholeCells;
        copyCells(row.begin(), size, out + 1);
        commit(size, 1 + size * kCellWords, full);
        return;
    }
    const size_t words = pack(row, m_words + m_endOffset);
    commit(size, words, full);
    prefetchNext(words);
}

void TerminalScreen::Scrollback::prefetchNext(size_t words) const
{
    // The next line most likely goes right after this one and takes about as much. That memory
    // was last touched a whole scrollback ago: fetching it now lets the state layer's work on the
    // next line hide the wait that writing into it would otherwise stall on.
    const char *from = reinterpret_cast<const char *>(m_words + m_endOffset);
    const char *to = reinterpret_cast<const char *>(m_words + std::min(m_capacity, m_endOffset + words + 4));
    for (const char *p = from; p < to; p += 64)
        __builtin_prefetch(p, 1, 3);
}

void TerminalScreen::Scrollback::pushAny(const Row &row)
{
    const Cell *cells = row.begin();
    const size_t size = row.size();
    static_assert(Scrollback::kWholeCells == ::kWholeCells && Scrollback::kShortLine == ::kShortLine &&
                      Scrollback::kCellWords == ::kCellWords,
                  "push() stores short lines as packLine() would");
    if (m_limit == 0)
        return;
    if (m_count == size_t(m_limit)) {
        // Once per line of output with the scrollback full: the oldest line goes by its index alone.
        if (m_count > 1) {
            m_first = (m_first + 1) & m_mask;
            --m_count;
        } else {
            dropOldest();
        }
    }
    if (Q_UNLIKELY(m_count == m_entries.size())) {
        std::vector<Entry> entries(std::max<size_t>(64, m_entries.size() * 2));
        for (size_t i = 0; i < m_count; ++i)
            entries[i] = entry(i);
        m_entries.swap(entries);
        m_slots = m_entries.size();
        m_mask = m_slots - 1;
        m_first = 0;
    }

    // Room for the line as whole cells, which packed it never exceeds.
    const size_t room = size == 0 ? 0 : 1 + size * kCellWords;
    quint64 start = m_end;
    size_t offset = m_endOffset;
    size_t words = 0;
    if (room) {
        if (offset + room > m_capacity) {
            // No room before the end of the ring: the line starts again at its beginning.
            start += m_capacity - offset;
            offset = 0;
        }
        if (start + room - oldestStart() > m_capacity) {
            // It would overwrite the oldest lines: make room rather than lose them.
            const size_t needed = size_t(m_end - oldestStart()) + room;
            grow(needed + std::max(needed / 4, kMinScrollbackWords));
            start = m_end;
            offset = m_endOffset;
        }
        if (size <= kShortLine) {
            // Short lines stay whole (see pack()): copied here, a cell at a time, rather than through
            // a call to pack() and one to memcpy for a hundred bytes, once per line of `seq`-like output.
            quint32 *out = m_words + offset;
            out[0] = kWholeCells;
            copyCells(cells, size, out + 1);
            words = 1 + size * kCellWords;
        } else {
            words = pack(row, m_words + offset);
        }
    }
    m_entries[(m_first + m_count) & m_mask] = Entry{start, quint32(size), quint32(offset)};
    ++m_count;
    m_end = start + words;
    m_endOffset = offset + words;
    prefetchNext(words);
    // Full of lines that grow longer, the ring would keep little room past the newest line, and
    // every line would come down here to find it: a little more room keeps them on push()'s path.
    if (m_capacity - size_t(m_end - oldestStart()) < kMinFreeWords) {
        const size_t live = size_t(m_end - oldestStart());
        grow(live + std::max(live / 4, kMinScrollbackWords));
    }
    renewWriteLimit();
}

namespace {

using Cell = TerminalScreen::Cell;

// A run's three words: its first column with the attributes in the top byte, the colours.
Q_ALWAYS_INLINE void startRun(quint32 *&run, const Cell *cells, size_t at)
{
    const Cell &c = cells[at];
    run[0] = quint32(at) | (quint32(c.attrs) << 24);
    run[1] = c.fg.packed;
    run[2] = c.bg.packed;
    run += kRunWords;
}

// The runs that start where `starts` has a bit (bit n: cell base + n).
Q_ALWAYS_INLINE void startRuns(quint32 *&run, const Cell *cells, size_t base, quint64 starts)
{
    for (; starts != 0; starts &= starts - 1)
        startRun(run, cells, base + size_t(__builtin_ctzll(starts)));
}

Q_ALWAYS_INLINE size_t wholeCells(const Cell *__restrict cells, size_t size, quint32 *__restrict out)
{
    out[0] = kWholeCells;
    std::memcpy(out + 1, static_cast<const void *>(cells), size * sizeof(Cell));
    return 1 + size * kCellWords;
}

// Packs cells [i, size) one at a time after a vector loop did the first i (whose runs are written
// up to `run`), and writes the header; or keeps the line whole when a character or width does not
// fit its bits.
Q_ALWAYS_INLINE size_t finishLine(const Cell *__restrict cells, size_t size, quint32 *__restrict out, size_t i,
                                  quint32 *run, quint32 anyChar, quint32 anyWidth)
{
    quint32 *chars = out + 1;
    const quint32 *runs = chars + size;
    quint64 look = ~quint64(0);
    quint32 attrs = ~0u;
    if (i > 0) {
        std::memcpy(&look, &cells[i - 1].fg, sizeof look);
        attrs = cells[i - 1].attrs;
    }
    for (; i < size; ++i) {
        const Cell &c = cells[i];
        const quint32 ch = quint32(c.ch);
        const quint32 width = quint32(quint8(c.width));
        anyChar |= ch;
        anyWidth |= width;
        chars[i] = ch | (width << kWidthShift);
        quint64 colours;
        std::memcpy(&colours, &c.fg, sizeof colours); // fg and bg
        if (Q_UNLIKELY(colours != look || c.attrs != attrs)) {
            look = colours;
            attrs = c.attrs;
            startRun(run, cells, i);
        }
    }
    if ((anyChar & kWidthBits) == 0 && (anyWidth & ~3u) == 0) {
        const size_t count = size_t(run - runs) / kRunWords;
        out[0] = quint32(count);
        return 1 + size + count * kRunWords;
    }
    return wholeCells(cells, size, out);
}

static_assert(offsetof(Cell, ch) == 0 && offsetof(Cell, fg) == 4 && offsetof(Cell, bg) == 8 &&
                  offsetof(Cell, attrs) == 12 && offsetof(Cell, width) == 13,
              "cells are read four words at a time");

// Writes the line packed (or as whole cells, see above) and gives the words it took. Short lines
// stay whole: they take little room either way, and copying them costs less than packing.
size_t packLine(const Cell *__restrict cells, size_t size, quint32 *__restrict out)
{
    if (size <= kShortLine || size >= kMaxPackedColumns)
        return wholeCells(cells, size, out);
    quint32 *chars = out + 1;
    quint32 *run = chars + size;
    quint32 anyChar = 0;
    quint32 anyWidth = 0;
    size_t i = 0;
#ifdef __SSE2__
    // Four cells at a time: their characters and widths side by side, and their looks each
    // compared with the look of the cell before; a run starts where one differs. Where runs
    // start is gathered for 64 cells before they are written: a branch per group of four on
    // whether a run starts in it went wrong about as often as right on coloured text.
    const __m128i attrsMask = _mm_set1_epi32(0xff);
    const __m128i widthMask = _mm_set1_epi32(0xff00);
    __m128i anyChars = _mm_setzero_si128();
    __m128i anyWidths = _mm_setzero_si128();
    // The look before the first cell matches no cell: its attributes lie outside a byte.
    __m128i lastFg = _mm_setzero_si128(), lastBg = _mm_setzero_si128(), lastAttrs = _mm_set1_epi32(-1);
    quint64 starts = 0; // bit n: a run starts at cell base + n
    size_t base = 0;
    for (; i + 4 <= size; i += 4) {
        const auto *in = reinterpret_cast<const __m128i *>(cells + i);
        const __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1);
        const __m128i c = _mm_loadu_si128(in + 2), d = _mm_loadu_si128(in + 3);
        const __m128i abLow = _mm_unpacklo_epi32(a, b), abHigh = _mm_unpackhi_epi32(a, b);
        const __m128i cdLow = _mm_unpacklo_epi32(c, d), cdHigh = _mm_unpackhi_epi32(c, d);
        const __m128i ch = _mm_unpacklo_epi64(abLow, cdLow);
        const __m128i fg = _mm_unpackhi_epi64(abLow, cdLow);
        const __m128i bg = _mm_unpacklo_epi64(abHigh, cdHigh);
        const __m128i attrsAndWidth = _mm_unpackhi_epi64(abHigh, cdHigh);
        const __m128i attrs = _mm_and_si128(attrsAndWidth, attrsMask);
        const __m128i width = _mm_and_si128(attrsAndWidth, widthMask);
        anyChars = _mm_or_si128(anyChars, ch);
        anyWidths = _mm_or_si128(anyWidths, width);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(chars + i), _mm_or_si128(ch, _mm_slli_epi32(width, 16)));
        const __m128i sameFg = _mm_cmpeq_epi32(fg, _mm_or_si128(_mm_slli_si128(fg, 4), _mm_srli_si128(lastFg, 12)));
        const __m128i sameBg = _mm_cmpeq_epi32(bg, _mm_or_si128(_mm_slli_si128(bg, 4), _mm_srli_si128(lastBg, 12)));
        const __m128i sameAttrs =
            _mm_cmpeq_epi32(attrs, _mm_or_si128(_mm_slli_si128(attrs, 4), _mm_srli_si128(lastAttrs, 12)));
        const int same = _mm_movemask_ps(_mm_castsi128_ps(_mm_and_si128(_mm_and_si128(sameFg, sameBg), sameAttrs)));
        starts |= quint64(~unsigned(same) & 0xfu) << (i - base);
        if (i - base == 60) {
            startRuns(run, cells, base, starts);
            starts = 0;
            base = i + 4;
        }
        lastFg = fg;
        lastBg = bg;
        lastAttrs = attrs;
    }
    startRuns(run, cells, base, starts);
    alignas(16) quint32 lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), anyChars);
    anyChar = lanes[0] | lanes[1] | lanes[2] | lanes[3];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), anyWidths);
    anyWidth = (lanes[0] | lanes[1] | lanes[2] | lanes[3]) >> 8;
#endif
    return finishLine(cells, size, out, i, run, anyChar, anyWidth);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define TERMINAL_SCREEN_PACK_AVX2 1

// The movemask of eight cells taken in the order the loop below finds them (0, 2, 4, 6, 1, 3, 5,
// 7) put back in column order.
constexpr auto kInColumnOrder = [] {
    std::array<quint8, 256> order{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned bits = 0;
        for (unsigned p = 0; p < 8; ++p) {
            if (m & (1u << p))
                bits |= 1u << (p < 4 ? 2 * p : 2 * (p - 4) + 1);
        }
        order[m] = quint8(bits);
    }
    return order;
}();

// Eight cells at a time, where the processor has the instructions for it. The 256-bit unpacks work
// within each half, so the cells come out as 0, 2, 4, 6 | 1, 3, 5, 7: the characters are put in
// order with one permute, and each look is compared with the one before in that same order (the
// cell before 1, 3, 5, 7 is 0, 2, 4, 6; before 0, 2, 4, 6 it is 7 of the group before, 1, 3, 5).
__attribute__((target("avx2"))) size_t packLineAvx2(const Cell *__restrict cells, size_t size,
                                                     quint32 *__restrict out)
{
    if (size <= kShortLine || size >= kMaxPackedColumns)
        return wholeCells(cells, size, out);
    quint32 *chars = out + 1;
    quint32 *run = chars + size;
    const __m256i attrsMask = _mm256_set1_epi32(0xff);
    const __m256i widthMask = _mm256_set1_epi32(0xff00);
    const __m256i inOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // Element 0: cell 7, kept for the next group; then the cells before 2, 4, 6, 1, 3, 5, 7.
    const __m256i before = _mm256_setr_epi32(7, 4, 5, 6, 0, 1, 2, 3);
    __m256i anyChars = _mm256_setzero_si256();
    __m256i anyWidths = _mm256_setzero_si256();
    // The look before the first cell matches no cell: its attributes lie outside a byte.
    __m256i lastFg = _mm256_setzero_si256(), lastBg = _mm256_setzero_si256(), lastAttrs = _mm256_set1_epi32(-1);
    quint64 starts = 0;
    size_t base = 0;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const auto *in = reinterpret_cast<const __m256i *>(cells + i);
        const __m256i a = _mm256_loadu_si256(in), b = _mm256_loadu_si256(in + 1);
        const __m256i c = _mm256_loadu_si256(in + 2), d = _mm256_loadu_si256(in + 3);
        const __m256i abLow = _mm256_unpacklo_epi32(a, b), abHigh = _mm256_unpackhi_epi32(a, b);
        const __m256i cdLow = _mm256_unpacklo_epi32(c, d), cdHigh = _mm256_unpackhi_epi32(c, d);
        const __m256i ch = _mm256_unpacklo_epi64(abLow, cdLow);
        const __m256i fg = _mm256_unpackhi_epi64(abLow, cdLow);
        const __m256i bg = _mm256_unpacklo_epi64(abHigh, cdHigh);
        const __m256i attrsAndWidth = _mm256_unpackhi_epi64(abHigh, cdHigh);
        const __m256i attrs = _mm256_and_si256(attrsAndWidth, attrsMask);
        const __m256i width = _mm256_and_si256(attrsAndWidth, widthMask);
        anyChars = _mm256_or_si256(anyChars, ch);
        anyWidths = _mm256_or_si256(anyWidths, width);
        const __m256i packed = _mm256_or_si256(ch, _mm256_slli_epi32(width, 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(chars + i), _mm256_permutevar8x32_epi32(packed, inOrder));
        const __m256i fgBefore = _mm256_permutevar8x32_epi32(fg, before);
        const __m256i bgBefore = _mm256_permutevar8x32_epi32(bg, before);
        const __m256i attrsBefore = _mm256_permutevar8x32_epi32(attrs, before);
        const __m256i sameFg = _mm256_cmpeq_epi32(fg, _mm256_blend_epi32(fgBefore, lastFg, 1));
        const __m256i sameBg = _mm256_cmpeq_epi32(bg, _mm256_blend_epi32(bgBefore, lastBg, 1));
        const __m256i sameAttrs = _mm256_cmpeq_epi32(attrs, _mm256_blend_epi32(attrsBefore, lastAttrs, 1));
        const unsigned same = unsigned(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(_mm256_and_si256(sameFg, sameBg), sameAttrs))));
        starts |= quint64(kInColumnOrder[~same & 0xffu]) << (i - base);
        if (i - base == 56) {
            startRuns(run, cells, base, starts);
            starts = 0;
            base = i + 8;
        }
        lastFg = fgBefore;
        lastBg = bgBefore;
        lastAttrs = attrsBefore;
    }
    startRuns(run, cells, base, starts);
    const __m128i chars4 = _mm_or_si128(_mm256_castsi256_si128(anyChars), _mm256_extracti128_si256(anyChars, 1));
    const __m128i widths4 = _mm_or_si128(_mm256_castsi256_si128(anyWidths), _mm256_extracti128_si256(anyWidths, 1));
    alignas(16) quint32 lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), chars4);
    const quint32 anyChar = lanes[0] | lanes[1] | lanes[2] | lanes[3];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), widths4);
    const quint32 anyWidth = (lanes[0] | lanes[1] | lanes[2] | lanes[3]) >> 8;
    return finishLine(cells, size, out, i, run, anyChar, anyWidth);
}

// Eight cells' characters (with their widths) from cell i on, as packLineAvx2() writes them,
// gathering what they use of their words' bits.
__attribute__((target("avx2"), always_inline)) inline void charsGroupAvx2(const Cell *__restrict cells, size_t i,
                                                                           quint32 *__restrict chars,
                                                                           __m256i &anyChars, __m256i &anyWidths)
{
    const __m256i widthMask = _mm256_set1_epi32(0xff00);
    const __m256i inOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const auto *in = reinterpret_cast<const __m256i *>(cells + i);
    const __m256i a = _mm256_loadu_si256(in), b = _mm256_loadu_si256(in + 1);
    const __m256i c = _mm256_loadu_si256(in + 2), d = _mm256_loadu_si256(in + 3);
    const __m256i abLow = _mm256_unpacklo_epi32(a, b), abHigh = _mm256_unpackhi_epi32(a, b);
    const __m256i cdLow = _mm256_unpacklo_epi32(c, d), cdHigh = _mm256_unpackhi_epi32(c, d);
    const __m256i ch = _mm256_unpacklo_epi64(abLow, cdLow);
    const __m256i width = _mm256_and_si256(_mm256_unpackhi_epi64(abHigh, cdHigh), widthMask);
    anyChars = _mm256_or_si256(anyChars, ch);
    anyWidths = _mm256_or_si256(anyWidths, width);
    const __m256i packed = _mm256_or_si256(ch, _mm256_slli_epi32(width, 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(chars + i), _mm256_permutevar8x32_epi32(packed, inOrder));
}

// The characters (with their widths) of the cells [0, size), at least eight, as packLineAvx2()
// writes them; false when a character or a width does not fit its bits. The last group of eight
// overlaps the one before rather than leaving a few cells to a loop of their own.
__attribute__((target("avx2"))) bool charsAvx2(const Cell *__restrict cells, size_t size, quint32 *__restrict chars)
{
    __m256i anyChars = _mm256_setzero_si256();
    __m256i anyWidths = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 8 <= size; i += 8)
        charsGroupAvx2(cells, i, chars, anyChars, anyWidths);
    if (i < size)
        charsGroupAvx2(cells, size - 8, chars, anyChars, anyWidths);
    // No character uses the width's bits, no width (its word's second byte) is past 3.
    return _mm256_testz_si256(anyChars, _mm256_set1_epi32(int(kWidthBits))) &&
           _mm256_testz_si256(anyWidths, _mm256_set1_epi32(0xfc00));
}
#endif

// A row that knows where its look can change (see Row): its characters as packLine() writes them,
// and a run at its first column and at each of its breaks where the look does change, found
// without comparing the cells between them.
size_t packAtBreaks(const Cell *__restrict cells, size_t size, const quint16 *breaks, int breakCount,
                    quint32 *__restrict out, bool avx2)
{
    if (size <= kShortLine || size >= kMaxPackedColumns)
        return wholeCells(cells, size, out);
    quint32 *chars = out + 1;
    bool fits;
#ifdef TERMINAL_SCREEN_PACK_AVX2
    if (avx2) {
        static_assert(kShortLine >= 8, "a packed line has at least eight cells");
        fits = charsAvx2(cells, size, chars);
    } else
#else
    Q_UNUSED(avx2);
#endif
    {
        quint32 anyChar = 0, anyWidth = 0;
        for (size_t i = 0; i < size; ++i) {
            const quint32 ch = quint32(cells[i].ch);
            const quint32 width = quint32(quint8(cells[i].width));
            anyChar |= ch;
            anyWidth |= width;
            chars[i] = ch | (width << kWidthShift);
        }
        fits = (anyChar & kWidthBits) == 0 && (anyWidth & ~3u) == 0;
    }
    if (!fits)
        return wholeCells(cells, size, out);
    quint32 *const runs = chars + size;
    quint32 *run = runs;
    startRun(run, cells, 0);
    quint64 look;
    std::memcpy(&look, &cells[0].fg, sizeof look); // fg and bg
    quint8 attrs = cells[0].attrs;
    // Breaks never descend, so only the last ones can lie past the row's end (the pen changed
    // after its last character): dropped once here rather than tested for at every break. A break
    // noted twice, or at the first column, finds the look it starts with and so adds no run.
    int last = breakCount;
    while (last > 0 && breaks[last - 1] >= size)
        --last;
    for (int k = 0; k < last; ++k) {
        const size_t at = breaks[k];
        quint64 colours;
        std::memcpy(&colours, &cells[at].fg, sizeof colours);
        if (colours == look && cells[at].attrs == attrs)
            continue;
        look = colours;
        attrs = cells[at].attrs;
        startRun(run, cells, at);
    }
    const size_t count = size_t(run - runs) / kRunWords;
    out[0] = quint32(count);
    return 1 + size + count * kRunWords;
}

} // namespace

size_t TerminalScreen::Scrollback::pack(const Row &row, quint32 *__restrict out)
{
    // ORVANTA_TERMINAL_PORTABLE_PACK takes the loops every x86-64 processor runs, so that they are
    // tested on machines that have AVX2 too.
#ifdef TERMINAL_SCREEN_PACK_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2") && !qEnvironmentVariableIsSet("ORVANTA_TERMINAL_PORTABLE_PACK");
#else
    constexpr bool avx2 = false;
#endif
    if (row.breaksKnown() && row.size() <= kMaxBreakColumn)
        return packAtBreaks(row.begin(), row.size(), row.breaks(), row.breakCount(), out, avx2);
#ifdef TERMINAL_SCREEN_PACK_AVX2
    if (avx2)
        return packLineAvx2(row.begin(), row.size(), out);
#endif
    return packLine(row.begin(), row.size(), out);
}

size_t TerminalScreen::Scrollback::packedWords(const Entry &e) const
{
    if (e.size == 0)
        return 0;
    const quint32 header = m_words[e.offset];
    return header & kWholeCells ? 1 + e.size * kCellWords : 1 + e.size + header * kRunWords;
}

void TerminalScreen::Scrollback::unpack(const Entry &e, Cell *out) const
{
    if (e.size == 0)
        return;
    const quint32 *in = m_words + e.offset;
    const quint32 header = *in++;
    if (header & kWholeCells) {
        std::memcpy(static_cast<void *>(out), in, e.size * sizeof(Cell));
        return;
    }
    const quint32 *run = in + e.size;
    for (quint32 r = 0; r < header; ++r, run += kRunWords) {
        const size_t from = run[0] & 0xffffffu;
        const size_t to = r + 1 < header ? run[kRunWords] & 0xffffffu : e.size;
        Cell look;
        look.attrs = quint8(run[0] >> 24);
        look.fg.packed = run[1];
        look.bg.packed = run[2];
        for (size_t i = from; i < to; ++i) {
            Cell &c = out[i];
            c = look;
            c.ch = char32_t(in[i] & ~kWidthBits);
            c.width = qint8((in[i] & kWidthBits) >> kWidthShift);
        }
    }
}

TerminalScreen::Line TerminalScreen::Scrollback::at(size_t index) const
{
    const Entry &e = entry(index);
    std::unique_ptr<Cell[]> cells(new Cell[e.size]);
    unpack(e, cells.get());
    return Line(std::move(cells), e.size);
}

void TerminalScreen::Scrollback::dropOldest()
{
    m_first = (m_first + 1) & m_mask;
    if (--m_count == 0) {
        m_first = 0;
        m_end = 0;
        m_endOffset = 0;
    }
}

void TerminalScreen::Scrollback::takeNewest(Row &into)
{
    const Entry &e = entry(m_count - 1);
    into.resize(e.size);
    unpack(e, into.begin());
    m_end = e.start;
    m_endOffset = e.offset;
    m_writeLimit = 0; // renewed by the next push
    if (--m_count == 0) {
        m_first = 0;
        m_end = 0;
        m_endOffset = 0;
    }
}

void TerminalScreen::Scrollback::clear()
{
    std::free(m_words);
    m_words = nullptr;
    m_capacity = 0;
    std::vector<Entry>().swap(m_entries);
    m_slots = 0;
    m_writeLimit = 0;
    m_mask = 0;
    m_first = 0;
    m_count = 0;
    m_end = 0;
    m_endOffset = 0;
}

void TerminalScreen::Scrollback::grow(size_t capacity)
{
    const size_t oldestOffset = m_count ? m_entries[m_first].offset : m_endOffset;
    if (oldestOffset > m_endOffset || m_end - oldestStart() != m_endOffset - oldestOffset) {
        relayout(capacity); // the lines wrap around the end of the ring
        return;
    }
    // The lines lie in one stretch, as while the scrollback first fills: they can stay where they
    // are, and the allocator can often extend the block without copying it.
    if (capacity > std::numeric_limits<quint32>::max())
        throw std::bad_alloc();
    void *words = std::realloc(m_words, capacity * sizeof(quint32));
    if (!words)
        throw std::bad_alloc();
    m_words = static_cast<quint32 *>(words);
    m_capacity = capacity;
    m_writeLimit = 0; // renewed by the push that grew it
    for (size_t i = 0; i < m_count; ++i) {
        Entry &e = m_entries[(m_first + i) & m_mask];
        e.start = e.offset;
    }
    m_end = m_endOffset;
}

// The lines, packed in order from the start of a ring of `capacity` words (at least their words).
void TerminalScreen::Scrollback::relayout(size_t capacity)
{
    if (capacity > std::numeric_limits<quint32>::max())
        throw std::bad_alloc();
    auto *words = static_cast<quint32 *>(std::malloc(capacity * sizeof(quint32)));
    if (!words)
        throw std::bad_alloc();
    size_t at = 0;
    for (size_t i = 0; i < m_count; ++i) {
        Entry &e = m_entries[(m_first + i) & m_mask];
        const size_t n = packedWords(e);
        if (n)
            std::memcpy(words + at, m_words + e.offset, n * sizeof(quint32));
        e.start = at;
        e.offset = quint32(at);
        at += n;
    }
    std::free(m_words);
    m_words = words;
    m_capacity = capacity;
    m_end = at;
    m_endOffset = at;
    renewWriteLimit();
}

// ---- The screen ----------------------------------------------------------------------------------

TerminalScreen::TerminalScreen(int rows, int cols, int scrollbackLimit)
    : m_rows(std::max(1, rows)), m_cols(std::max(1, cols))
{
    m_scrollback.setLimit(scrollbackLimit);
    std::vector<Row> blank(static_cast<size_t>(m_rows)); // empty rows are blank
    for (Row &l : blank)
        makeRoom(l);
    setRows(m_primaryRows, m_primary, m_top, std::move(blank));
    setRows(m_altRows, m_altLines, m_altTop, std::vector<Row>(size_t(m_rows)));
    m_dirty.assign(size_t(m_rows), 1);
    renewLineFeedEdges();
}

void TerminalScreen::setScrollbackLimit(int lines)
{
    m_scrollback.setLimit(lines);
}

void TerminalScreen::clearScrollback()
{
    m_scrollback.clear();
}

TerminalScreen::Line TerminalScreen::line(int row) const
{
    if (row >= 0)
        return visible(row);
    return m_scrollback.at(size_t(m_scrollback.count() + row));
}

std::vector<TerminalScreen::Row> TerminalScreen::takeRows(std::vector<Row> &store, std::vector<Row *> &ring, int &top)
{
    std::vector<Row> rows;
    rows.reserve(ring.size());
    for (size_t i = 0; i < ring.size(); ++i)
        rows.push_back(std::move(*ring[(size_t(top) + i) % ring.size()]));
    store.clear();
    ring.clear();
    top = 0;
    return rows;
}

void TerminalScreen::setRows(std::vector<Row> &store, std::vector<Row *> &ring, int &top, std::vector<Row> rows)
{
    store = std::move(rows);
    ring.resize(store.size());
    for (size_t i = 0; i < store.size(); ++i)
        ring[i] = &store[i];
    top = 0;
}

void TerminalScreen::rotateRing(std::vector<Row *> &ring, int top, int from, int count, int by)
{
    if (count <= 1 || by % count == 0)
        return;
    by %= count;
    m_ringScratch.resize(size_t(count));
    // Places counted from the ring's top, round it: `from` and the count are each below the rows.
    const auto place = [&](int row) { return ringIndex(top, row >= m_rows ? row - m_rows : row); };
    for (int i = 0; i < count; ++i) {
        const int take = i + by >= count ? i + by - count : i + by;
        m_ringScratch[size_t(i)] = ring[place(from + take)];
    }
    for (int i = 0; i < count; ++i)
        ring[place(from + i)] = m_ringScratch[size_t(i)];
    m_work.rows += quint64(count);
}

void TerminalScreen::shiftRows(int from, int to, int by)
{
    std::vector<Row *> &ring = m_alt ? m_altLines : m_primary;
    int &top = m_alt ? m_altTop : m_top;
    const int height = to - from;
    const int n = std::abs(by);
    // Either the region's own places rotate, or the whole ring turns and the rows outside the
    // region are put back, with the n rows that left the region: whichever moves fewer places. A
    // tall region thus costs as little as a short one.
    const int outside = m_rows - height + n;
    if (height <= outside) {
        rotateRing(ring, top, from, height, by > 0 ? n : height - n);
        return;
    }
    if (by > 0) {
        top = int(ringIndex(top, n));
        // Places [to - n, from) round the ring now hold the rows below the region, those above it
        // and the n rows that left its top: those n go first.
        rotateRing(ring, top, to - n, outside, outside - n);
    } else {
        top = int(ringIndex(top, m_rows - n));
        // Places [to, from + n) round the ring now hold the n rows that left the region's bottom,
        // then those below and above it: those n go last.
        rotateRing(ring, top, to, outside, n);
    }
}

QString TerminalScreen::cellText(const Cell &cell) const
{
    if (cell.ch == 0 || cell.width == 0)
        return QString();
    if (cell.ch & kClusterFlag) {
        const std::u32string &cluster = m_clusters[cell.ch & ~kClusterFlag];
        return QString::fromUcs4(cluster.data(), qsizetype(cluster.size()));
    }
    return QString::fromUcs4(&cell.ch, 1);
}

TerminalCell TerminalScreen::cell(int row, int col) const
{
    TerminalCell out;
    if (row >= m_rows || row < -scrollbackCount() || col < 0)
        return out;
    const Line l = line(row);
    if (col >= int(l.size()))
        return out;
    const Cell &c = l[col];
    out.text = cellText(c);
    out.foreground = c.fg;
    out.background = c.bg;
    out.bold = c.attrs & Bold;
    out.underline = c.attrs & Underline;
    out.italic = c.attrs & Italic;
    out.inverse = c.attrs & Inverse;
    out.strike = c.attrs & Strike;
    out.width = c.width;
    return out;
}

QString TerminalScreen::lineText(int row) const
{
    return lineText(row, 0, std::numeric_limits<int>::max());
}

QString TerminalScreen::lineText(int row, int startCol, int endCol) const
{
    if (row >= m_rows || row < -scrollbackCount())
        return QString();
    const Line l = line(row);
    endCol = std::min(endCol, int(l.size()));
    QString text;
    text.reserve(std::max(0, endCol - startCol));
    for (int col = std::max(0, startCol); col < endCol; ++col) {
        const Cell &c = l[col];
        if (c.width == 0)
            continue;
        if (c.ch == 0)
            text += QLatin1Char(' ');
        else if (c.ch & kClusterFlag)
            text += cellText(c);
        else if (c.ch < 0x10000)
            text += QChar(char16_t(c.ch));
        else
            text += QString::fromUcs4(&c.ch, 1);
    }
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1) == QLatin1Char(' '))
        --end;
    text.truncate(end);
    return text;
}

char32_t TerminalScreen::internAny(std::u32string_view chars)
{
    char32_t id;
    if (const auto found = m_clusterIndex.find(chars); found != m_clusterIndex.end()) {
        id = found->second;
    } else if (m_clusters.size() >= kMaxClusters) {
        id = chars.front();
    } else {
        id = kClusterFlag | char32_t(m_clusters.size());
        m_clusters.emplace_back(chars);
        m_clusterIndex.emplace(std::u32string(chars), id);
    }
    if (chars.size() >= 2 && chars.size() <= std::size(RecentCluster{}.chars)) {
        RecentCluster &recent = m_recentClusters[recentSlot(chars[0], chars[1], chars.size())];
        std::copy(chars.begin(), chars.end(), recent.chars);
        recent.count = chars.size();
        recent.id = id;
    }
    return id;
}

void TerminalScreen::putCell(int row, int col, char32_t ch, int width, const Cell &pen)
{
    if (row < 0 || row >= m_rows || col < 0 || col >= m_cols)
        return;
    Row &l = writeRow(row);
    const int wide = width >= 2 && col + 1 < m_cols ? 2 : 1;
    const int size = int(l.size());
    const int breaks = l.breakCount();
    // Overwriting half of a wide character leaves a blank in its other half.
    if (col < size && col > 0 && l[col].width == 0) {
        l[col - 1].ch = 0;
        l[col - 1].width = 1;
    }
    if (col + wide < size && l[col + wide].width == 0) {
        l[col + wide].ch = 0;
        l[col + wide].width = 1;
    }
    if (size < col + wide) {
        if (l.capacity() < size_t(m_cols))
            l.reserve(size_t(m_cols));
        if (size == col && wide == 1)
            l.emplace_back();
        else
            l.resize(size_t(col + wide));
    }
    Cell &c = l[col];
    c = pen;
    c.ch = ch;
    c.width = qint8(wide);
    if (wide == 2) {
        Cell &rightHalf = l[col + 1];
        rightHalf = pen;
        rightHalf.ch = 0;
        rightHalf.width = 0;
    }
    if (col == size && breaks >= 0) { // appended: its look may differ from the cell before
        l.keepBreaks(breaks);
        l.addBreak(size_t(col));
    } else {
        l.forgetBreaks();
    }
    keepRow(row, l); // its length or storage may have changed
    markDirty(row);
}

void TerminalScreen::blankLine(Row &line, TerminalColor bg) const
{
    // Cells past the end of a line are blanks on the default background, so a blank line costs
    // nothing to make unless it has a colour.
    if (bg.isDefault()) {
        line.clear();
        return;
    }
    Cell blank;
    blank.bg = bg;
    line.assign(size_t(m_cols), blank);
}


void TerminalScreen::markDirty(int from, int to)
{
    from = std::max(0, from);
    to = std::min(m_rows, to);
    if (from >= to)
        return;
    m_anyDirty = true;
    if (m_dirtyFrom >= m_dirtyTo) {
        m_dirtyFrom = from;
        m_dirtyTo = to;
    } else if (from <= m_dirtyTo && to >= m_dirtyFrom) {
        m_dirtyFrom = std::min(m_dirtyFrom, from);
        m_dirtyTo = std::max(m_dirtyTo, to);
    } else {
        std::memset(m_dirty.data() + from, 1, size_t(to - from));
    }
}

void TerminalScreen::markAllDirty()
{
    markDirty(0, m_rows);
}

std::vector<int> TerminalScreen::takeDamage()
{
    forgetRow(); // it is no longer dirty
    std::vector<int> rows;
    if (!m_anyDirty)
        return rows;
    for (int row = 0; row < m_rows; ++row) {
        if (m_allDirty || m_dirty[row] || (row >= m_dirtyFrom && row < m_dirtyTo)) {
            rows.push_back(row);
            m_dirty[row] = 0;
        }
    }
    m_anyDirty = m_allDirty = false;
    m_dirtyFrom = m_dirtyTo = 0;
    return rows;
}

void TerminalScreen::erase(const Rect &rect, TerminalColor bg)
{
    const int startRow = std::max(0, rect.startRow), endRow = std::min(m_rows, rect.endRow);
    const int startCol = std::max(0, rect.startCol), endCol = std::min(m_cols, rect.endCol);
    if (startCol >= endCol)
        return;
    Cell blank;
    blank.bg = bg;
    for (int row = startRow; row < endRow; ++row) {
        Row &l = visible(row);
        const int size = int(l.size());
        if (startCol < size || !bg.isDefault())
            l.forgetBreaks();
        // Erasing half of a wide character erases all of it.
        if (startCol > 0 && startCol < size && l[startCol].width == 0)
            l[startCol - 1] = blank;
        if (endCol < size && l[endCol].width == 0)
            l[endCol] = blank;
        if (bg.isDefault() && endCol >= size) {
            if (startCol < size)
                l.resize(size_t(startCol));
            continue;
        }
        if (size < endCol)
            l.resize(size_t(std::max(size, startCol))); // blanks up to the erased columns, which come next
        if (int(l.size()) < endCol) {
            l.reserve(size_t(endCol));
            l.grewBy(size_t(endCol) - l.size());
        }
        Row::fillCells(l.begin() + startCol, l.begin() + endCol, blank);
        m_work.cells += quint64(endCol - startCol);
    }
    if (m_cachedRow >= startRow && m_cachedRow < endRow)
        keepRow(m_cachedRow, *m_cachedLine); // its length or storage may have changed
    markDirty(startRow, endRow);
}

void TerminalScreen::scrollRegion(Rect r, int downward, int rightward, TerminalColor bg)
{
    forgetRow();
    Rect rect{std::max(0, r.startRow), std::min(m_rows, r.endRow), std::max(0, r.startCol),
              std::min(m_cols, r.endCol)};
    const int height = rect.endRow - rect.startRow;
    const int width = rect.endCol - rect.startCol;
    if (height <= 0 || width <= 0)
        return;

    if (rightward == 0 && rect.startCol == 0 && rect.endCol == m_cols) {
        // Whole rows: move rows, not cells.
        const int n = std::min(std::abs(downward), height);
        if (n == 0)
            return;
        if (downward > 0 && !m_alt && rect.startRow == 0) {
            // Lines leaving the top of the primary screen go to the scrollback.
            for (int row = 0; row < n; ++row)
                m_scrollback.push(primary(row));
            m_linesScrolledOff += quint64(n);
        }
        if (n < height)
            shiftRows(rect.startRow, rect.endRow, downward > 0 ? n : -n);
        const int blankFrom = downward > 0 ? rect.endRow - n : rect.startRow;
        for (int row = blankFrom; row < blankFrom + n; ++row)
            blankLine(visible(row), bg);
        if (!bg.isDefault())
            m_work.cells += quint64(n) * quint64(m_cols);
        markDirty(rect.startRow, rect.endRow);
        return;
    }

    if (std::abs(downward) >= height || std::abs(rightward) >= width) {
        erase(rect, bg);
        return;
    }
    Rect dest = rect, src = rect;
    if (rightward >= 0) {
        dest.endCol = rect.endCol - rightward;
        src.startCol = rect.startCol + rightward;
    } else {
        dest.startCol = rect.startCol - rightward;
        src.endCol = rect.endCol + rightward;
    }
    if (downward >= 0) {
        dest.endRow = rect.endRow - downward;
        src.startRow = rect.startRow + downward;
    } else {
        dest.startRow = rect.startRow - downward;
        src.endRow = rect.endRow + downward;
    }
    moveRect(dest, src);
    Rect vacated = rect;
    if (downward > 0)
        vacated.startRow = rect.endRow - downward;
    else if (downward < 0)
        vacated.endRow = rect.startRow - downward;
    if (rightward > 0)
        vacated.startCol = rect.endCol - rightward;
    else if (rightward < 0)
        vacated.endCol = rect.startCol - rightward;
    erase(vacated, bg);
}

void TerminalScreen::moveRect(const Rect &dest, const Rect &src)
{
    const int height = std::min(dest.endRow - dest.startRow, src.endRow - src.startRow);
    const int width = std::min(dest.endCol - dest.startCol, src.endCol - src.startCol);
    if (height <= 0 || width <= 0 || dest.startRow < 0 || src.startRow < 0 || dest.startCol < 0 ||
        src.startCol < 0 || dest.startRow + height > m_rows || src.startRow + height > m_rows ||
        dest.startCol + width > m_cols || src.startCol + width > m_cols)
        return;
    forgetRow(); // rows change length
    const bool upwards = dest.startRow <= src.startRow;
    const int destEnd = dest.startCol + width;
    for (int i = 0; i < height; ++i) {
        const int k = upwards ? i : height - 1 - i;
        const Row &from = visible(src.startRow + k);
        Row &to = visible(dest.startRow + k); // the same row as `from` when the move is within a row
        const int available = std::clamp(int(from.size()) - src.startCol, 0, width);
        const int size = int(to.size());
        to.forgetBreaks();
        // Columns [dest.startCol + available, destEnd) become blanks, which past the row's end need
        // no cells: a row's cells go no further than what it holds.
        const int keep = size > destEnd ? size : available > 0 ? dest.startCol + available : std::min(size, dest.startCol);
        if (size < keep)
            to.resize(size_t(keep));
        if (available > 0) // (read after the row grew: it may be `from`)
            std::memmove(static_cast<void *>(to.begin() + dest.startCol), from.begin() + src.startCol,
                         size_t(available) * sizeof(Cell));
        const int blankEnd = std::min(destEnd, keep);
        if (dest.startCol + available < blankEnd)
            Row::fillCells(to.begin() + dest.startCol + available, to.begin() + blankEnd, Cell{});
        if (keep < int(to.size()))
            to.resize(size_t(keep));
        mendWideHalves(to, dest.startCol, destEnd);
        m_work.cells += quint64(std::max(available, blankEnd - dest.startCol));
    }
    markDirty(dest.startRow, dest.startRow + height);
}

void TerminalScreen::mendWideHalves(Row &row, int from, int to)
{
    const int size = int(row.size());
    const auto blank = [&](int col) {
        if (col >= 0 && col < size) {
            row[size_t(col)].ch = 0;
            row[size_t(col)].width = 1;
        }
    };
    const auto width = [&](int col) { return col >= 0 && col < size ? int(row[size_t(col)].width) : 1; };
    // At either edge: a left half outside whose right half was written over, a right half written
    // in without its left half, a left half written in without its right half, a right half
    // outside whose left half was written over.
    if (width(from - 1) == 2)
        blank(from - 1);
    if (width(from) == 0)
        blank(from);
    if (to - 1 >= from && width(to - 1) == 2)
        blank(to - 1);
    if (width(to) == 0)
        blank(to);
}

TerminalScreen::Moved TerminalScreen::resize(int rows, int cols, int cursorRow, int primaryCursorRow)
{
    forgetRow();
    std::vector<Row> shown = takeRows(m_primaryRows, m_primary, m_top);
    std::vector<Row> alt = takeRows(m_altRows, m_altLines, m_altTop);
    rows = std::max(1, rows);
    cols = std::max(1, cols);
    Moved moved;
    const int oldRows = m_rows;

    // Primary screen. Behind a full-screen program it keeps the shell's last lines: its rows go
    // the same way as when it is shown, around the cursor the program will give back.
    if (rows < oldRows) {
        const int excess = oldRows - rows;
        // Rows above the cursor that no longer fit go to the scrollback; the rest of the excess
        // comes off the bottom.
        const int pushed = std::clamp((m_alt ? primaryCursorRow : cursorRow) + 1 - rows, 0, excess);
        shown.resize(size_t(oldRows - (excess - pushed)));
        for (int i = 0; i < pushed; ++i)
            m_scrollback.push(shown[size_t(i)]);
        shown.erase(shown.begin(), shown.begin() + pushed);
        moved.primary = -pushed;
        if (!m_alt) // (a view scrolled back follows them; the alternate screen shows no scrollback)
            m_linesScrolledOff += quint64(pushed);
    } else if (rows > oldRows) {
        const int extra = rows - oldRows;
        const int pulled = m_alt ? 0 : std::min(extra, scrollbackCount());
        std::vector<Row> back(static_cast<size_t>(pulled));
        for (int i = pulled - 1; i >= 0; --i)
            m_scrollback.takeNewest(back[size_t(i)]);
        shown.insert(shown.begin(), std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));
        shown.resize(size_t(rows)); // blank rows at the bottom
        moved.primary = pulled;
    }
    m_rows = rows;
    m_cols = cols;
    renewLineFeedEdges();
    Cell blank;
    const auto fit = [&](Row &l) {
        if (int(l.size()) > cols)
            l.resize(size_t(cols));
        if (int(l.size()) == cols && l[size_t(cols) - 1].width == 2) { // a wide character cut in half
            l[size_t(cols) - 1] = blank;
            l.forgetBreaks();
        }
    };
    for (Row &l : shown) {
        fit(l);
        makeRoom(l);
    }

    // Alternate screen: shown, it keeps its cursor's row, the rows above that no longer fit
    // dropped; otherwise cut or extended at the bottom.
    if (m_alt && rows < oldRows) {
        const int dropped = std::clamp(cursorRow + 1 - rows, 0, oldRows - rows);
        alt.erase(alt.begin(), alt.begin() + dropped);
        moved.alt = -dropped;
    }
    alt.resize(size_t(rows));
    for (Row &l : alt)
        fit(l);
    setRows(m_primaryRows, m_primary, m_top, std::move(shown));
    setRows(m_altRows, m_altLines, m_altTop, std::move(alt));

    m_dirty.assign(size_t(rows), 1);
    m_dirtyFrom = m_dirtyTo = 0;
    m_anyDirty = true;
    return moved;
}

void TerminalScreen::setAltScreen(bool on)
{
    forgetRow();
    if (on == m_alt)
        return;
    m_alt = on;
    renewLineFeedEdges();
    markAllDirty();
}

void TerminalScreen::clearAltScreen()
{
    forgetRow();
    for (Row &l : m_altRows)
        blankLine(l, {});
    if (m_alt)
        markAllDirty();
}
