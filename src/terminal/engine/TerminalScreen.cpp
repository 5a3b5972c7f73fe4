#include "terminal/engine/TerminalScreen.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

static_assert(sizeof(TerminalScreen::Cell) == 16, "a screen of cells stays compact");

namespace {

// Interned graphemes with marks are rare; past this many distinct ones only the base is kept, so
// a stream of random marks cannot grow the table without bound.
constexpr size_t kMaxClusters = 65536;

} // namespace

TerminalScreen::TerminalScreen(int rows, int cols, int scrollbackLimit)
    : m_rows(std::max(1, rows)), m_cols(std::max(1, cols)), m_scrollbackLimit(std::max(0, scrollbackLimit))
{
    m_lines.resize(m_rows);
    for (Line &line : m_lines)
        blankLine(line, {});
    m_altLines.resize(m_rows);
    for (Line &line : m_altLines)
        blankLine(line, {});
    m_dirty.assign(m_rows, 1);
}

void TerminalScreen::setScrollbackLimit(int lines)
{
    m_scrollbackLimit = std::max(0, lines);
    trimScrollback();
}

void TerminalScreen::trimScrollback()
{
    forgetRow();
    while (scrollbackCount() > m_scrollbackLimit)
        m_lines.pop_front();
}

void TerminalScreen::clearScrollback()
{
    forgetRow();
    while (scrollbackCount() > 0)
        m_lines.pop_front();
}

const TerminalScreen::Line &TerminalScreen::line(int row) const
{
    if (row >= 0)
        return visible(row);
    return m_lines[m_lines.size() - m_rows + row];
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
    const Line &l = line(row);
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
    const Line &l = line(row);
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

char32_t TerminalScreen::intern(const char32_t *chars, int count)
{
    std::u32string key(chars, size_t(count));
    const auto found = m_clusterIndex.find(key);
    if (found != m_clusterIndex.end())
        return found->second;
    if (m_clusters.size() >= kMaxClusters)
        return chars[0];
    const char32_t id = kClusterFlag | char32_t(m_clusters.size());
    m_clusters.push_back(key);
    m_clusterIndex.emplace(std::move(key), id);
    return id;
}

void TerminalScreen::putGlyph(int row, int col, const char32_t *chars, int count, int width, const Pen &pen)
{
    if (row < 0 || row >= m_rows || col < 0 || col >= m_cols || count <= 0)
        return;
    Line &l = writeRow(row);
    const int wide = width >= 2 && col + 1 < m_cols ? 2 : 1;
    const int size = int(l.size());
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
    c.ch = count == 1 ? chars[0] : intern(chars, count);
    c.fg = pen.fg;
    c.bg = pen.bg;
    c.attrs = pen.attrs;
    c.width = qint8(wide);
    if (wide == 2) {
        Cell &rightHalf = l[col + 1];
        rightHalf.ch = 0;
        rightHalf.fg = pen.fg;
        rightHalf.bg = pen.bg;
        rightHalf.attrs = pen.attrs;
        rightHalf.width = 0;
    }
    markDirty(row);
}

void TerminalScreen::blankLine(Line &line, TerminalColor bg) const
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
    // Every scroll marks the whole screen: one memset, not a loop per row.
    std::memset(m_dirty.data() + from, 1, size_t(to - from));
    m_anyDirty = true;
}

void TerminalScreen::markAllDirty()
{
    markDirty(0, m_rows);
}

std::vector<int> TerminalScreen::takeDamage()
{
    std::vector<int> rows;
    if (!m_anyDirty)
        return rows;
    for (int row = 0; row < m_rows; ++row) {
        if (m_allDirty || m_dirty[row]) {
            rows.push_back(row);
            m_dirty[row] = 0;
        }
    }
    m_anyDirty = m_allDirty = false;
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
        Line &l = visible(row);
        const int size = int(l.size());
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
            l.resize(size_t(endCol));
        std::fill(l.begin() + startCol, l.begin() + endCol, blank);
    }
    markDirty(startRow, endRow);
}

void TerminalScreen::pushBlankLine(TerminalColor bg)
{
    if (scrollbackCount() >= m_scrollbackLimit) {
        // Full (or no) scrollback: the oldest line's storage becomes the new bottom row.
        m_lines.push_back(std::move(m_lines.front()));
        m_lines.pop_front();
    } else {
        m_lines.emplace_back();
    }
    Line &bottom = m_lines.back();
    blankLine(bottom, bg);
    // The next character most likely goes to the new bottom row.
    if (m_alt) {
        forgetRow();
    } else {
        m_cachedRow = m_rows - 1;
        m_cachedLine = &bottom;
    }
    ++m_linesScrolledOff;
}

void TerminalScreen::pushBlankLines(int count, TerminalColor bg)
{
    for (int i = 0; i < count; ++i)
        pushBlankLine(bg);
}

void TerminalScreen::scroll(const Rect &r, int downward, int rightward, TerminalColor bg)
{
    if (downward == 1 && rightward == 0 && !m_alt && r.startRow <= 0 && r.endRow >= m_rows && r.startCol <= 0 &&
        r.endCol >= m_cols) {
        // A line feed on the last row, once per line of ordinary output: kept short.
        pushBlankLine(bg);
        m_allDirty = m_anyDirty = true;
        return;
    }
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
            pushBlankLines(n, bg);
            if (rect.endRow < m_rows) {
                // The rows below the region went up with the rest; put them back in place.
                const auto base = m_lines.begin() + (qsizetype(m_lines.size()) - m_rows);
                std::rotate(base + (rect.endRow - n), base + (m_rows - n), base + m_rows);
            }
        } else {
            const auto rotateRows = [&](auto first) {
                auto begin = first + rect.startRow, end = first + rect.endRow;
                if (downward > 0)
                    std::rotate(begin, begin + n, end);
                else
                    std::rotate(begin, end - n, end);
            };
            if (m_alt)
                rotateRows(m_altLines.begin());
            else
                rotateRows(m_lines.begin() + (qsizetype(m_lines.size()) - m_rows));
            const int blankFrom = downward > 0 ? rect.endRow - n : rect.startRow;
            for (int row = blankFrom; row < blankFrom + n; ++row)
                blankLine(visible(row), bg);
        }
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
    std::vector<Cell> segment(static_cast<size_t>(width));
    const bool upwards = dest.startRow <= src.startRow;
    for (int i = 0; i < height; ++i) {
        const int k = upwards ? i : height - 1 - i;
        const Line &from = visible(src.startRow + k);
        const int available = std::clamp(int(from.size()) - src.startCol, 0, width);
        std::fill(segment.begin(), segment.end(), Cell{});
        std::copy(from.begin() + src.startCol, from.begin() + src.startCol + available, segment.begin());
        Line &to = visible(dest.startRow + k);
        if (int(to.size()) < dest.startCol + width)
            to.resize(size_t(dest.startCol + width));
        std::copy(segment.begin(), segment.end(), to.begin() + dest.startCol);
    }
    markDirty(dest.startRow, dest.startRow + height);
}

int TerminalScreen::resize(int rows, int cols, int cursorRow)
{
    forgetRow();
    rows = std::max(1, rows);
    cols = std::max(1, cols);
    int moved = 0;
    const int oldRows = m_rows;

    // Primary screen.
    if (rows < oldRows) {
        const int excess = oldRows - rows;
        // Rows above the cursor that no longer fit go to the scrollback; the rest of the excess
        // comes off the bottom.
        const int pushed = m_alt ? 0 : std::clamp(cursorRow + 1 - rows, 0, excess);
        for (int i = 0; i < excess - pushed; ++i)
            m_lines.pop_back();
        if (!m_alt) {
            moved = -pushed;
            m_linesScrolledOff += quint64(pushed);
        }
    } else if (rows > oldRows) {
        const int extra = rows - oldRows;
        const int pulled = m_alt ? 0 : std::min(extra, scrollbackCount());
        for (int i = 0; i < extra - pulled; ++i)
            m_lines.emplace_back();
        if (!m_alt)
            moved = pulled;
    }
    m_rows = rows;
    m_cols = cols;
    Cell blank;
    for (int row = 0; row < rows; ++row) {
        Line &l = m_lines[m_lines.size() - rows + row];
        if (int(l.size()) > cols)
            l.resize(size_t(cols));
        if (int(l.size()) == cols && l[cols - 1].width == 2) // a wide character cut in half
            l[cols - 1] = blank;
    }
    trimScrollback();

    // Alternate screen: cut or extended at the bottom.
    m_altLines.resize(size_t(rows));
    for (Line &l : m_altLines) {
        if (int(l.size()) > cols)
            l.resize(size_t(cols));
        if (int(l.size()) == cols && l[cols - 1].width == 2)
            l[cols - 1] = blank;
    }

    m_dirty.assign(size_t(rows), 1);
    m_anyDirty = true;
    return moved;
}

void TerminalScreen::setAltScreen(bool on)
{
    forgetRow();
    if (on == m_alt)
        return;
    m_alt = on;
    if (on) {
        for (Line &l : m_altLines)
            blankLine(l, {});
    }
    markAllDirty();
}
