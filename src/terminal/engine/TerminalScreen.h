#pragma once

// The screen model the state layer (TerminalState) draws into: the visible rows, a bounded
// scrollback above them, an alternate screen without scrollback, and per-row damage.
//
// Each screen's rows stay where they were made; the order they are shown in is a ring of pointers
// to them. A full-screen scroll copies the top row's cells into the scrollback and makes that row
// the new, blank bottom one by moving the ring's start, so no row is allocated or moved per line of
// output; a scroll within a region moves pointers too, never cells, and as few of them as the
// region or the rows outside it number, whichever are fewer. The scrollback keeps its lines
// packed, one after the other in one ring: a line of output is written where the previous one
// ended, and dropping the oldest line touches nothing but an index. Line numbers: 0 .. rows()-1 are the visible rows,
// -1 .. -scrollbackCount() the scrollback (-1 is the newest). Not a QObject; the surface owns it
// and tells the world.

#include "terminal/engine/TerminalCell.h"

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

class TerminalScreen {
public:
    enum Attribute : quint8 {
        Bold = 1,
        Underline = 2,
        Italic = 4,
        Inverse = 8,
        Strike = 16,
    };

    /// 16 bytes, aligned to them (see store()). `ch` is a code point, 0 for a blank, or
    /// kClusterFlag | an index into the grapheme table when marks are combined with the base.
    struct alignas(16) Cell {
        char32_t ch = 0;
        TerminalColor fg;
        TerminalColor bg;
        quint8 attrs = 0;
        qint8 width = 1;
    };
    static constexpr char32_t kClusterFlag = 0x80000000u;

    /// A line's cells as a reader sees them: a visible row's are a view into the screen's
    /// storage, valid until the screen next changes; a scrollback line's are unpacked into the
    /// Line itself.
    class Line {
    public:
        Line() = default;
        Line(const Cell *data, size_t size) : m_data(data), m_size(size) {}
        Line(std::unique_ptr<Cell[]> cells, size_t size) : m_data(cells.get()), m_size(size), m_own(std::move(cells))
        {
        }
        size_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }
        const Cell &operator[](size_t i) const { return m_data[i]; }
        const Cell *begin() const { return m_data; }
        const Cell *end() const { return m_data + m_size; }

    private:
        const Cell *m_data = nullptr;
        size_t m_size = 0;
        std::unique_ptr<Cell[]> m_own;
    };

    /// A visible row's cells: a vector of trivially copyable cells whose append stays small
    /// enough to be inlined where every character of output is placed (std::vector's is not).
    ///
    /// A row written only by appending, from its first column on, also knows where its look can
    /// change: the columns where the pen changed while it was written (its breaks). Between two
    /// breaks every cell has the same look, so that storing the row in the scrollback needs no
    /// comparing of cells. Whatever changes the row otherwise forgets them.
    class Row {
    public:
        // As many as make a row 128 bytes, so that finding a row by its number takes a shift.
        static constexpr int kMaxBreaks = 50;

        Row() = default;
        Row(const Row &other) { *this = other; }
        Row(Row &&other) noexcept
            : m_data(std::exchange(other.m_data, nullptr))
            , m_end(std::exchange(other.m_end, nullptr))
            , m_capacity(std::exchange(other.m_capacity, 0))
        {
            takeBreaks(other);
        }
        Row &operator=(const Row &other)
        {
            if (this != &other) {
                clear();
                const size_t size = other.size();
                reserve(size);
                if (size)
                    std::memcpy(static_cast<void *>(m_data), other.m_data, size * sizeof(Cell));
                m_end = m_data + size;
                takeBreaks(other);
            }
            return *this;
        }
        Row &operator=(Row &&other) noexcept
        {
            if (this != &other) {
                std::free(m_data);
                m_data = std::exchange(other.m_data, nullptr);
                m_end = std::exchange(other.m_end, nullptr);
                m_capacity = std::exchange(other.m_capacity, 0);
                takeBreaks(other);
            }
            return *this;
        }
        ~Row()
        {
            if (m_data)
                std::free(m_data);
        }
        friend void swap(Row &a, Row &b) noexcept
        {
            std::swap(a.m_data, b.m_data);
            std::swap(a.m_end, b.m_end);
            std::swap(a.m_capacity, b.m_capacity);
            std::swap(a.m_breakCount, b.m_breakCount);
            std::swap(a.m_breaks, b.m_breaks);
        }

        size_t size() const { return size_t(m_end - m_data); }
        size_t capacity() const { return m_capacity; }
        bool empty() const { return m_end == m_data; }
        Cell &operator[](size_t i) { return m_data[i]; }
        const Cell &operator[](size_t i) const { return m_data[i]; }
        Cell *begin() { return m_data; }
        Cell *end() { return m_end; }
        const Cell *begin() const { return m_data; }
        const Cell *end() const { return m_end; }
        Cell &back() { return m_end[-1]; }
        operator Line() const { return Line(m_data, size()); }

        void reserve(size_t n)
        {
            if (n > m_capacity)
                grow(n);
        }
        Q_ALWAYS_INLINE Cell &emplace_back()
        {
            if (Q_UNLIKELY(size() == m_capacity))
                grow(std::max<size_t>(16, m_capacity * 2));
            Cell *c = m_end++;
            *c = Cell{};
            return *c;
        }
        /// Counts `n` cells written past the end, within the capacity.
        void grewBy(size_t n) { m_end += n; }
        /// New cells are blanks.
        void resize(size_t n)
        {
            reserve(n);
            const size_t size = this->size();
            if (n > size)
                fillCells(m_data + size, m_data + n, Cell{});
            if (n != size)
                forgetBreaks();
            m_end = m_data + n;
        }
        void assign(size_t n, const Cell &value)
        {
            reserve(n);
            fillCells(m_data, m_data + n, value);
            m_end = m_data + n;
            m_breakCount = 0; // one look
        }
        /// Keeps the storage.
        void clear()
        {
            m_end = m_data;
            m_breakCount = 0;
        }

        /// Cells [from, to) of the storage made `value`, a whole cell a store.
        static void fillCells(Cell *from, Cell *to, const Cell &value)
        {
#ifdef __SSE2__
            const __m128i cell = _mm_load_si128(reinterpret_cast<const __m128i *>(&value));
            for (Cell *c = from; c < to; ++c)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(c), cell);
#else
            std::fill(from, to, value);
#endif
        }

        /// Whether the row knows its breaks (see above).
        bool breaksKnown() const { return m_breakCount >= 0; }
        int breakCount() const { return m_breakCount; }
        const quint16 *breaks() const { return m_breaks; }
        /// For a cell written or changed otherwise than by appending.
        void forgetBreaks() { m_breakCount = -1; }
        /// The pen changed where the next cell would be appended, or a cell was appended with a pen
        /// that may differ from the one before. (A column past what the field holds is only ever
        /// noted in a row too long for its breaks to be read.)
        void addBreak(size_t col)
        {
            if (Q_UNLIKELY(unsigned(m_breakCount) >= unsigned(kMaxBreaks))) { // not known, or too many
                m_breakCount = -1;
                return;
            }
            m_breaks[m_breakCount++] = quint16(col);
        }
        /// Puts back what breakCount() gave, before the row was appended to in a way that forgot them.
        void keepBreaks(int count) { m_breakCount = count; }

    private:
        Q_NEVER_INLINE void grow(size_t n)
        {
            const size_t size = this->size();
            void *data = std::realloc(static_cast<void *>(m_data), n * sizeof(Cell));
            if (!data)
                throw std::bad_alloc();
            m_data = static_cast<Cell *>(data);
            m_end = m_data + size;
            m_capacity = n;
        }

        void takeBreaks(const Row &other)
        {
            m_breakCount = other.m_breakCount;
            if (m_breakCount > 0)
                std::memcpy(m_breaks, other.m_breaks, size_t(m_breakCount) * sizeof(quint16));
        }

        Cell *m_data = nullptr;
        // Where the cells end rather than their count: the row being written goes on at its end,
        // which thus takes no sum to find.
        Cell *m_end = nullptr;
        size_t m_capacity = 0;
        int m_breakCount = 0; // -1: not known
        quint16 m_breaks[kMaxBreaks]; // columns, never descending; only the first m_breakCount are set
    };
    static_assert(std::is_trivially_copyable_v<Cell>, "rows copy their cells as bytes");
    static_assert(sizeof(void *) != 8 || sizeof(Row) == 128, "a row is found by a shift");
    static_assert(offsetof(Cell, ch) == 0, "a cell's character is its first word");

    struct Rect {
        int startRow, endRow, startCol, endCol; // end exclusive
    };

    static constexpr int kDefaultScrollback = 10000;

    TerminalScreen(int rows, int cols, int scrollbackLimit = kDefaultScrollback);

    int rows() const { return m_rows; }
    int cols() const { return m_cols; }
    int scrollbackCount() const { return m_scrollback.count(); }
    int scrollbackLimit() const { return m_scrollback.limit(); }
    /// Drops the oldest lines beyond the new limit at once.
    void setScrollbackLimit(int lines);
    bool altScreen() const { return m_alt; }

    /// A visible row (0 .. rows-1) or a scrollback line (-1 .. -scrollbackCount). A line holds
    /// cells up to its last written one: the cells past its end are blanks on the default
    /// background. A scrollback line keeps the width it had, which can exceed cols().
    Line line(int row) const;
    /// The grapheme of a cell (base and marks), empty for a blank or a wide character's right half.
    QString cellText(const Cell &cell) const;
    TerminalCell cell(int row, int col) const;
    /// The row's text, blank cells as spaces, trailing blanks trimmed.
    QString lineText(int row) const;
    /// Text of columns [startCol, endCol) of a line, trailing blanks trimmed.
    QString lineText(int row, int startCol, int endCol) const;

    // Drawing, from the state layer. The pen is a cell with the colours and attributes new glyphs
    // are drawn with (its character blank, its width 1).
    /// `chars` a base and its marks; interned as one grapheme when there are marks.
    void putGlyph(int row, int col, const char32_t *chars, int count, int width, const Cell &pen)
    {
        if (count > 0)
            put(row, col, count == 1 ? chars[0] : intern(chars, size_t(count)), width, pen);
    }
    /// The character that stands for a grapheme of several code points (kClusterFlag | its index
    /// in the grapheme table); the same grapheme gives the same character. The graphemes met last
    /// answer here, without a call: the same few come back again and again (an accent, a skin
    /// tone, a family). The code points are read where the caller keeps them, not copied.
    Q_ALWAYS_INLINE char32_t intern(const char32_t *chars, size_t count)
    {
        if (count >= 2 && count <= std::size(RecentCluster{}.chars)) {
            RecentCluster &recent = m_recentClusters[recentSlot(chars[0], chars[1], count)];
            if (recent.count == count) {
                size_t same = 0; // a loop: std::equal calls memcmp for these few words
                while (same < count && chars[same] == recent.chars[same])
                    ++same;
                if (same == count)
                    return recent.id;
            }
        }
        return internAny(std::u32string_view(chars, count));
    }
    /// A row and a column as one word (row in the low half): the form places and edges take between
    /// the state layer and the screen, so that the fast paths tell theirs by one comparison.
    static constexpr quint64 place(int row, int col) { return quint64(quint32(row)) | quint64(quint32(col)) << 32; }
    /// A character (a code point, or what putGlyph() interned for a grapheme) `width` cells wide, the
    /// common cases kept short: this runs for every character of output.
    Q_ALWAYS_INLINE void put(int row, int col, char32_t ch, int width, const Cell &pen)
    {
        // The fast paths take only what fits the width (see tryAppendChar()).
        const bool fits = quint64(quint32(col)) + (width >= 2 ? 2u : 1u) <= quint64(m_cols); // and col >= 0
        if (!(fits && (width >= 2 ? tryPutWide(row, col, ch, pen) : tryPutChar(row, col, ch, pen))))
            putCell(row, col, ch, width, pen);
    }
    /// The fast path of a narrow character that goes on where the row last written ends (`at` is
    /// place(row, col), a character that fits the screen's width, as every place the state layer
    /// hands over does). False, and nothing changed, for everything else. Calls nothing, so that a caller
    /// that tail-calls the slow path pays no stack frame for the fast one. The row needs no marking:
    /// the row kept for writing is always dirty; nor a look at its storage, which always has room
    /// for the whole width and more (see keepRow()).
    Q_ALWAYS_INLINE bool tryAppendChar(quint64 at, char32_t ch, const Cell &pen)
    {
        if (at != nextPlace())
            return false;
        Row &row = *m_cachedLine;
        store(row.end(), pen, ch);
        row.grewBy(1);
        ++m_nextPlace.col; // `at` one column on: an add in place, not a copy of `at`
        return true;
    }
    /// The same for a wide character: its two cells go on at the end of the row last written.
    Q_ALWAYS_INLINE bool tryAppendWide(quint64 at, char32_t ch, const Cell &pen)
    {
        if (at != nextPlace())
            return false;
        Row &row = *m_cachedLine;
        Cell *c = row.end();
        store(c, pen, ch);
        c[0].width = 2;
        store(c + 1, pen, 0);
        c[1].width = 0;
        row.grewBy(2);
        m_nextPlace.col += 2;
        return true;
    }
    /// A narrow character appended as above, or replacing a narrow character followed by a cell that
    /// is not the right half of a wide one, on the row last written. False (and nothing changed) for
    /// everything else, which putCell() handles.
    Q_ALWAYS_INLINE bool tryPutChar(int row, int col, char32_t ch, const Cell &pen)
    {
        if (tryAppendChar(place(row, col), ch, pen))
            return true;
        if (row != m_cachedRow)
            return false;
        Row &l = *m_cachedLine;
        const size_t at = size_t(col);
        if (!(at + 1 < l.size() && l[at].width == 1 && l[at + 1].width != 0))
            return false;
        store(&l[at], pen, ch);
        l.forgetBreaks();
        return true;
    }
    /// The same for a wide character that fits before the last column: appending its two cells,
    /// or replacing two cells neither of which is the right half of a wide character and the
    /// second of which is not the left half of one (so no other wide character is cut).
    Q_ALWAYS_INLINE bool tryPutWide(int row, int col, char32_t ch, const Cell &pen)
    {
        if (tryAppendWide(place(row, col), ch, pen))
            return true;
        if (row != m_cachedRow)
            return false;
        Row &l = *m_cachedLine;
        const size_t size = l.size();
        const size_t at = size_t(col);
        if (!(at + 2 <= size && l[at].width != 0 && (at + 2 == size || l[at + 2].width != 0)))
            return false;
        Cell *c = &l[at];
        store(c, pen, ch);
        c[0].width = 2;
        store(c + 1, pen, 0);
        c[1].width = 0;
        l.forgetBreaks();
        return true;
    }
    /// The pen new glyphs are drawn with changes: where the row being written would go on is where
    /// its look may change (see Row). The same place is noted once, however many of the pen's
    /// attributes change there (a reset changes them all, one call each).
    Q_ALWAYS_INLINE void penChanged()
    {
        const quint64 next = nextPlace();
        if (next == m_lastBreak)
            return;
        m_lastBreak = next;
        if (next != kNowhere)
            m_cachedLine->addBreak(size_t(next >> 32));
    }
    void erase(const Rect &rect, TerminalColor bg);
    /// Scrolls the rectangle: positive `downward` moves its content up (new blank lines at the
    /// bottom), positive `rightward` moves it left. Lines leaving the top of the primary screen
    /// from a full-width region that starts at row 0 go to the scrollback.
    /// The rectangle comes as the state layer keeps its scroll region, its rows and its columns each
    /// as one word (place(first, end): first edge in the low half, end exclusive), so that a line feed at the bottom is
    /// told by two comparisons and builds no Rect.
    void scroll(quint64 rowEdges, quint64 colEdges, int downward, int rightward, TerminalColor bg)
    {
        if (isLineFeed(rowEdges, colEdges, downward, rightward)) {
            pushBlankLine(bg);
            m_allDirty = m_anyDirty = true;
            return;
        }
        scrollRegion({int(quint32(rowEdges)), int(quint32(rowEdges >> 32)), int(quint32(colEdges)),
                      int(quint32(colEdges >> 32))},
                     downward, rightward, bg);
    }
    /// What tryLineFeed() made of a scroll.
    enum class LineFeed {
        Done, // a line feed at the bottom that pushed a short line
        Long, // a line feed at the bottom on the default background, nothing changed: lineFeedLong()
        Other, // any other scroll, nothing changed: scroll()
    };
    /// scroll() for the line feed at the bottom that pushes a short line, on the default
    /// background, once per line of `seq`-like output: calls nothing, so that a caller that
    /// tail-calls the rest pays no stack frame for it. A line feed whose line is not short is
    /// told apart, so that its caller goes straight to lineFeedLong() without the scroll being
    /// recognised a second time on every line of longer output.
    Q_ALWAYS_INLINE LineFeed tryLineFeed(quint64 rowEdges, quint64 colEdges, int downward, int rightward,
                                         TerminalColor bg)
    {
        if (!isLineFeed(rowEdges, colEdges, downward, rightward) || !bg.isDefault())
            return LineFeed::Other;
        Row &bottom = *m_primary[size_t(m_top)];
        if (!m_scrollback.tryPushShort(bottom))
            return LineFeed::Long;
        newBottomRow(bottom, bg);
        m_allDirty = m_anyDirty = true;
        return LineFeed::Done;
    }
    /// The line feed tryLineFeed() gave LineFeed::Long for: the top row to the scrollback
    /// whatever its length, its storage the new blank bottom row.
    Q_NEVER_INLINE void lineFeedLong()
    {
        Row &bottom = *m_primary[size_t(m_top)];
        m_scrollback.pushLong(bottom);
        newBottomRow(bottom, TerminalColor::defaultColor());
        m_allDirty = m_anyDirty = true;
    }
    void moveRect(const Rect &dest, const Rect &src);
    /// How many rows each screen's content moved down in a resize (negative: up).
    struct Moved {
        int primary = 0;
        int alt = 0;
    };
    /// Keeps each shown cursor's row visible: `cursorRow` is the shown screen's cursor,
    /// `primaryCursorRow` the primary screen's own while the alternate one is shown (where the
    /// program left it). Shrinking pushes the primary screen's rows above its cursor into the
    /// scrollback whichever screen is shown, and drops the alternate screen's rows above its cursor
    /// while it is shown; growing takes lines back from the scrollback while the primary screen is
    /// shown.
    Moved resize(int rows, int cols, int cursorRow, int primaryCursorRow);
    /// Switches to the alternate screen, as it was left, or back to the primary one.
    void setAltScreen(bool on);
    /// Blanks the alternate screen, shown or not.
    void clearAltScreen();
    void clearScrollback();

    // Damage: rows changed since the last takeDamage().
    bool hasDamage() const { return m_anyDirty; }
    /// Marks and returns the dirty visible rows, and clears them.
    std::vector<int> takeDamage();
    void markAllDirty();
    /// Lines that have left the top of the primary screen so far; lets a view keep its
    /// scrolled-back position steady while output arrives.
    quint64 linesScrolledOff() const { return m_linesScrolledOff; }

    /// What the edits (scrolls other than the line feed at the bottom of the whole screen, erases,
    /// moved rectangles) have done so far: cells written or moved (a line's copy into the
    /// scrollback is its own, not the edit's), and places of rows moved in the screens' order.
    /// For tests that an edit's cost does not grow with the screen; the paths of characters and
    /// full-screen line feeds are not counted.
    struct Work {
        quint64 cells = 0;
        quint64 rows = 0;
    };
    Work work() const { return m_work; }

private:
    // Lines that have left the top of the primary screen, oldest first, at most `limit` of them.
    // A cell takes 16 bytes on screen but a line's cells mostly share their look, so a line is
    // kept packed: its characters (with their widths) one word each, then one run of three words
    // for each stretch of cells with the same colours and attributes. The packed lines lie one
    // after the other in one ring of words, each line in one piece (a line that would not fit
    // before the end of the ring starts again at its beginning); an index ring says where each
    // line is. Output thus writes its lines in sequence into memory a fraction of the size of
    // their cells, which stays in cache far longer. The ring grows when a line finds no room,
    // and never drops a line to make room: only the limit drops lines.
    class Scrollback {
    public:
        Scrollback() = default;
        ~Scrollback() { std::free(m_words); }
        Scrollback(const Scrollback &) = delete;
        Scrollback &operator=(const Scrollback &) = delete;

        int count() const { return int(m_count); }
        int limit() const { return m_limit; }
        /// Drops the oldest lines beyond the new limit at once.
        void setLimit(int lines);
        /// Appends a line (its cells are copied), dropping the oldest at the limit. A line where the
        /// room for it is known, once per line of output, is packed (a short one copied whole after
        /// a header word) and gets an index entry, nothing else.
        Q_ALWAYS_INLINE void push(const Row &row)
        {
            if (!tryPushShort(row))
                pushLong(row);
        }
        /// push() for a line of a few cells, as most short output is, where the room for it is
        /// known and the oldest line, if one must go, goes by its index alone: calls nothing, so
        /// that a caller that tail-calls the rest pays no stack frame for it. False, and nothing
        /// changed, for every other line. (No room is known while the limit is below two lines,
        /// see renewWriteLimit().)
        Q_ALWAYS_INLINE bool tryPushShort(const Row &row)
        {
            const size_t size = row.size();
            const bool full = m_count == size_t(m_limit);
            Q_ASSERT(row.capacity() >= kFewCells); // as every primary row has (see makeRoom())
            if (size > kFewCells || m_endOffset + kFewCellsRoom > m_writeLimit || (!full && m_count == m_slots))
                return false;
            quint32 *out = m_words + m_endOffset;
            out[0] = kWholeCells;
            // As many cells as the row can have copied without a loop, the ones past its end landing
            // where the next line goes.
            copyFewCells(row.begin(), out + 1);
            commit(size, 1 + size * kCellWords, full);
            return true;
        }
        /// push() for a line tryPushShort() did not take (or any line): packed in place where the
        /// room for it is known, else through pushAny().
        Q_NEVER_INLINE void pushLong(const Row &row);
        /// 0 is the oldest line.
        Line at(size_t index) const;
        /// Removes the newest line, its cells copied into `into`.
        void takeNewest(Row &into);
        /// Drops every line and gives the storage back.
        void clear();

        // A line of at most this many cells is kept as whole cells: it takes little room either
        // way, and copying it costs less than packing it.
        static constexpr size_t kShortLine = 16;
        // A line of at most this many cells is copied by tryPushShort(), as many cells at once.
        static constexpr size_t kFewCells = 8;
        // A stored line's header flag: the cells follow whole.
        static constexpr quint32 kWholeCells = 0x80000000u;
        static constexpr size_t kCellWords = sizeof(Cell) / sizeof(quint32);

    private:
        static constexpr size_t kPrefetchAhead = 64; // words: a cache line past the next line's start
        struct Entry {
            quint64 start; // position in the ring counted from its creation: lap * capacity + offset
            quint32 size; // cells
            quint32 offset; // start % capacity
        };
        const Entry &entry(size_t index) const { return m_entries[(m_first + index) & m_mask]; }
        static size_t pack(const Row &row, quint32 *__restrict out);
        static Q_ALWAYS_INLINE void copyCells(const Cell *__restrict cells, size_t size, quint32 *__restrict out)
        {
#if defined(__SSE2__) && defined(__GNUC__)
            // Two cells a turn: a short line is a handful of them, and the loop's own count and
            // test would otherwise cost as much as the copying.
            size_t i = 0;
            for (; i + 2 <= size; i += 2) {
                __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cells + i));
                __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cells + i + 1));
                // Keeps the compiler from turning the loop back into a call to memcpy.
                asm("" : "+x"(first), "+x"(second));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i * kCellWords), first);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + (i + 1) * kCellWords), second);
            }
            if (i < size)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i * kCellWords),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(cells + i)));
#else
            std::memcpy(out, static_cast<const void *>(cells), size * sizeof(Cell));
#endif
        }
        static constexpr size_t kFewCellsRoom = 1 + kFewCells * kCellWords;
        static Q_ALWAYS_INLINE void copyFewCells(const Cell *__restrict cells, quint32 *__restrict out)
        {
#if defined(__SSE2__)
#pragma GCC unroll 8
            for (size_t i = 0; i < kFewCells; ++i)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i * kCellWords),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(cells + i)));
#else
            std::memcpy(out, static_cast<const void *>(cells), kFewCells * sizeof(Cell));
#endif
        }
        /// Indexes the line just written at m_endOffset, dropping the oldest (by its index) when full.
        Q_ALWAYS_INLINE void commit(size_t size, size_t words, bool full)
        {
            if (full) {
                m_first = (m_first + 1) & m_mask;
                --m_count;
            }
            m_entries[(m_first + m_count) & m_mask] = Entry{m_end, quint32(size), quint32(m_endOffset)};
            ++m_count;
            m_end += words;
            m_endOffset += words;
            // The next lines go right after this one, into memory last touched a whole scrollback
            // ago: fetching it now lets the state layer's work on them hide the wait (a long line's
            // push fetches as much again as it took, see prefetchNext()).
            __builtin_prefetch(m_words + m_endOffset + kPrefetchAhead, 1, 3);
        }
        /// Fetches the memory a next line as long as this one (`words`) will be written to.
        void prefetchNext(size_t words) const;
        /// push() for any line, and whatever the room: makes room, packs, and renews the room known.
        Q_NEVER_INLINE void pushAny(const Row &row);
        /// How far the next line may be written from m_endOffset on without wrapping or reaching
        /// the oldest line: dropping lines only adds room, so a value once right stays safe.
        void renewWriteLimit()
        {
            if (m_limit < 2) {
                m_writeLimit = 0; // the only line may go: pushAny() starts the ring over then
                return;
            }
            m_writeLimit = m_endOffset + size_t(std::min<quint64>(m_capacity - m_endOffset, oldestStart() + m_capacity - m_end));
        }
        size_t packedWords(const Entry &e) const;
        void unpack(const Entry &e, Cell *out) const;
        void dropOldest();
        void grow(size_t capacity);
        void relayout(size_t capacity);
        quint64 oldestStart() const { return m_count ? m_entries[m_first].start : m_end; }

        int m_limit = 0;
        quint32 *m_words = nullptr;
        size_t m_capacity = 0; // in words
        // (Apart, so that the compiler does not add to them as a pair of vector lanes, which takes
        // more instructions than two adds.)
        quint64 m_end = 0; // where the next line goes, in Entry::start's terms
        size_t m_writeLimit = 0; // see renewWriteLimit(); 0 sends the next line down pushAny()
        size_t m_endOffset = 0; // m_end % m_capacity, or m_capacity when a line ended there
        std::vector<Entry> m_entries; // a ring; its size is a power of two
        size_t m_slots = 0; // m_entries.size()
        size_t m_mask = 0;
        size_t m_first = 0;
        size_t m_count = 0;
    };

    /// A cell of the pen with the character `ch`, written in one store: two overlapping copies
    /// of the pen and a third store for the character cost more than the rest of placing it. The
    /// pen's character is blank, so the character goes in by an or with the pen, which an
    /// aligned pen lets take straight from memory.
    static Q_ALWAYS_INLINE void store(Cell *to, const Cell &pen, char32_t ch)
    {
        Q_ASSERT(pen.ch == 0);
#ifdef __SSE2__
        const __m128i bits = _mm_load_si128(reinterpret_cast<const __m128i *>(&pen));
        const __m128i cell = _mm_or_si128(_mm_cvtsi32_si128(int(ch)), bits);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to), cell);
#else
        *to = pen;
        to->ch = ch;
#endif
    }
    // The place in a ring of the visible row `row` (0 .. 2 * rows - 1) with the ring's top at `top`.
    size_t ringIndex(int top, int row) const
    {
        const int at = top + row;
        return size_t(at >= m_rows ? at - m_rows : at);
    }
    Row &primary(int row) { return *m_primary[ringIndex(m_top, row)]; }
    const Row &primary(int row) const { return *m_primary[ringIndex(m_top, row)]; }
    Row &visible(int row) { return m_alt ? *m_altLines[ringIndex(m_altTop, row)] : primary(row); }
    const Row &visible(int row) const { return m_alt ? *m_altLines[ringIndex(m_altTop, row)] : primary(row); }
    // putGlyph's lookup of its row, kept until rows move or the damage is taken: the kept row
    // is always marked dirty, so that tryPutChar() need not mark it.
    Row &writeRow(int row)
    {
        if (row != m_cachedRow) {
            keepRow(row, visible(row));
            markDirty(row);
        }
        return *m_cachedLine;
    }
    // The row kept for writing, with the place where the next character appends: its end (in
    // storage, the row's own end). Its storage is made room for the whole width and a wide
    // character's two cells past it, so that the appends need not look at how far they may go:
    // a character that fits the width ends within it, and not even one placed past the width could
    // write outside the storage. The appends move the place on as they go; whatever else changes
    // the row's length renews the place, or forgets the row.
    void keepRow(int row, Row &line)
    {
        makeRoom(line);
        m_cachedRow = row;
        m_cachedLine = &line;
        const size_t size = line.size();
        setNextPlace(place(row, int(size)));
        m_lastBreak = kNoBreak;
    }
    // (And at least as many cells as the scrollback copies of a short line without a loop, see
    // Scrollback::tryPushShort().)
    static constexpr size_t kRoomPastWidth = 2;
    void makeRoom(Row &line) const { line.reserve(std::max(size_t(m_cols) + kRoomPastWidth, Scrollback::kFewCells)); }
    // Nothing appends: no place on the screen, nor any the state layer hands over, is kNowhere
    // (row and column -1); put() takes no place off the screen down the fast paths.
    void forgetRow()
    {
        m_cachedRow = -1;
        setNextPlace(kNowhere);
    }
    /// The rows of a screen moved out in the order they are shown (top row first), its ring
    /// emptied; and the other way: rows made the screen's, in that order.
    static std::vector<Row> takeRows(std::vector<Row> &store, std::vector<Row *> &ring, int &top);
    static void setRows(std::vector<Row> &store, std::vector<Row *> &ring, int &top, std::vector<Row> rows);
    /// Rows [from, to) of the shown screen move up `by` rows (down, when negative; 0 < |by| < to -
    /// from): the rows pushed out at one edge come in at the other, for the caller to blank.
    void shiftRows(int from, int to, int by);
    /// Rotates the ring's places of the visible rows [from, from + count) (counted round the ring)
    /// left by `by`.
    void rotateRing(std::vector<Row *> &ring, int top, int from, int count, int by);
    /// intern() for any grapheme: looked up in the table, or added to it.
    Q_NEVER_INLINE char32_t internAny(std::u32string_view chars);
    // Where a grapheme of two to six characters is kept among the ones met last: mixed so that
    // the length too moves the top bits, which pick the place (a base with one mark and the same
    // with two would otherwise push each other out).
    static size_t recentSlot(char32_t first, char32_t second, size_t count)
    {
        const quint32 key =
            ((quint32(first) * 0x9e3779b1u + quint32(second)) * 0x85ebca77u + quint32(count)) * 0xc2b2ae3du;
        return key >> (32 - kRecentClusterBits);
    }
    /// put()'s slow path: any place, any width; half of a wide character overwritten leaves a
    /// blank in its other half.
    void putCell(int row, int col, char32_t ch, int width, const Cell &pen);
    /// Columns [from, to) of the row were written over with cells moved from elsewhere: half of a
    /// wide character whose other half is not beside it any more, at either edge, becomes a
    /// blank, so that no two glyphs overlap.
    void mendWideHalves(Row &row, int from, int to);
    void markDirty(int row)
    {
        m_dirty[row] = 1;
        m_anyDirty = true;
    }
    /// Rows [from, to): a scroll marks its region again and again, which is kept as one span
    /// rather than a flag per row where it meets the span already marked.
    void markDirty(int from, int to);
    void blankLine(Row &line, TerminalColor bg) const;
    void scrollRegion(Rect rect, int downward, int rightward, TerminalColor bg);
    bool isLineFeed(quint64 rowEdges, quint64 colEdges, int downward, int rightward) const
    {
        return rowEdges == m_lineFeedRows && colEdges == m_lineFeedCols && downward == 1 && rightward == 0;
    }
    // The primary screen's top row to the scrollback, its storage made the new, blank bottom row.
    void pushBlankLine(TerminalColor bg)
    {
        Row &bottom = *m_primary[size_t(m_top)];
        m_scrollback.push(bottom);
        newBottomRow(bottom, bg);
    }
    // The top row, once in the scrollback, made the new bottom row, and kept for writing: the
    // next character most likely goes there.
    Q_ALWAYS_INLINE void newBottomRow(Row &bottom, TerminalColor bg)
    {
        m_top = m_top + 1 == m_rows ? 0 : m_top + 1;
        ++m_linesScrolledOff;
        if (Q_LIKELY(bg.isDefault())) {
            bottom.clear();
            Q_ASSERT(bottom.capacity() >= size_t(m_cols) + kRoomPastWidth); // every primary row has it
            m_cachedRow = m_rows - 1;
            m_cachedLine = &bottom;
            setNextPlace(place(m_rows - 1, 0));
            m_lastBreak = kNoBreak;
        } else {
            blankLine(bottom, bg);
            keepRow(m_rows - 1, bottom);
        }
    }
    /// What scroll() compares the rectangle with: the whole primary screen (nothing while the
    /// alternate screen is shown).
    void renewLineFeedEdges()
    {
        m_lineFeedRows = m_alt ? kNowhere : place(0, m_rows);
        m_lineFeedCols = place(0, m_cols);
    }

    int m_rows;
    int m_cols;
    bool m_alt = false;
    // The primary screen's rows, in m_primaryRows, shown in the order of the ring m_primary whose top
    // row is m_top; each with room for the width and more (see keepRow()), so that a row coming
    // round at the bottom need not be looked at for it. A row keeps its place in m_primaryRows until
    // the screen is resized. The alternate screen's the same way.
    std::vector<Row> m_primaryRows;
    std::vector<Row *> m_primary;
    int m_top = 0;
    Scrollback m_scrollback;
    std::vector<Row> m_altRows;
    std::vector<Row *> m_altLines;
    int m_altTop = 0;
    std::vector<Row *> m_ringScratch; // rotateRing()'s
    Work m_work;
    std::vector<quint8> m_dirty;
    int m_dirtyFrom = 0, m_dirtyTo = 0; // a span of dirty rows besides m_dirty's
    bool m_anyDirty = true;
    bool m_allDirty = false; // every visible row, whatever m_dirty says (a scroll)
    quint64 m_linesScrolledOff = 0;
    // No position the state layer hands over (row and column -1).
    static constexpr quint64 kNowhere = ~quint64(0);
    // Where penChanged() last noted a break: kNoBreak, a place the state layer never hands over (row
    // and column -2), once the row kept for writing is renewed.
    static constexpr quint64 kNoBreak = ~quint64(1);
    quint64 m_lastBreak = kNoBreak;
    quint64 m_lineFeedRows = kNowhere;
    quint64 m_lineFeedCols = kNowhere;
    int m_cachedRow = -1;
    Row *m_cachedLine = nullptr;
    // Where the next character appends, as place() gives it, kept as its two halves so that
    // appending moves it on by an add to the column alone.
    struct Place {
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
        quint32 row = ~0u;
        quint32 col = ~0u;
#else
        quint32 col = ~0u;
        quint32 row = ~0u;
#endif
    };
    Place m_nextPlace; // kNowhere
    quint64 nextPlace() const
    {
        quint64 at;
        std::memcpy(&at, &m_nextPlace, sizeof at);
        return at;
    }
    void setNextPlace(quint64 at) { std::memcpy(static_cast<void *>(&m_nextPlace), &at, sizeof at); }
    struct ClusterHash {
        using is_transparent = void;
        size_t operator()(std::u32string_view chars) const noexcept { return std::hash<std::u32string_view>{}(chars); }
    };
    std::vector<std::u32string> m_clusters;
    // Looked up by view, so that a grapheme seen before costs no allocation.
    std::unordered_map<std::u32string, char32_t, ClusterHash, std::equal_to<>> m_clusterIndex;
    // The same graphemes come back again and again (an accent, a skin tone, a family): the last
    // ones interned, by their first two characters, answer without hashing the whole grapheme.
    struct RecentCluster {
        char32_t chars[6] = {}; // as many as the state layer keeps in one cell
        size_t count = 0; // 0: empty
        char32_t id = 0;
    };
    static constexpr int kRecentClusterBits = 6;
    static constexpr size_t kRecentClusters = size_t(1) << kRecentClusterBits; // picked by a hash's top bits
    RecentCluster m_recentClusters[kRecentClusters];
};
