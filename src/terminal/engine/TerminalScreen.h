#pragma once

// The screen model the emulator's state layer draws into: the visible rows, a bounded
// scrollback above them, an alternate screen without scrollback, and per-row damage.
//
// Rows live in one deque, scrollback first: a full-screen scroll pushes blank rows at the end
// and moves the boundary, so scrolling costs the same whatever the size of the scrollback.
// Line numbers: 0 .. rows()-1 are the visible rows, -1 .. -scrollbackCount() the scrollback
// (-1 is the newest). Not a QObject; the surface owns it and tells the world.

#include "terminal/engine/TerminalCell.h"

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

class TerminalScreen {
public:
    enum Attribute : quint8 {
        Bold = 1,
        Underline = 2,
        Italic = 4,
        Inverse = 8,
        Strike = 16,
    };

    /// 16 bytes. `ch` is a code point, 0 for a blank, or kClusterFlag | an index into the
    /// grapheme table when marks are combined with the base.
    struct Cell {
        char32_t ch = 0;
        TerminalColor fg;
        TerminalColor bg;
        quint8 attrs = 0;
        qint8 width = 1;
    };
    static constexpr char32_t kClusterFlag = 0x80000000u;

    /// A row's cells: a vector of trivially copyable cells whose append stays small enough to be
    /// inlined where every character of output is placed (std::vector's is not).
    class Line {
    public:
        Line() = default;
        Line(const Line &other) { *this = other; }
        Line(Line &&other) noexcept
            : m_data(std::exchange(other.m_data, nullptr))
            , m_size(std::exchange(other.m_size, 0))
            , m_capacity(std::exchange(other.m_capacity, 0))
        {
        }
        Line &operator=(const Line &other)
        {
            if (this != &other) {
                clear();
                reserve(other.m_size);
                if (other.m_size)
                    std::memcpy(m_data, other.m_data, other.m_size * sizeof(Cell));
                m_size = other.m_size;
            }
            return *this;
        }
        Line &operator=(Line &&other) noexcept
        {
            if (this != &other) {
                std::free(m_data);
                m_data = std::exchange(other.m_data, nullptr);
                m_size = std::exchange(other.m_size, 0);
                m_capacity = std::exchange(other.m_capacity, 0);
            }
            return *this;
        }
        ~Line()
        {
            if (m_data)
                std::free(m_data);
        }
        friend void swap(Line &a, Line &b) noexcept
        {
            std::swap(a.m_data, b.m_data);
            std::swap(a.m_size, b.m_size);
            std::swap(a.m_capacity, b.m_capacity);
        }

        size_t size() const { return m_size; }
        size_t capacity() const { return m_capacity; }
        bool empty() const { return m_size == 0; }
        Cell &operator[](size_t i) { return m_data[i]; }
        const Cell &operator[](size_t i) const { return m_data[i]; }
        Cell *begin() { return m_data; }
        Cell *end() { return m_data + m_size; }
        const Cell *begin() const { return m_data; }
        const Cell *end() const { return m_data + m_size; }
        Cell &back() { return m_data[m_size - 1]; }

        void reserve(size_t n)
        {
            if (n > m_capacity)
                grow(n);
        }
        Q_ALWAYS_INLINE Cell &emplace_back()
        {
            if (Q_UNLIKELY(m_size == m_capacity))
                grow(std::max<size_t>(16, m_capacity * 2));
            Cell *c = m_data + m_size++;
            *c = Cell{};
            return *c;
        }
        /// The next cell, uninitialised; only when size() < capacity().
        Cell &appendWithinCapacity() { return m_data[m_size++]; }
        /// New cells are blanks.
        void resize(size_t n)
        {
            reserve(n);
            for (size_t i = m_size; i < n; ++i)
                m_data[i] = Cell{};
            m_size = n;
        }
        void assign(size_t n, const Cell &value)
        {
            reserve(n);
            std::fill(m_data, m_data + n, value);
            m_size = n;
        }
        /// Keeps the storage.
        void clear() { m_size = 0; }

    private:
        Q_NEVER_INLINE void grow(size_t n)
        {
            void *data = std::realloc(m_data, n * sizeof(Cell));
            if (!data)
                throw std::bad_alloc();
            m_data = static_cast<Cell *>(data);
            m_capacity = n;
        }

        Cell *m_data = nullptr;
        size_t m_size = 0;
        size_t m_capacity = 0;
    };
    static_assert(std::is_trivially_copyable_v<Cell>, "lines copy their cells as bytes");

    /// What new glyphs are drawn with.
    struct Pen {
        TerminalColor fg;
        TerminalColor bg;
        quint8 attrs = 0;
    };

    struct Rect {
        int startRow, endRow, startCol, endCol; // end exclusive
    };

    static constexpr int kDefaultScrollback = 10000;

    TerminalScreen(int rows, int cols, int scrollbackLimit = kDefaultScrollback);

    int rows() const { return m_rows; }
    int cols() const { return m_cols; }
    int scrollbackCount() const { return int(m_lines.size()) - m_rows; }
    int scrollbackLimit() const { return m_scrollbackLimit; }
    /// Drops the oldest lines beyond the new limit at once.
    void setScrollbackLimit(int lines);
    bool altScreen() const { return m_alt; }

    /// A visible row (0 .. rows-1) or a scrollback line (-1 .. -scrollbackCount). A line holds
    /// cells up to its last written one: the cells past its end are blanks on the default
    /// background. A scrollback line keeps the width it had, which can exceed cols().
    const Line &line(int row) const;
    /// The grapheme of a cell (base and marks), empty for a blank or a wide character's right half.
    QString cellText(const Cell &cell) const;
    TerminalCell cell(int row, int col) const;
    /// The row's text, blank cells as spaces, trailing blanks trimmed.
    QString lineText(int row) const;
    /// Text of columns [startCol, endCol) of a line, trailing blanks trimmed.
    QString lineText(int row, int startCol, int endCol) const;

    // Drawing, from the emulator's callbacks.
    void putGlyph(int row, int col, const char32_t *chars, int count, int width, const Pen &pen);
    /// One code point of width 1, the common case, kept short: it runs for every character of
    /// output.
    Q_ALWAYS_INLINE void putChar(int row, int col, char32_t ch, const Pen &pen)
    {
        if (!tryPutChar(row, col, ch, pen))
            putGlyph(row, col, &ch, 1, 1, pen);
    }
    /// putChar's fast path: appending to a line within its storage, or replacing a narrow
    /// character followed by a cell that is not the right half of a wide one. False (and nothing
    /// changed) for everything else, which putGlyph() handles. Calls nothing, so that a caller
    /// that tail-calls the slow path pays no stack frame for the fast one.
    Q_ALWAYS_INLINE bool tryPutChar(int row, int col, char32_t ch, const Pen &pen)
    {
        if (unsigned(row) >= unsigned(m_rows) || unsigned(col) >= unsigned(m_cols) || row != m_cachedRow)
            return false;
        Line &l = *m_cachedLine;
        const size_t size = l.size();
        const size_t at = size_t(col);
        Cell *c;
        if (at == size && size < l.capacity()) {
            c = &l.appendWithinCapacity();
        } else if (at + 1 < size && l[at].width == 1 && l[at + 1].width != 0) {
            c = &l[at];
        } else {
            return false;
        }
        c->ch = ch;
        c->fg = pen.fg;
        c->bg = pen.bg;
        c->attrs = pen.attrs;
        c->width = 1;
        m_dirty[row] = 1;
        m_anyDirty = true;
        return true;
    }
    void erase(const Rect &rect, TerminalColor bg);
    /// Scrolls the rectangle: positive `downward` moves its content up (new blank lines at the
    /// bottom), positive `rightward` moves it left. Lines leaving the top of the primary screen
    /// from a full-width region that starts at row 0 go to the scrollback.
    void scroll(const Rect &rect, int downward, int rightward, TerminalColor bg);
    void moveRect(const Rect &dest, const Rect &src);
    /// Keeps the cursor's row visible: shrinking pushes top rows into the scrollback, growing
    /// takes lines back from it. Gives how many rows the content moved down (negative: up).
    int resize(int rows, int cols, int cursorRow);
    /// Switches to the cleared alternate screen or back to the primary one.
    void setAltScreen(bool on);
    void clearScrollback();

    // Damage: rows changed since the last takeDamage().
    bool hasDamage() const { return m_anyDirty; }
    /// Marks and returns the dirty visible rows, and clears them.
    std::vector<int> takeDamage();
    bool isDirty(int row) const { return m_allDirty || m_dirty[row] != 0; }
    void markAllDirty();
    /// Lines that have left the top of the primary screen so far; lets a view keep its
    /// scrolled-back position steady while output arrives.
    quint64 linesScrolledOff() const { return m_linesScrolledOff; }

private:
    Line &visible(int row) { return m_alt ? m_altLines[row] : m_lines[m_lines.size() - m_rows + row]; }
    const Line &visible(int row) const
    {
        return m_alt ? m_altLines[row] : m_lines[m_lines.size() - m_rows + row];
    }
    // putGlyph's lookup of its row, kept until rows move.
    Line &writeRow(int row)
    {
        if (row != m_cachedRow) {
            m_cachedLine = &visible(row);
            m_cachedRow = row;
        }
        return *m_cachedLine;
    }
    void forgetRow() { m_cachedRow = -1; }
    char32_t intern(const char32_t *chars, int count);
    void markDirty(int row)
    {
        m_dirty[row] = 1;
        m_anyDirty = true;
    }
    void markDirty(int from, int to);
    void blankLine(Line &line, TerminalColor bg) const;
    void pushBlankLine(TerminalColor bg);
    void pushBlankLines(int count, TerminalColor bg);
    void trimScrollback();

    int m_rows;
    int m_cols;
    int m_scrollbackLimit;
    bool m_alt = false;
    std::deque<Line> m_lines; // scrollback then the primary screen's rows
    std::vector<Line> m_altLines;
    std::vector<quint8> m_dirty;
    bool m_anyDirty = true;
    bool m_allDirty = false; // every visible row, whatever m_dirty says (a scroll)
    quint64 m_linesScrolledOff = 0;
    int m_cachedRow = -1;
    Line *m_cachedLine = nullptr;
    std::vector<std::u32string> m_clusters;
    std::unordered_map<std::u32string, char32_t> m_clusterIndex;
};
