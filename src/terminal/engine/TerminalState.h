#pragma once

// The terminal's state layer, as xterm's: what the bytes a program prints do to the screen. Text
// is decoded (UTF-8, across writes) and drawn straight into the screen model; sequences come
// through TerminalParser and move the cursor, set the pen, modes, margins, tab stops and
// character sets, save and restore the cursor, switch screens, and answer queries (the replies
// are collected for the owner to send). Not a QObject: the surface owns it and tells the world.

#include "terminal/engine/TerminalParser.h"
#include "terminal/engine/TerminalScreen.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <utility>
#include <vector>

class TerminalState {
public:
    explicit TerminalState(TerminalScreen &screen);

    /// Processes bytes as the program printed them.
    void write(const char *data, qsizetype size) { write(data, size, kUnbounded); }
    /// The same, stopping once what this call did has touched `budget` cells or more (an
    /// alignment test or a whole-screen erase touches every cell; text counts only the scrolls its
    /// line ends cause, being bounded by its bytes otherwise): stops only between two sequences or
    /// runs of text, so that the rest can be given in a later call. Returns how many bytes it took.
    qsizetype write(const char *data, qsizetype size, quint64 budget);
    static constexpr quint64 kUnbounded = ~quint64(0);
    /// Cells and rows the sequences have touched so far (what write()'s budget counts): the
    /// screen's count of its edits, and what the state layer does cell by cell itself.
    quint64 workDone() const { return m_screen.work().cells + m_screen.work().rows + m_ownWork; }
    /// The screen is resized with it; the margins go back to the whole screen.
    void resize(int rows, int cols);

    int cursorRow() const { return m_row; }
    int cursorCol() const { return m_col; }
    bool cursorVisible() const { return m_cursorVisible; }
    bool bracketedPaste() const { return m_bracketedPaste; }
    bool applicationCursorKeys() const { return m_applicationCursorKeys; }
    /// LNM: Return sends CR LF.
    bool newLineMode() const { return m_newLineMode; }
    /// The mouse reporting asked for (9, 1000, 1002, 1003; 0: none), and whether in SGR form (1006).
    int mouseMode() const { return m_mouseMode; }
    /// DECSCNM: the screen drawn with the default colours swapped.
    bool reverseScreen() const { return m_reverseScreen; }
    bool mouseSgr() const { return m_mouseSgr; }
    /// Whether the program asked to be told when the terminal gains and loses the keyboard (1004).
    bool focusEvents() const { return m_focusEvents; }

    /// What questions about the terminal's look are answered with: the default text and background
    /// colours as the view draws them (OSC 10, 11; 0xRRGGBB), and a cell's size in pixels
    /// (CSI 14 t; not answered while not known, 0).
    void setReportedColors(quint32 text, quint32 background)
    {
        m_reportedText = text;
        m_reportedBackground = background;
    }
    void setCellPixelSize(int width, int height)
    {
        m_cellWidth = std::max(0, width);
        m_cellHeight = std::max(0, height);
    }

    /// What the terminal answered the program's queries since last taken.
    QByteArray takeReplies()
    {
        QByteArray replies;
        replies.swap(m_replies);
        return replies;
    }
    const QString &title() const { return m_title; }
    /// Whether the title changed / the bell rang since last asked.
    bool takeTitleChanged() { return std::exchange(m_titleChanged, false); }
    bool takeBell() { return std::exchange(m_bell, false); }

private:
    using Cell = TerminalScreen::Cell;
    struct Saved {
        int row = 0, col = 0;
        bool pendingWrap = false;
        Cell pen;
        bool origin = false;
        bool cursorVisible = true;
        char charsets[4] = {'B', 'B', 'B', 'B'};
        int gl = 0;
    };
    static constexpr int kMaxCluster = 6; // code points kept in one cell: a base and its marks

    // Text.
    void printAscii(const char *from, const char *to);
    const char *decodeUtf8(const char *at, const char *end);
    void printCodePoint(char32_t ch);
    void putGlyph(char32_t ch, int width);
    void combine(char32_t mark);
    void repeat(int count);
    char32_t translate(char32_t ch);
    void renewDirectText()
    {
        m_directText = m_charsets[m_gl] == 'B' && m_singleShift < 0 && !m_insert && m_autowrap;
    }

    // Controls and sequences.
    void control(unsigned char c);
    void dispatch(TerminalParser::Event event);
    void escape();
    void csi();
    void csiPrivate();
    void sgr();
    int sgrColour(int at, TerminalColor *out);
    void setMode(int number, bool isPrivate, bool set);
    int modeValue(int number, bool isPrivate) const;
    void string();
    void statusString(const char *request, int size);
    void colourQuery(int number, const char *params, int size);
    void windowReport(int what);
    void reply(const QByteArray &bytes) { m_replies += bytes; }

    // Cursor and screen.
    void lineFeed();
    void reverseIndex();
    void carriageReturn() { m_col = m_col >= m_left ? m_left : 0; m_pendingWrap = false; }
    void wrap();
    void setCursor(int row, int col);
    void moveCursorTo(int row, int col); // origin mode applied
    int rightEdge() const { return m_col <= m_right ? m_right + 1 : m_cols; }
    bool insideLeftRight() const { return m_col >= m_left && m_col <= m_right; }
    void scrollRect(int top, int bottom, int left, int right, int downward, int rightward);
    void eraseRect(int top, int bottom, int left, int right);
    void eraseInDisplay(int mode);
    void eraseInLine(int mode);
    void tab(int count);
    void backTab(int count);
    void resetTabs();
    void resetMargins();
    void setPen(const Cell &pen);
    void saveCursor();
    void restoreCursor();
    void restoreDefaults();
    void setAltScreen(bool on);
    void alignmentTest();
    void softReset();
    void fullReset();

    // The modes a program sets and resets (SM/RM, DECSET/DECRST), asks about (DECRQM) and has
    // reset (DECSTR the soft ones, RIS all), one entry each in kModes.
    enum class ModeHome : quint8 {
        Flag, // a flag of its own
        AltScreen, // which screen is shown
        Mouse, // the mouse reporting (m_mouseMode holds the number of the one on)
        SavedCursor, // saves or restores the cursor; holds no value
    };
    enum class ModeReset : quint8 { Kept, Soft, Full }; // Soft: by DECSTR and RIS; Full: by RIS only
    struct Mode {
        int number;
        bool isPrivate;
        ModeHome home;
        bool TerminalState::*flag; // where a Flag mode's value lives
        ModeReset reset;
        bool resetValue;
        bool redraws; // every cell's look changes with it
    };
    static const Mode kModes[];
    static const Mode *findMode(int number, bool isPrivate);
    void resetModes(ModeReset which);
    // The scroll region's edges as the screen takes them: first and one past the last.
    quint64 regionRows() const { return TerminalScreen::place(m_top, m_bottom + 1); }
    quint64 regionCols() const { return TerminalScreen::place(m_left, m_right + 1); }

    TerminalScreen &m_screen;
    TerminalParser m_parser;
    quint64 m_ownWork = 0;
    Cell m_pen;
    int m_rows, m_cols;
    int m_row = 0, m_col = 0;
    bool m_pendingWrap = false;
    int m_top = 0, m_bottom = 0, m_left = 0, m_right = 0; // the scroll region's margins, inclusive

    // Modes.
    bool m_autowrap = true;
    bool m_origin = false;
    bool m_insert = false;
    bool m_newLineMode = false;
    bool m_cursorVisible = true;
    bool m_applicationCursorKeys = false;
    bool m_applicationKeypad = false;
    bool m_leftRightMarginMode = false;
    bool m_bracketedPaste = false;
    bool m_focusEvents = false;
    bool m_mouseSgr = false;
    bool m_mouseUtf8 = false;
    bool m_mouseUrxvt = false;
    int m_mouseMode = 0;
    bool m_reverseWrap = false;
    bool m_reverseScreen = false;

    // Character sets: G0..G3 ('B' ASCII, '0' DEC special graphics, 'A' UK), the one in GL, and
    // a single shift for the next character (-1: none). Text goes straight to the screen only
    // while GL is ASCII, nothing is shifted, insert mode is off and autowrap on.
    char m_charsets[4] = {'B', 'B', 'B', 'B'};
    int m_gl = 0;
    int m_singleShift = -1;
    bool m_directText = true;

    Saved m_saved;
    bool m_cursorSaved = false; // DECSC (or CSI s, or mode 1048/1049) since the last reset
    bool m_savedOnAlt = false; // the saved cursor's row is on the alternate screen
    // Where the cursor was on the primary screen when the alternate one was taken: the rows
    // around it are the ones a resize keeps meanwhile.
    int m_primaryRow = 0;

    std::vector<quint8> m_tabStops;

    // The last glyph drawn: what marks join and REP repeats.
    char32_t m_lastChars[kMaxCluster] = {};
    int m_lastCount = 0;
    int m_lastWidth = 0;
    int m_lastRow = -1, m_lastCol = -1;
    bool m_canRepeat = false; // a glyph with a width was drawn

    // A UTF-8 character begun: its code point so far, the bytes it still needs, the least value
    // it may have (shorter forms are invalid).
    char32_t m_utf8 = 0;
    int m_utf8Need = 0;
    char32_t m_utf8Min = 0;

    quint32 m_reportedText = 0x000000;
    quint32 m_reportedBackground = 0xffffff;
    int m_cellWidth = 0, m_cellHeight = 0;

    QByteArray m_replies;
    QString m_title;
    bool m_titleChanged = false;
    bool m_bell = false;
};
