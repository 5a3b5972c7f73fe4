/*
 * Turns a stream of terminal output bytes into changes on a TerminalScreen and into replies.
 * `write` sends printable ASCII runs, UTF-8 and C0 controls down fast paths and hands escape
 * sequences to `m_parser`; each finished sequence goes through `dispatch` to `escape`, `csi`,
 * `csiPrivate` or `string`. The object keeps the cursor, margins, pen, character sets, tab stops
 * and modes, and drives the screen through put, scroll and erase calls. A work budget lets `write`
 * stop partway. It returns how many bytes it took, and half-read UTF-8 or sequences wait in the
 * state and the parser for the next call. Anything that changes character sets, single shifts,
 * insert mode or autowrap calls `renewDirectText`, because `m_directText` selects the fast ASCII
 * path.
 */
#include "terminal/engine/TerminalState.h"

#include "terminal/engine/TerminalCharWidth.h"

#include <QList>

#include <algorithm>
#include <cstring>

namespace {

// Printed once for each malformed or rejected UTF-8 sequence.
constexpr char32_t kReplacement = 0xfffd;
// The longest run of text a budgeted write takes between two looks at its budget.
constexpr qsizetype kBudgetedRun = 1024;

// DEC special graphics: 0x5f to 0x7e as line drawing and symbols.
constexpr char16_t kDecGraphics[] = {
    0x00a0, // _ blank
    0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1, // ` a b c d e f g
    0x2424, 0x240b, 0x2518, 0x2510, 0x250c, 0x2514, 0x253c, 0x23ba, // h i j k l m n o
    0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c, 0x2524, 0x2534, 0x252c, // p q r s t u v w
    0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7, // x y z { | } ~
};

bool isPrintableAscii(unsigned char c)
{
    // Unsigned wraparound makes this one compare cover 0x20 to 0x7e. A control such as 0x0a gives
    // a huge value, and DEL (0x7f) gives exactly 0x5f, so both fall outside.
    return unsigned(c - 0x20) < 0x5f;
}

} // namespace

TerminalState::TerminalState(TerminalScreen &screen)
    : m_screen(screen), m_rows(screen.rows()), m_cols(screen.cols())
{
    // Both read m_rows and m_cols, so they run only after those are taken from the screen.
    resetMargins();
    resetTabs();
}

// ---- Text ---------------------------------------------------------------------------------------

qsizetype TerminalState::write(const char *data, qsizetype size, quint64 budget)
{
    const char *at = data;
    const char *const end = data + size;
    // The budget is looked at in the ground state and after each sequence, where stopping is
    // safe: what is half done (a character's UTF-8, an escape begun by the byte given again) is
    // kept in the state and the parser.
    const quint64 limit = budget == kUnbounded ? kUnbounded : workDone() + budget;
    while (at < end) {
        // Ground state: text and single control bytes are handled here without the parser.
        if (Q_LIKELY(m_parser.inGround())) {
            // Text can be costly too: within narrow margins every few characters wrap and scroll
            // the region. With a budget it goes in runs of bounded length, checked between them.
            const char *stop = end;
            if (Q_UNLIKELY(limit != kUnbounded)) {
                if (workDone() >= limit)
                    break;
                // Capping stop at kBudgetedRun bytes makes printAscii and decodeUtf8 return often
                // enough for the budget to be checked between runs.
                stop = at + std::min<qsizetype>(end - at, kBudgetedRun);
            }
            // A character left half-decoded by the previous call is finished before any ASCII
            // scan. A non-continuation byte then yields one replacement and is read again on the
            // next pass.
            if (Q_UNLIKELY(m_utf8Need > 0)) {
                at = decodeUtf8(at, stop);
                continue;
            }
            // A run of printable ASCII, the bulk of most output, goes to the screen at once.
            const char *run = at;
            while (run < stop && isPrintableAscii(static_cast<unsigned char>(*run)))
                ++run;
            if (run != at) {
                printAscii(at, run);
                at = run;
                continue;
            }
            const auto byte = static_cast<unsigned char>(*at);
            // Bytes 0x80 and up are UTF-8; ESC hands control to the parser. All other bytes,
            // including DEL, go to control, which ignores those it has no case for.
            if (byte >= 0x80) {
                at = decodeUtf8(at, stop);
            } else if (byte == 0x1b) {
                m_parser.startEscape();
                ++at;
            } else {
                control(byte);
                ++at;
            }
            continue;
        }
        // Parameters and string bodies are taken in bulk by the parser. If they run to the end of
        // the input, nothing is left to step.
        if (m_parser.inCsiParams()) {
            at = m_parser.takeCsiParams(at, end);
            if (at == end)
                break;
        } else if (m_parser.inStringBody()) {
            at = m_parser.takeStringBody(at, end);
            if (at == end)
                break;
        }
        bool consumed = true;
        const TerminalParser::Event event = m_parser.step(static_cast<unsigned char>(*at), consumed);
        // When step reports it did not take the byte, the loop looks at the same byte again, in
        // whatever state step left.
        if (consumed)
            ++at;
        if (event != TerminalParser::Event::None) {
            dispatch(event);
            // A costly sequence can overshoot the limit. The check comes only once it is
            // dispatched, so each sequence runs whole.
            if (Q_UNLIKELY(limit != kUnbounded) && workDone() >= limit)
                break;
        }
    }
    // Bytes taken. Anything after this offset is to be given again in a later call.
    return at - data;
}

// Prints at most one character per call. If the input ends mid-sequence, it returns at the end
// with m_utf8Need, m_utf8 and m_utf8Min holding the partial state.
const char *TerminalState::decodeUtf8(const char *at, const char *end)
{
    while (at < end) {
        const auto byte = static_cast<unsigned char>(*at);
        if (m_utf8Need > 0) {
            // E2 82 41 gives one replacement for the cut-short sequence. Then the 0x41 is returned
            // unread and prints as 'A'.
            if ((byte & 0xc0) != 0x80) {
                // Cut short: the byte begins whatever comes next.
                m_utf8Need = 0;
                printCodePoint(kReplacement);
                return at;
            }
            // Each continuation byte adds its low six bits below those gathered so far.
            m_utf8 = m_utf8 << 6 | (byte & 0x3f);
            ++at;
            if (--m_utf8Need > 0)
                continue;
            const char32_t ch = m_utf8;
            // Rejected: overlong forms below the minimum for the length, UTF-16 surrogates,
            // anything above 0x10ffff and the two noncharacters. E0 80 80 decodes to 0, which is
            // below 0x800, and F4 90 80 80 decodes to 0x110000; each prints one replacement.
            if (ch < m_utf8Min || (ch >= 0xd800 && ch <= 0xdfff) || ch > 0x10ffff || ch == 0xfffe || ch == 0xffff)
                printCodePoint(kReplacement);
            else
                printCodePoint(ch);
            return at;
        }
        ++at;
        // C0 and C1 could only start overlong two-byte forms, and F5 and up only code points past
        // 0x10ffff, so these ranges leave them out.
        if (byte >= 0xc2 && byte <= 0xdf) {
            m_utf8 = byte & 0x1f;
            m_utf8Need = 1;
            m_utf8Min = 0x80;
        } else if (byte >= 0xe0 && byte <= 0xef) {
            m_utf8 = byte & 0x0f;
            m_utf8Need = 2;
            m_utf8Min = 0x800;
        } else if (byte >= 0xf0 && byte <= 0xf4) {
            m_utf8 = byte & 0x07;
            m_utf8Need = 3;
            m_utf8Min = 0x10000;
        } else {
            printCodePoint(kReplacement); // a continuation byte alone, or a lead byte no character has
            return at;
        }
    }
    return at;
}

// Precondition: from < to, since the last byte is read as to[-1]. Without direct text, each byte
// goes through printCodePoint for translation, insert mode and autowrap handling.
void TerminalState::printAscii(const char *from, const char *to)
{
    if (Q_UNLIKELY(!m_directText)) {
        for (const char *at = from; at < to; ++at)
            printCodePoint(char32_t(static_cast<unsigned char>(*at)));
        return;
    }
    const char *at = from;
    int row = m_row;
    while (at < to) {
        if (m_pendingWrap) {
            wrap();
            row = m_row;
        }
        // Each pass writes as many bytes as fit before the right edge. With right 80, col 75 and
        // 10 bytes, 5 go here, col reaches 80, the cursor stays at 79 with a wrap pending, and the
        // next pass wraps and writes the other 5.
        const int right = rightEdge();
        int col = m_col;
        const qsizetype room = right - col;
        const qsizetype n = std::min<qsizetype>(to - at, room);
        // place carries the column in its upper 32 bits, as the fallback put reads it back. Adding
        // 1 << 32 therefore steps one column right.
        quint64 place = TerminalScreen::place(row, col);
        for (const char *stop = at + n; at < stop; ++at) {
            const char32_t ch = static_cast<unsigned char>(*at);
            if (!m_screen.tryAppendChar(place, ch, m_pen))
                m_screen.put(row, int(place >> 32), ch, 1, m_pen);
            place += quint64(1) << 32;
        }
        col += int(n);
        if (col >= right) {
            m_col = right - 1;
            m_pendingWrap = true; // (autowrap is on for direct text)
        } else {
            m_col = col;
        }
    }
    // Remembered for REP and combining marks. With a wrap pending the cursor still sits on the
    // last glyph; otherwise the glyph is one column to the left.
    m_lastChars[0] = static_cast<unsigned char>(to[-1]);
    m_lastCount = 1;
    m_lastWidth = 1;
    m_lastRow = row;
    m_lastCol = m_pendingWrap ? m_col : m_col - 1;
    m_canRepeat = true;
}

char32_t TerminalState::translate(char32_t ch)
{
    int set = m_gl;
    // A single shift applies to the next character only and is used up even when that character is
    // outside 0x20 to 0x7e. The direct text path is then reassessed.
    if (m_singleShift >= 0) {
        set = m_singleShift;
        m_singleShift = -1;
        renewDirectText();
    }
    if (ch < 0x20 || ch > 0x7e)
        return ch;
    switch (m_charsets[set]) {
    case '0':
        // The table has 32 entries, one for each code from 0x5f to 0x7e, so ch - 0x5f indexes it
        // directly.
        return ch >= 0x5f ? char32_t(kDecGraphics[ch - 0x5f]) : ch;
    case 'A':
        // Set 'A' differs from the default only at '#'.
        return ch == '#' ? char32_t(0x00a3) : ch;
    default:
        return ch;
    }
}

void TerminalState::printCodePoint(char32_t ch)
{
    // Translation is skipped on the direct path. The width decides between drawing a glyph and
    // attaching a mark.
    if (Q_UNLIKELY(ch >= 0x80 && ch < 0xa0))
        return; // C1 controls spelled in UTF-8 are dropped
    if (!m_directText)
        ch = translate(ch);
    const int width = TerminalCharWidth::of(ch);
    if (width == 0) {
        combine(ch);
        return;
    }
    // A fresh glyph starts a new cluster of one character, which marks may later extend.
    m_lastChars[0] = ch;
    m_lastCount = 1;
    putGlyph(ch, width);
}

// Draws m_lastChars (already made one character, `ch`) at the cursor, wrapping first where it
// must, and moves the cursor on.
void TerminalState::putGlyph(char32_t ch, int width)
{
    // A wrap left pending by the previous glyph is carried out before anything is drawn.
    if (m_pendingWrap)
        wrap();
    int right = rightEdge();
    // A width-2 glyph at column 79 of 80 does not fit (81 > 80). It wraps first if autowrap is on.
    if (m_col + width > right) {
        if (m_autowrap) {
            wrap();
            right = rightEdge();
        }
        if (m_col + width > right) {
            // A wide character at the last column with autowrap off is left out, as xterm does.
            m_lastCount = 0;
            m_canRepeat = false;
            return;
        }
    }
    // The same negative sideways shift ICH uses, opening width cells at the cursor before the
    // glyph is drawn there.
    if (m_insert)
        scrollRect(m_row, m_row + 1, m_col, right, 0, -width);
    if (width == 1) {
        if (!m_screen.tryAppendChar(TerminalScreen::place(m_row, m_col), ch, m_pen))
            m_screen.put(m_row, m_col, ch, 1, m_pen);
    } else if (!m_screen.tryAppendWide(TerminalScreen::place(m_row, m_col), ch, m_pen)) {
        m_screen.put(m_row, m_col, ch, width, m_pen);
    }
    m_lastRow = m_row;
    m_lastCol = m_col;
    m_lastWidth = width;
    m_canRepeat = width > 0;
    // A glyph that reaches the edge leaves the cursor on the last column, with a wrap pending when
    // autowrap is on. A width-2 glyph at col 78 of 80 ends there; a width-1 glyph moves the cursor
    // to 79.
    if (m_col + width >= right) {
        m_col = right - 1;
        m_pendingWrap = m_autowrap && width > 0;
    } else {
        m_col += width;
    }
}

// A mark joins the glyph drawn last when the cursor is right after it; otherwise it is drawn on
// its own, without a width.
void TerminalState::combine(char32_t mark)
{
    // With a wrap pending the cursor is on the last glyph, so the spot just after it is one column
    // further.
    const int at = m_pendingWrap ? m_col + 1 : m_col;
    // The mark joins only if the last glyph ends where the cursor is. A wide glyph at col 10 joins
    // a mark with the cursor at 12. A lone mark has width 0, so a second mark joins it while the
    // cursor has not moved.
    if (m_lastCount > 0 && m_lastRow == m_row && m_lastCol + m_lastWidth == at) {
        if (m_lastCount >= kMaxCluster)
            return; // as many marks as a cell keeps
        m_lastChars[m_lastCount++] = mark;
        // The whole cluster is interned as one character and redrawn over the glyph's cell with
        // the glyph's width.
        const char32_t ch = m_screen.intern(m_lastChars, size_t(m_lastCount));
        m_screen.put(m_lastRow, m_lastCol, ch, std::max(m_lastWidth, 0), m_pen);
        return;
    }
    // A lone mark takes no width and does not move the cursor, and REP will not repeat it.
    if (m_pendingWrap)
        wrap();
    m_screen.put(m_row, m_col, mark, 0, m_pen);
    m_lastChars[0] = mark;
    m_lastCount = 1;
    m_lastRow = m_row;
    m_lastCol = m_col;
    m_lastWidth = 0;
    m_canRepeat = false;
}

// REP: the last glyph again, as many times as asked but never past the row.
void TerminalState::repeat(int count)
{
    // Nothing to repeat if no glyph is known or the last one was a lone mark. Nothing is done
    // either when a wrap is pending, since that would start the repeat on the next row.
    if (!m_canRepeat || m_lastCount == 0 || m_pendingWrap)
        return;
    const int width = std::max(m_lastWidth, 1);
    // Room is counted in glyphs. With right 80, col 70 and width 2, a count of 10 becomes 5 glyphs
    // at 70 to 78, and the fifth leaves a wrap pending.
    const int room = (rightEdge() - m_col) / width;
    const int times = std::min(count, room);
    if (times <= 0)
        return;
    const char32_t ch =
        m_lastCount == 1 ? m_lastChars[0] : m_screen.intern(m_lastChars, size_t(m_lastCount));
    const int right = rightEdge();
    for (int i = 0; i < times; ++i)
        putGlyph(ch, width);
    // A repeat that ends before the margin leaves no wrap pending.
    if (m_col + 1 < right)
        m_pendingWrap = false;
}

// ---- Cursor and screen ----------------------------------------------------------------------------

void TerminalState::wrap()
{
    m_pendingWrap = false;
    lineFeed();
    // Back to the left margin when the cursor was within it; otherwise to column 0. The column is
    // 0 too if the margins are inverted.
    m_col = m_col > m_right || m_left > m_right ? 0 : m_left;
}

void TerminalState::lineFeed()
{
    m_pendingWrap = false;
    // Scrolling happens only at the bottom margin with the cursor inside the left and right
    // margins. Below the bottom margin the cursor moves down to the last row and nothing scrolls.
    if (m_row == m_bottom && insideLeftRight()) {
        // The screen reports whether it took the line feed itself, needs its long path, or must be
        // scrolled in the general way.
        switch (m_screen.tryLineFeed(regionRows(), regionCols(), 1, 0, m_pen.bg)) {
        case TerminalScreen::LineFeed::Done:
            return;
        case TerminalScreen::LineFeed::Long:
            m_screen.lineFeedLong();
            return;
        case TerminalScreen::LineFeed::Other:
            m_screen.scroll(regionRows(), regionCols(), 1, 0, m_pen.bg);
            return;
        }
        return;
    }
    if (m_row < m_rows - 1)
        ++m_row;
}

void TerminalState::reverseIndex()
{
    m_pendingWrap = false;
    // At the top margin the region scrolls the other way, by the same shape of call as insert
    // line. Anywhere else the cursor moves up, stopping at row 0.
    if (m_row == m_top && insideLeftRight())
        scrollRect(m_top, m_bottom + 1, m_left, m_right + 1, -1, 0);
    else if (m_row > 0)
        --m_row;
}

void TerminalState::setCursor(int row, int col)
{
    // Clamps to the whole screen, not to the margins; any cursor move cancels a pending wrap.
    m_row = std::clamp(row, 0, m_rows - 1);
    m_col = std::clamp(col, 0, m_cols - 1);
    m_pendingWrap = false;
}

void TerminalState::moveCursorTo(int row, int col)
{
    // In origin mode, coordinates count from the margins' top-left corner and are clamped into
    // them. With top 5 and bottom 12, row 10 becomes 15 and then 12.
    if (m_origin)
        setCursor(std::clamp(m_top + row, m_top, m_bottom), std::clamp(m_left + col, m_left, m_right));
    else
        setCursor(row, col);
}

void TerminalState::scrollRect(int top, int bottom, int left, int right, int downward, int rightward)
{
    // Each pair is packed with place; callers pass bottom and right one past the region, for
    // example m_bottom + 1.
    m_screen.scroll(TerminalScreen::place(top, bottom), TerminalScreen::place(left, right), downward, rightward,
                    m_pen.bg);
}

void TerminalState::eraseRect(int top, int bottom, int left, int right)
{
    // Rows [top, bottom) and columns [left, right), with the pen's background.
    m_screen.erase({top, bottom, left, right}, m_pen.bg);
    // Rows past their end on the default background are erased without touching a cell, but
    // still one by one.
    m_ownWork += quint64(std::max(0, std::min(bottom, m_rows) - std::max(top, 0)));
}

void TerminalState::eraseInDisplay(int mode)
{
    switch (mode) {
    // 0 erases from the cursor to the end, 1 from the start through the cursor's cell, and 2 the
    // whole screen. 3 clears only the scrollback, and other values erase nothing; every mode still
    // clears a pending wrap.
    case 0:
        eraseRect(m_row, m_row + 1, m_col, m_cols);
        eraseRect(m_row + 1, m_rows, 0, m_cols);
        break;
    case 1:
        eraseRect(0, m_row, 0, m_cols);
        eraseRect(m_row, m_row + 1, 0, m_col + 1);
        break;
    case 2:
        eraseRect(0, m_rows, 0, m_cols);
        break;
    case 3:
        m_screen.clearScrollback();
        break;
    default:
        break;
    }
    m_pendingWrap = false;
}

void TerminalState::eraseInLine(int mode)
{
    // Mode 0 erases from the cursor to the end of the row, 1 from the start through the cursor's
    // cell, and 2 the whole row, all ignoring the left and right margins. Other modes erase
    // nothing.
    const int from = mode == 0 ? m_col : 0;
    const int to = mode == 1 ? m_col + 1 : m_cols;
    if (mode >= 0 && mode <= 2)
        eraseRect(m_row, m_row + 1, from, to);
    m_pendingWrap = false;
}

void TerminalState::tab(int count)
{
    // The last stop is the right margin when the cursor is at or left of it; otherwise it is the
    // last column. From col 3, with stops every 8, one tab reaches col 8.
    const int last = m_col <= m_right ? m_right : m_cols - 1;
    while (count-- > 0 && m_col < last) {
        do
            ++m_col;
        while (m_col < last && !m_tabStops[size_t(m_col)]);
    }
}

void TerminalState::backTab(int count)
{
    // The mirror of tab: the left margin bounds the move when the cursor is at or right of it;
    // otherwise column 0 does.
    const int first = m_col >= m_left ? m_left : 0;
    m_pendingWrap = false;
    while (count-- > 0 && m_col > first) {
        do
            --m_col;
        while (m_col > first && !m_tabStops[size_t(m_col)]);
    }
}

void TerminalState::resetTabs()
{
    // One entry per column, with stops at 8, 16 and onward; column 0 is never a stop. resize keeps
    // the vector at m_cols entries so that indexing by column stays in range.
    m_tabStops.assign(size_t(m_cols), 0);
    for (int col = 8; col < m_cols; col += 8)
        m_tabStops[size_t(col)] = 1;
}

void TerminalState::resetMargins()
{
    m_top = 0;
    m_bottom = m_rows - 1;
    m_left = 0;
    m_right = m_cols - 1;
}

void TerminalState::setPen(const Cell &pen)
{
    // The pen is compared byte for byte, so the screen hears of a change only when something
    // differs.
    if (std::memcmp(&pen, &m_pen, sizeof pen) == 0)
        return;
    m_screen.penChanged();
    m_pen = pen;
}

void TerminalState::saveCursor()
{
    m_saved.row = m_row;
    m_saved.col = m_col;
    m_saved.pendingWrap = m_pendingWrap;
    m_saved.pen = m_pen;
    m_saved.origin = m_origin;
    m_saved.cursorVisible = m_cursorVisible;
    std::copy(std::begin(m_charsets), std::end(m_charsets), m_saved.charsets);
    m_saved.gl = m_gl;
    m_cursorSaved = true;
    // Which screen the cursor was saved on decides which screen's shift resize applies to the
    // saved row.
    m_savedOnAlt = m_screen.altScreen();
}

void TerminalState::restoreCursor()
{
    if (!m_cursorSaved) {
        restoreDefaults();
        return;
    }
    // A cursor saved before the screen shrank lands on it.
    setCursor(m_saved.row, m_saved.col);
    // A saved pending wrap comes back only with autowrap on and only if clamping left the position
    // unchanged.
    m_pendingWrap = m_saved.pendingWrap && m_autowrap && m_row == m_saved.row && m_col == m_saved.col;
    setPen(m_saved.pen);
    m_origin = m_saved.origin;
    m_cursorVisible = m_saved.cursorVisible;
    std::copy(std::begin(m_saved.charsets), std::end(m_saved.charsets), m_charsets);
    m_gl = m_saved.gl;
    // A single shift in progress is cancelled, since the restored sets replace whatever it
    // referred to.
    m_singleShift = -1;
    renewDirectText();
}

// As xterm's DECRC with nothing saved: the cursor home (origin mode off), the default pen and
// character sets, the cursor shown.
void TerminalState::restoreDefaults()
{
    m_origin = false;
    setCursor(0, 0);
    setPen(Cell{});
    m_cursorVisible = true;
    std::fill(std::begin(m_charsets), std::end(m_charsets), 'B');
    m_gl = 0;
    m_singleShift = -1;
    renewDirectText();
}

void TerminalState::setAltScreen(bool on)
{
    if (on == m_screen.altScreen())
        return;
    // The primary screen's cursor row is kept for resize while the alternate screen is shown.
    if (on)
        m_primaryRow = m_row;
    m_screen.setAltScreen(on);
    m_ownWork += quint64(m_rows); // every row blanked or marked for painting
}

void TerminalState::alignmentTest()
{
    resetMargins();
    m_origin = false;
    // A default pen, not the current one, fills every cell; 24 by 80 counts 1920 units of work.
    const Cell pen;
    for (int row = 0; row < m_rows; ++row) {
        for (int col = 0; col < m_cols; ++col)
            m_screen.put(row, col, U'E', 1, pen);
    }
    m_ownWork += quint64(m_rows) * quint64(m_cols);
    setCursor(0, 0);
}

void TerminalState::softReset()
{
    // Modes go first; the margins, character sets and pen follow.
    resetModes(ModeReset::Soft);
    resetMargins();
    std::fill(std::begin(m_charsets), std::end(m_charsets), 'B');
    m_gl = 0;
    m_singleShift = -1;
    setPen(Cell{});
    m_cursorSaved = false; // a restore now gives the home position
    m_pendingWrap = false;
    renewDirectText();
}

void TerminalState::fullReset()
{
    // The full mode reset also leaves and clears the alternate screen before softReset runs.
    resetModes(ModeReset::Full);
    softReset();
    resetTabs();
    eraseRect(0, m_rows, 0, m_cols);
    setCursor(0, 0);
    // The last glyph is forgotten, so REP and combining marks cannot reach text that was just
    // erased.
    m_lastCount = 0;
    m_canRepeat = false;
    m_lastRow = m_lastCol = -1;
}

void TerminalState::resize(int rows, int cols)
{
    const bool alt = m_screen.altScreen();
    // The screen reports how far each screen's content moved. The cursor follows the shift of the
    // screen being shown.
    const TerminalScreen::Moved shift = m_screen.resize(rows, cols, m_row, m_primaryRow);
    const int moved = alt ? shift.alt : shift.primary;
    // A saved cursor goes with its screen's content (a restore clamps it to the screen).
    if (m_cursorSaved)
        m_saved.row += m_savedOnAlt ? shift.alt : shift.primary;
    m_rows = m_screen.rows();
    m_cols = m_screen.cols();
    // Existing columns keep their stops, and new ones get the default stops. Widening 80 to 100
    // adds stops at 80, 88 and 96.
    const int oldCols = int(m_tabStops.size());
    m_tabStops.resize(size_t(m_cols), 0);
    for (int col = oldCols; col < m_cols; ++col)
        m_tabStops[size_t(col)] = col % 8 == 0 && col > 0;
    resetMargins();
    const bool wrapPending = m_pendingWrap;
    setCursor(m_row + moved, m_col);
    // A wrap stays pending only if the cursor is still on the last column.
    m_pendingWrap = wrapPending && m_col == m_cols - 1;
    // Shifting the last glyph's row with the content lets a mark that follows still join it.
    m_lastRow += moved;
    // m_primaryRow is clamped because the shift alone could move it off a screen that shrank.
    m_primaryRow = std::clamp(m_primaryRow + shift.primary, 0, m_rows - 1);
}

// ---- Controls and sequences -----------------------------------------------------------------------

void TerminalState::control(unsigned char c)
{
    switch (c) {
    case 0x07:
        // Only a flag is set; nothing else happens here on a bell.
        m_bell = true;
        break;
    case 0x08:
        // Backspace stops at column 0 and at the left margin. With m_left 10 the cursor at col 10
        // stays put.
        if (m_col > 0 && m_col != m_left)
            --m_col;
        m_pendingWrap = false;
        break;
    case 0x09:
        tab(1);
        break;
    case 0x0a:
    case 0x0b:
    case 0x0c:
        lineFeed();
        // In newline mode LF, VT and FF also return the carriage.
        if (m_newLineMode)
            carriageReturn();
        break;
    case 0x0d:
        carriageReturn();
        break;
    case 0x0e: // SO: G1 into GL
        m_gl = 1;
        renewDirectText();
        break;
    case 0x0f: // SI: G0
        m_gl = 0;
        renewDirectText();
        break;
    default:
        break;
    }
}

void TerminalState::dispatch(TerminalParser::Event event)
{
    switch (event) {
    case TerminalParser::Event::None:
        break;
    case TerminalParser::Event::Control:
        control(m_parser.control());
        break;
    case TerminalParser::Event::Escape:
        escape();
        break;
    case TerminalParser::Event::Csi:
        // Sequences with no leader and no intermediate go to csi; all others go to csiPrivate.
        if (m_parser.leader() == 0 && m_parser.intermediateCount() == 0)
            csi();
        else
            csiPrivate();
        break;
    case TerminalParser::Event::String:
        string();
        break;
    }
}

void TerminalState::escape()
{
    const char f = m_parser.final();
    if (m_parser.intermediateCount() == 0) {
        switch (f) {
        case '7':
            saveCursor();
            break;
        case '8':
            restoreCursor();
            break;
        case 'c':
            fullReset();
            break;
        case 'D':
            lineFeed();
            break;
        case 'E':
            lineFeed();
            carriageReturn();
            break;
        case 'M':
            reverseIndex();
            break;
        case 'H':
            // Sets a tab stop at the cursor's column.
            m_tabStops[size_t(m_col)] = 1;
            break;
        case '=':
            m_applicationKeypad = true;
            break;
        case '>':
            m_applicationKeypad = false;
            break;
        case 'n':
            // n and o lock G2 or G3 into GL; N and O shift a single character.
            m_gl = 2;
            renewDirectText();
            break;
        case 'o':
            m_gl = 3;
            renewDirectText();
            break;
        case 'N':
            m_singleShift = 2;
            renewDirectText();
            break;
        case 'O':
            m_singleShift = 3;
            renewDirectText();
            break;
        default:
            break;
        }
        return;
    }
    if (m_parser.intermediateCount() != 1)
        return;
    const char i = m_parser.intermediate(0);
    // With one intermediate, '#8' fills the screen. '(', ')', '*' and '+' designate G0 to G3,
    // taking only the sets 'B', '0' and 'A'; any other final is ignored.
    if (i == '#' && f == '8') {
        alignmentTest();
        return;
    }
    const int set = i == '(' ? 0 : i == ')' ? 1 : i == '*' ? 2 : i == '+' ? 3 : -1;
    if (set >= 0 && (f == 'B' || f == '0' || f == 'A')) {
        m_charsets[set] = f;
        renewDirectText();
    }
}

void TerminalState::csi()
{
    const TerminalParser &p = m_parser;
    switch (p.final()) {
    case 'm':
        sgr();
        return;
    case '@': // ICH
        if (insideLeftRight())
            scrollRect(m_row, m_row + 1, m_col, m_right + 1, 0, -std::min(p.count(0), m_cols));
        m_pendingWrap = false;
        return;
    case 'P': // DCH
        if (insideLeftRight())
            scrollRect(m_row, m_row + 1, m_col, m_right + 1, 0, std::min(p.count(0), m_cols));
        m_pendingWrap = false;
        return;
    case 'X': // ECH
        eraseRect(m_row, m_row + 1, m_col, m_col + std::min(p.count(0), m_cols));
        m_pendingWrap = false;
        return;
    case 'A': // CUU
        // Upward moves stop at the top margin when the cursor is at or below it; otherwise at row
        // 0. With top 5, row 8 and a count of 10, the cursor lands on row 5.
        setCursor(std::max(m_row - p.count(0), m_row >= m_top ? m_top : 0), m_col);
        return;
    case 'B': // CUD
    case 'e': // VPR
        // Downward moves stop at the bottom margin when the cursor is at or above it; otherwise at
        // the last row. The count is capped first so the sum cannot overflow.
        setCursor(std::min(m_row + std::min(p.count(0), m_rows), m_row <= m_bottom ? m_bottom : m_rows - 1), m_col);
        return;
    case 'C': // CUF
    case 'a': // HPR
        setCursor(m_row, std::min(m_col + std::min(p.count(0), m_cols), m_col <= m_right ? m_right : m_cols - 1));
        return;
    case 'D': // CUB
        setCursor(m_row, std::max(m_col - p.count(0), m_col >= m_left ? m_left : 0));
        return;
    case 'E': // CNL
        setCursor(std::min(m_row + std::min(p.count(0), m_rows), m_row <= m_bottom ? m_bottom : m_rows - 1), m_col);
        carriageReturn();
        return;
    case 'F': // CPL
        setCursor(std::max(m_row - p.count(0), m_row >= m_top ? m_top : 0), m_col);
        carriageReturn();
        return;
    case 'G': // CHA
    case '`': // HPA
        // In origin mode the current row is made relative again, so moveCursorTo leaves it where
        // it is.
        moveCursorTo(m_origin ? m_row - m_top : m_row, p.count(0) - 1);
        return;
    case 'd': // VPA
        moveCursorTo(p.count(0) - 1, m_origin ? m_col - m_left : m_col);
        return;
    case 'H': // CUP
    case 'f': // HVP
        moveCursorTo(p.count(0) - 1, p.count(1) - 1);
        return;
    case 'I': // CHT
        tab(std::min(p.count(0), m_cols));
        return;
    case 'Z': // CBT
        backTab(std::min(p.count(0), m_cols));
        return;
    case 'J': // ED
        eraseInDisplay(p.param(0, 0));
        return;
    case 'K': // EL
        eraseInLine(p.param(0, 0));
        return;
    case 'L': // IL
    case 'M': // DL
        // Only with the cursor inside all four margins. Lines shift between the cursor's row and
        // the bottom margin, and the cursor goes to the left margin.
        if (m_row >= m_top && m_row <= m_bottom && insideLeftRight()) {
            const int n = std::min(p.count(0), m_rows);
            scrollRect(m_row, m_bottom + 1, m_left, m_right + 1, p.final() == 'L' ? -n : n, 0);
            m_col = m_left;
        }
        m_pendingWrap = false;
        return;
    case 'S': // SU
        scrollRect(m_top, m_bottom + 1, m_left, m_right + 1, std::min(p.count(0), m_rows), 0);
        return;
    case 'T': // SD
        // Taken only with at most one parameter; with more, nothing happens.
        if (p.paramCount() <= 1)
            scrollRect(m_top, m_bottom + 1, m_left, m_right + 1, -std::min(p.count(0), m_rows), 0);
        return;
    case 'b': // REP
        repeat(std::min(p.count(0), m_cols));
        return;
    case 'c': // DA
        if (p.param(0, 0) == 0)
            reply("\x1b[?1;2c");
        return;
    case 'g': // TBC
        // 0 clears the stop at the cursor and 3 clears them all; other values change nothing.
        if (p.param(0, 0) == 0)
            m_tabStops[size_t(m_col)] = 0;
        else if (p.param(0, 0) == 3)
            std::fill(m_tabStops.begin(), m_tabStops.end(), 0);
        return;
    case 'h':
    case 'l':
        // Each parameter sets or resets one non-private mode, in order.
        for (int i = 0; i < p.paramCount(); ++i)
            setMode(p.param(i), false, p.final() == 'h');
        return;
    case 'n': // DSR
        if (p.param(0) == 5) {
            reply("\x1b[0n");
        } else if (p.param(0) == 6) {
            // The reply is 1-based and, in origin mode, counts from the margins.
            const int row = m_origin ? m_row - m_top : m_row;
            const int col = m_origin ? m_col - m_left : m_col;
            reply("\x1b[" + QByteArray::number(row + 1) + ';' + QByteArray::number(col + 1) + 'R');
        }
        return;
    case 'r': { // DECSTBM
        const int top = p.count(0) - 1;
        // A bottom of 0 or none means the last row. CSI 5;10r gives top 4 and bottom 9. The pair
        // is taken only if the region spans at least two rows, and the cursor then goes home.
        const int bottom = (p.param(1, 0) <= 0 ? m_rows : std::min(p.param(1), m_rows)) - 1;
        if (top < bottom) {
            m_top = top;
            m_bottom = bottom;
            moveCursorTo(0, 0);
        }
        return;
    }
    case 's':
        // With left-right margin mode on, 's' sets the side margins by the same rules as DECSTBM;
        // otherwise it saves the cursor.
        if (m_leftRightMarginMode) { // DECSLRM
            const int left = p.count(0) - 1;
            const int right = (p.param(1, 0) <= 0 ? m_cols : std::min(p.param(1), m_cols)) - 1;
            if (left < right) {
                m_left = left;
                m_right = right;
                moveCursorTo(0, 0);
            }
        } else {
            saveCursor();
        }
        return;
    case 'u':
        restoreCursor();
        return;
    case 't':
        windowReport(p.param(0, 0));
        return;
    default:
        return;
    }
}

void TerminalState::csiPrivate()
{
    const TerminalParser &p = m_parser;
    const char leader = p.leader();
    const int intermediates = p.intermediates();
    const char f = p.final();
    if (leader == '?' && intermediates == 0) {
        switch (f) {
        case 'h':
        case 'l':
            for (int i = 0; i < p.paramCount(); ++i)
                setMode(p.param(i), true, f == 'h');
            return;
        case 'J': // DECSED: nothing is protected, so as ED
            eraseInDisplay(p.param(0, 0));
            return;
        case 'K': // DECSEL
            eraseInLine(p.param(0, 0));
            return;
        case 'n':
            if (p.param(0) == 6)
                reply("\x1b[?" + QByteArray::number(m_row + 1) + ';' + QByteArray::number(m_col + 1) + 'R');
            return;
        default:
            return;
        }
    }
    if (leader == '>' && intermediates == 0 && f == 'c') { // DA2
        if (p.param(0, 0) == 0)
            reply("\x1b[>0;100;0c");
        return;
    }
    if (intermediates == '$' && f == 'p' && (leader == 0 || leader == '?')) { // DECRQM
        const int mode = p.param(0, 0);
        // The reply repeats the mode's number, with its '?' if it had one, followed by modeValue's
        // answer.
        reply("\x1b[" + QByteArray(leader == '?' ? "?" : "") + QByteArray::number(mode) + ';' +
              QByteArray::number(modeValue(mode, leader == '?')) + "$y");
        return;
    }
    if (leader == 0 && intermediates == '!' && f == 'p') { // DECSTR
        softReset();
        return;
    }
}

// Where each mode's value lives and what a reset makes of it. xterm resets with DECSTR the cursor's
// visibility, insert, origin and wrap modes, the cursor keys and keypad and the left and right
// margins; the rest only with RIS.
const TerminalState::Mode TerminalState::kModes[] = {
    // number, private, home, flag, reset, reset value, redraws
    {4, false, ModeHome::Flag, &TerminalState::m_insert, ModeReset::Soft, false, false},
    {20, false, ModeHome::Flag, &TerminalState::m_newLineMode, ModeReset::Full, false, false},
    {1, true, ModeHome::Flag, &TerminalState::m_applicationCursorKeys, ModeReset::Soft, false, false},
    {5, true, ModeHome::Flag, &TerminalState::m_reverseScreen, ModeReset::Full, false, true},
    {6, true, ModeHome::Flag, &TerminalState::m_origin, ModeReset::Soft, false, false},
    {7, true, ModeHome::Flag, &TerminalState::m_autowrap, ModeReset::Soft, true, false},
    {25, true, ModeHome::Flag, &TerminalState::m_cursorVisible, ModeReset::Soft, true, false},
    {45, true, ModeHome::Flag, &TerminalState::m_reverseWrap, ModeReset::Full, false, false},
    {66, true, ModeHome::Flag, &TerminalState::m_applicationKeypad, ModeReset::Soft, false, false},
    {69, true, ModeHome::Flag, &TerminalState::m_leftRightMarginMode, ModeReset::Soft, false, false},
    {1004, true, ModeHome::Flag, &TerminalState::m_focusEvents, ModeReset::Full, false, false},
    {1005, true, ModeHome::Flag, &TerminalState::m_mouseUtf8, ModeReset::Full, false, false},
    {1006, true, ModeHome::Flag, &TerminalState::m_mouseSgr, ModeReset::Full, false, false},
    {1015, true, ModeHome::Flag, &TerminalState::m_mouseUrxvt, ModeReset::Full, false, false},
    {2004, true, ModeHome::Flag, &TerminalState::m_bracketedPaste, ModeReset::Full, false, false},
    {9, true, ModeHome::Mouse, nullptr, ModeReset::Full, false, false},
    {1000, true, ModeHome::Mouse, nullptr, ModeReset::Full, false, false},
    {1002, true, ModeHome::Mouse, nullptr, ModeReset::Full, false, false},
    {1003, true, ModeHome::Mouse, nullptr, ModeReset::Full, false, false},
    {47, true, ModeHome::AltScreen, nullptr, ModeReset::Full, false, false},
    {1047, true, ModeHome::AltScreen, nullptr, ModeReset::Full, false, false},
    {1049, true, ModeHome::AltScreen, nullptr, ModeReset::Full, false, false},
    {1048, true, ModeHome::SavedCursor, nullptr, ModeReset::Kept, false, false},
};

const TerminalState::Mode *TerminalState::findMode(int number, bool isPrivate)
{
    // The same number as a private and a non-private mode are distinct entries; an unlisted pair
    // gives nullptr.
    for (const Mode &mode : kModes) {
        if (mode.number == number && mode.isPrivate == isPrivate)
            return &mode;
    }
    return nullptr;
}

// DECRQM's answer: 1 set, 2 reset, 0 not recognised.
int TerminalState::modeValue(int number, bool isPrivate) const
{
    const Mode *mode = findMode(number, isPrivate);
    const auto of = [](bool on) { return on ? 1 : 2; };
    // An unknown mode goes through the SavedCursor case, so it answers 0, as 1048 does.
    switch (mode ? mode->home : ModeHome::SavedCursor) {
    case ModeHome::Flag:
        return of(this->*mode->flag);
    case ModeHome::AltScreen:
        return of(m_screen.altScreen());
    case ModeHome::Mouse:
        // The mouse modes share one value, so only the one set last reports as set.
        return of(m_mouseMode == number);
    case ModeHome::SavedCursor:
        break;
    }
    return 0;
}

void TerminalState::setMode(int number, bool isPrivate, bool set)
{
    const Mode *mode = findMode(number, isPrivate);
    if (!mode)
        return;
    switch (mode->home) {
    case ModeHome::Flag:
        // The screen is redrawn only when a redrawing flag actually changes.
        if (std::exchange(this->*mode->flag, set) != set && mode->redraws)
            m_screen.markAllDirty();
        break;
    case ModeHome::Mouse:
        // Resetting any mouse mode turns mouse reporting off, whichever one was on.
        m_mouseMode = set ? number : 0;
        return;
    case ModeHome::SavedCursor: // 1048
        if (set)
            saveCursor();
        else
            restoreCursor();
        return;
    case ModeHome::AltScreen:
        // As xterm: 47 switches screens and keeps what each shows; 1047 clears the alternate
        // screen when leaving it; 1049 saves the cursor and clears the alternate screen when
        // taking it.
        if (number == 1047 && !set && m_screen.altScreen())
            m_screen.clearAltScreen();
        if (number != 1049) {
            setAltScreen(set);
        } else if (set) {
            saveCursor();
            if (!m_screen.altScreen()) {
                setAltScreen(true);
                m_screen.clearAltScreen();
            }
        } else {
            setAltScreen(false);
            restoreCursor();
        }
        return;
    }
    // What changes with a flag besides itself.
    if (!isPrivate && number == 4) {
        renewDirectText();
    } else if (isPrivate && number == 6) {
        // Switching origin mode either way homes the cursor.
        moveCursorTo(0, 0);
    } else if (isPrivate && number == 7) {
        if (!set)
            m_pendingWrap = false; // the wrap it left pending no longer happens
        renewDirectText();
    } else if (isPrivate && number == 69 && !set) {
        m_left = 0;
        m_right = m_cols - 1;
    }
}

// The modes `which` resets to their reset values, as they are, without what setting them does
// besides (the resets see to the cursor, margins and text path themselves). A full reset first
// leaves the alternate screen and clears it, so what else it redraws is the primary screen.
void TerminalState::resetModes(ModeReset which)
{
    const auto resets = [which](const Mode &mode) {
        // Kept modes are never reset; Soft ones reset in both kinds of reset; Full ones only in a
        // full reset.
        return mode.reset == ModeReset::Soft || (mode.reset == ModeReset::Full && which == ModeReset::Full);
    };
    if (std::any_of(std::begin(kModes), std::end(kModes),
                    [&](const Mode &mode) { return mode.home == ModeHome::AltScreen && resets(mode); })) {
        setAltScreen(false);
        m_screen.clearAltScreen();
    }
    for (const Mode &mode : kModes) {
        if (!resets(mode))
            continue;
        if (mode.home == ModeHome::Flag) {
            if (std::exchange(this->*mode.flag, mode.resetValue) != mode.resetValue && mode.redraws)
                m_screen.markAllDirty();
        } else if (mode.home == ModeHome::Mouse) {
            m_mouseMode = 0;
        }
    }
}

// A colour after 38, 48 or 58 at `at` (the 38's place): 5;n or 2;r;g;b, with semicolons or as
// sub-parameters (2:r:g:b or 2:colourspace:r:g:b). Gives how many parameters it took after
// the 38; *out untouched when the colour is not valid.
int TerminalState::sgrColour(int at, TerminalColor *out)
{
    const TerminalParser &p = m_parser;
    // For 38:2::10:20:30 the group is six parameters, so taken is 5. That gives four values after
    // the kind, so the colour space is skipped and 10, 20 and 30 are read. For 38:5:200, taken is
    // 2 and the index is 200.
    if (p.hasSub(at)) {
        // Sub-parameters: the group ends at the first parameter without a colon after it.
        int end = at + 1;
        while (end < p.paramCount() && p.hasSub(end))
            ++end;
        // The group's end is capped at the last parameter, so taken never runs past the list.
        const int taken = std::min(end, p.paramCount() - 1) - at;
        const int kind = p.param(at + 1, 0);
        const int values = taken - 1; // after the kind
        if (kind == 5 && values >= 1) {
            // Indexes above 255 leave the colour unchanged; channels above 255 are cut to 255.
            if (p.param(at + 2, 0) <= 255)
                *out = TerminalColor::indexed(std::max(p.param(at + 2, 0), 0));
        } else if (kind == 2 && values >= 3) {
            const int first = at + 2 + (values >= 4 ? 1 : 0); // a colour space first when there are four
            *out = TerminalColor::rgb(std::min(p.param(first, 0), 255), std::min(p.param(first + 1, 0), 255),
                                      std::min(p.param(first + 2, 0), 255));
        }
        return taken;
    }
    const int kind = p.param(at + 1, 0);
    // The semicolon forms take a fixed count whether or not the values are there: 2 for 5;n, 4 for
    // 2;r;g;b and 1 for any other kind. The caller skips that many.
    if (kind == 5) {
        if (at + 2 < p.paramCount() && p.param(at + 2, 0) <= 255)
            *out = TerminalColor::indexed(std::max(p.param(at + 2, 0), 0));
        return 2;
    }
    if (kind == 2) {
        if (at + 4 < p.paramCount())
            *out = TerminalColor::rgb(std::min(p.param(at + 2, 0), 255), std::min(p.param(at + 3, 0), 255),
                                      std::min(p.param(at + 4, 0), 255));
        return 4;
    }
    return 1;
}

void TerminalState::sgr()
{
    const TerminalParser &p = m_parser;
    // Changes build up on a copy and are applied once at the end, so the screen hears of at most
    // one pen change. SGR 1;38;5;196;4 gives bold, colour 196 and underline.
    Cell pen = m_pen;
    // With no parameters, one 0 is read, which resets the pen.
    const int count = std::max(p.paramCount(), 1);
    for (int i = 0; i < count; ++i) {
        const int n = p.param(i, 0);
        switch (n) {
        case 0:
            pen = Cell{};
            break;
        case 1:
            pen.attrs |= TerminalScreen::Bold;
            break;
        case 3:
            pen.attrs |= TerminalScreen::Italic;
            break;
        case 4:
            // 4:0 is no underline; 4:1 to 4:5 its styles, all drawn as one.
            if (p.hasSub(i) && p.param(i + 1, 0) == 0)
                pen.attrs &= quint8(~TerminalScreen::Underline);
            else
                pen.attrs |= TerminalScreen::Underline;
            break;
        case 7:
            pen.attrs |= TerminalScreen::Inverse;
            break;
        case 9:
            pen.attrs |= TerminalScreen::Strike;
            break;
        case 21:
            pen.attrs |= TerminalScreen::Underline; // double
            break;
        case 22:
            pen.attrs &= quint8(~TerminalScreen::Bold);
            break;
        case 23:
            pen.attrs &= quint8(~TerminalScreen::Italic);
            break;
        case 24:
            pen.attrs &= quint8(~TerminalScreen::Underline);
            break;
        case 27:
            pen.attrs &= quint8(~TerminalScreen::Inverse);
            break;
        case 29:
            pen.attrs &= quint8(~TerminalScreen::Strike);
            break;
        case 38:
            // The colour's parameters are skipped and the sub-parameter skip below is bypassed,
            // because sgrColour already counted them.
            i += sgrColour(i, &pen.fg);
            continue;
        case 39:
            pen.fg = TerminalColor::defaultColor();
            break;
        case 48:
            i += sgrColour(i, &pen.bg);
            continue;
        case 49:
            pen.bg = TerminalColor::defaultColor();
            break;
        case 58: { // the underline's colour: taken, not drawn
            TerminalColor underline;
            // Parsed only so that its parameters are not read as attributes.
            i += sgrColour(i, &underline);
            continue;
        }
        default:
            if (n >= 30 && n <= 37)
                pen.fg = TerminalColor::indexed(n - 30);
            else if (n >= 40 && n <= 47)
                pen.bg = TerminalColor::indexed(n - 40);
            else if (n >= 90 && n <= 97)
                pen.fg = TerminalColor::indexed(n - 90 + 8);
            else if (n >= 100 && n <= 107)
                pen.bg = TerminalColor::indexed(n - 100 + 8);
            break;
        }
        // The rest of a group of sub-parameters belongs to this one.
        while (p.hasSub(i))
            ++i;
    }
    setPen(pen);
}

void TerminalState::string()
{
    const TerminalParser &p = m_parser;
    const char *s = p.string();
    const int size = p.stringSize();
    switch (p.stringKind()) {
    case TerminalParser::StringKind::Osc: {
        int number = 0;
        int at = 0;
        // The number is read from leading digits, stopping once it reaches 100000. It must be
        // followed by ';' or end the string, or the string is ignored.
        while (at < size && s[at] >= '0' && s[at] <= '9' && number < 100000)
            number = number * 10 + (s[at++] - '0');
        if (at == 0 || (at < size && s[at] != ';'))
            return;
        // 0 and 2 both set the title, and the change is flagged only when the text differs.
        if (number == 0 || number == 2) {
            const QString title = at < size ? QString::fromUtf8(s + at + 1, size - at - 1) : QString();
            if (title != m_title) {
                m_title = title;
                m_titleChanged = true;
            }
        } else if ((number == 4 || number == 10 || number == 11) && at < size) {
            colourQuery(number, s + at + 1, size - at - 1);
        }
        return;
    }
    case TerminalParser::StringKind::Dcs:
        // Only DCS $q, a status request, is answered.
        if (size >= 2 && s[0] == '$' && s[1] == 'q')
            statusString(s + 2, size - 2);
        return;
    default:
        return;
    }
}

namespace {

// A colour (0xRRGGBB) as xterm reports it: 16 bits a channel.
QByteArray xtermRgb(quint32 rgb)
{
    const auto channel = [rgb](int shift) {
        // Each channel is scaled by 257 to 16 bits and given as four lowercase hex digits.
        // 0x336699 becomes rgb:3333/6666/9999, and 0xff becomes ffff.
        return QByteArray::number(((rgb >> shift) & 0xff) * 257, 16).rightJustified(4, '0');
    };
    return QByteArray("rgb:") + channel(16) + '/' + channel(8) + '/' + channel(0);
}

// A palette index as OSC 4 gives it: 0 to 255, nothing else.
int paletteIndex(const QByteArray &text)
{
    // One to three digits, at most 255: "007" gives 7, while "256" and "1a" give -1.
    if (text.isEmpty() || text.size() > 3)
        return -1;
    int index = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        index = index * 10 + (c - '0');
    }
    return index <= 255 ? index : -1;
}

} // namespace

// OSC 10 and 11 ("?" asks for the default text and background colour; more items after the first
// go to the next numbers, as xterm reads them) and OSC 4 (pairs of a palette index and "?"), each
// answered in its own OSC, ended as the question was. Setting colours is not taken: what is asked
// for afterwards is what the view draws.
void TerminalState::colourQuery(int number, const char *params, int size)
{
    // Each answer ends the way the question did, with BEL or with ESC backslash.
    const QByteArray end = m_parser.stringEndedByBel() ? QByteArray("\x07") : QByteArray("\x1b\\");
    const QList<QByteArray> items = QByteArray(params, size).split(';');
    const bool reversed = m_reverseScreen; // the default colours as drawn
    if (number == 4) {
        // Items are read as index and value pairs. Only pairs whose value is "?" are answered, and
        // a trailing odd item is ignored.
        for (qsizetype i = 0; i + 1 < items.size(); i += 2) {
            const int index = paletteIndex(items[i]);
            if (index >= 0 && items[i + 1] == "?")
                reply("\x1b]4;" + QByteArray::number(index) + ';' + xtermRgb(TerminalColor::paletteRgb(index)) + end);
        }
        return;
    }
    // Item i answers for number + i, stopping after 11, so "10;?;?" answers both 10 and 11.
    for (qsizetype i = 0; i < items.size() && number + i <= 11; ++i) {
        if (items[i] != "?")
            continue;
        // With reverse screen on, 10 reports the background and 11 the text, matching what is
        // drawn.
        const bool text = (number + i == 10) != reversed;
        reply("\x1b]" + QByteArray::number(number + i) + ';' +
              xtermRgb(text ? m_reportedText : m_reportedBackground) + end);
    }
}

// XTWINOPS reports: the text area in pixels (14) and in cells (18).
void TerminalState::windowReport(int what)
{
    if (what == 18)
        reply("\x1b[8;" + QByteArray::number(m_rows) + ';' + QByteArray::number(m_cols) + 't');
    else if (what == 14 && m_cellWidth > 0 && m_cellHeight > 0)
        reply("\x1b[4;" + QByteArray::number(qint64(m_rows) * m_cellHeight) + ';' +
              QByteArray::number(qint64(m_cols) * m_cellWidth) + 't');
}

// DECRQSS: the setting asked for, or "not valid" (0) for one not known.
void TerminalState::statusString(const char *request, int size)
{
    const QByteArray r(request, size);
    QByteArray answer;
    if (r == "m") {
        // The reply starts with 0, so applying it resets the pen before setting the listed
        // attributes.
        answer = "0";
        const quint8 a = m_pen.attrs;
        if (a & TerminalScreen::Bold)
            answer += ";1";
        if (a & TerminalScreen::Italic)
            answer += ";3";
        if (a & TerminalScreen::Underline)
            answer += ";4";
        if (a & TerminalScreen::Inverse)
            answer += ";7";
        if (a & TerminalScreen::Strike)
            answer += ";9";
        // Default colours add nothing. Indexed colours use the 5 form, and RGB the 2 form with an
        // empty colour space, all with colons.
        const auto colour = [&answer](TerminalColor c, int base) {
            if (c.kind() == TerminalColor::Kind::Indexed)
                answer += ';' + QByteArray::number(base) + ":5:" + QByteArray::number(c.index());
            else if (c.kind() == TerminalColor::Kind::Rgb)
                answer += ';' + QByteArray::number(base) + ":2::" + QByteArray::number(c.red()) + ':' +
                          QByteArray::number(c.green()) + ':' + QByteArray::number(c.blue());
        };
        colour(m_pen.fg, 38);
        colour(m_pen.bg, 48);
        answer += 'm';
    } else if (r == "r") {
        // The margins as 1-based numbers, as DECSTBM and DECSLRM take them.
        answer = QByteArray::number(m_top + 1) + ';' + QByteArray::number(m_bottom + 1) + 'r';
    } else if (r == "s") {
        answer = QByteArray::number(m_left + 1) + ';' + QByteArray::number(m_right + 1) + 's';
    } else if (r == " q") {
        // The cursor style and character protection are answered with fixed values.
        answer = "1 q";
    } else if (r == "\"q") {
        answer = "0\"q";
    }
    // An unknown request gets 0 with no setting; a known one gets 1 and the setting.
    if (answer.isEmpty())
        reply("\x1bP0$r\x1b\\");
    else
        reply("\x1bP1$r" + answer + "\x1b\\");
}
