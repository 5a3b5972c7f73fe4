#include "terminal/engine/TerminalSurface.h"

#include "terminal/Utf8Tail.h"

#include <QPointer>

#include <vterm.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

struct TerminalSurfaceGuards;

struct TerminalSurfaceCallbacks {
    static TerminalSurface *self(void *user) { return static_cast<TerminalSurface *>(user); }

    // Runs for every character of output: the common case (one narrow code point on the row being
    // written) stays free of the rest's work, so that it costs no stack frame of its own.
    static int putglyph(VTermGlyphInfo *info, VTermPos pos, void *user)
    {
        auto *s = self(user);
        // A glyph's characters end with a 0, so there are at least two: one load tells a lone
        // character (first not 0, second 0) from a blank or a base with marks. (Less one, the pair
        // has no high half only for those, and for a 0 followed by U+0001, a control character
        // the emulator never hands over as a mark.)
        quint64 pair;
        std::memcpy(&pair, info->chars, sizeof pair);
        const quint64 firstTwo = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? pair : (pair >> 32 | pair << 32); // second high
        if (Q_LIKELY((firstTwo - 1) >> 32 == 0)) {
            // (A wide one goes on in putLone(), so that a narrow one compares its width in place.)
            if (Q_LIKELY(info->width == 1)) {
                if (s->m_screen.tryAppendChar(TerminalScreen::place(pos.row, pos.col), char32_t(firstTwo), s->m_pen))
                    return 1;
            } else {
                return putLone(info, pos, s, char32_t(firstTwo));
            }
        }
        return putOther(info, pos, s);
    }

    // One code point that is not narrow: a wide one at the end of the row being written goes on
    // there, as a narrow one does in putglyph().
    Q_NEVER_INLINE static int putLone(VTermGlyphInfo *info, VTermPos pos, TerminalSurface *s, char32_t ch)
    {
        if (info->width == 2 && s->m_screen.tryAppendWide(TerminalScreen::place(pos.row, pos.col), ch, s->m_pen))
            return 1;
        if (Q_UNLIKELY(info->width <= 0))
            return putWidthless(info, pos, s);
        return putOther(info, pos, s);
    }
    // (Apart, so that putLone() stays a jump for every wide character.)
    Q_NEVER_INLINE static int putWidthless(VTermGlyphInfo *info, VTermPos pos, TerminalSurface *s)
    {
        noteWidthless(s, info->width);
        return putOther(info, pos, s);
    }

    // Characters anywhere but at the end of the row being written, blanks and graphemes with marks
    // (a base that is not 0 and its marks, in one cell or two).
    Q_NEVER_INLINE static int putOther(VTermGlyphInfo *info, VTermPos pos, TerminalSurface *s)
    {
        const uint32_t *in = info->chars;
        if (!in[0])
            return 1;
        if (Q_LIKELY(in[1] == 0)) {
            s->m_screen.put(pos.row, pos.col, char32_t(in[0]), info->width, s->m_pen);
            return 1;
        }
        return putCluster(info, pos, s);
    }

    // A base and its marks, as one character of the grapheme table; at the end of the row being
    // written it goes on there, as a lone character does.
    Q_NEVER_INLINE static int putCluster(VTermGlyphInfo *info, VTermPos pos, TerminalSurface *s)
    {
        const uint32_t *in = info->chars;
        size_t count = 2;
        while (count < VTERM_MAX_CHARS_PER_CELL && in[count])
            ++count;
        const char32_t ch = s->m_screen.intern(in, count);
        const quint64 at = TerminalScreen::place(pos.row, pos.col);
        const int width = info->width;
        if (width == 1 ? s->m_screen.tryAppendChar(at, ch, s->m_pen)
                       : width == 2 && s->m_screen.tryAppendWide(at, ch, s->m_pen))
            return 1;
        if (Q_UNLIKELY(width <= 0))
            noteWidthless(s, width);
        s->m_screen.put(pos.row, pos.col, ch, width, s->m_pen);
        return 1;
    }

    // Once per line feed at the bottom. The rectangle's edges are taken as the two words it came
    // in: read field by field, the compiler stored it and read it back in a way the processor
    // cannot forward, a stall on every line.
    static int scrollrect(VTermRect rect, int downward, int rightward, void *user)
    {
        static_assert(sizeof(VTermRect) == 4 * sizeof(int) && offsetof(VTermRect, start_row) == 0 &&
                          offsetof(VTermRect, end_row) == sizeof(int) && offsetof(VTermRect, start_col) == 2 * sizeof(int),
                      "a rectangle is two words of two edges each");
        quint64 rows, cols;
        std::memcpy(&rows, &rect, sizeof rows);
        std::memcpy(&cols, reinterpret_cast<const char *>(&rect) + sizeof rows, sizeof cols);
        auto *s = self(user);
        switch (s->m_screen.tryLineFeed(rows, cols, downward, rightward, s->m_pen.bg)) {
        case TerminalScreen::LineFeed::Done:
            return 1;
        case TerminalScreen::LineFeed::Long:
            return lineFeedLong(s);
        case TerminalScreen::LineFeed::Other:
            break;
        }
        return scrollAny(rows, cols, downward, rightward, s);
    }
    Q_NEVER_INLINE static int lineFeedLong(TerminalSurface *s)
    {
        s->m_screen.lineFeedLong();
        return 1;
    }
    Q_NEVER_INLINE static int scrollAny(quint64 rows, quint64 cols, int downward, int rightward, TerminalSurface *s)
    {
        s->m_screen.scroll(rows, cols, downward, rightward, s->m_pen.bg);
        return 1;
    }

    static int moverect(VTermRect dest, VTermRect src, void *user)
    {
        self(user)->m_screen.moveRect({dest.start_row, dest.end_row, dest.start_col, dest.end_col},
                                      {src.start_row, src.end_row, src.start_col, src.end_col});
        return 1;
    }

    static int erase(VTermRect rect, int selective, void *user)
    {
        Q_UNUSED(selective);
        auto *s = self(user);
        s->m_screen.erase({rect.start_row, rect.end_row, rect.start_col, rect.end_col}, s->m_pen.bg);
        return 1;
    }

    static int initpen(void *user)
    {
        auto *s = self(user);
        s->m_pen = {};
        s->forgetPenValues();
        s->m_screen.penChanged();
        return 1;
    }

    static TerminalColor color(const VTermColor &c, bool foreground)
    {
        if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c))
            return TerminalColor::defaultColor();
        if (VTERM_COLOR_IS_INDEXED(&c))
            return TerminalColor::indexed(c.indexed.idx);
        return TerminalColor::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
    }

    // A reset of the pen calls this for every attribute, one after the other, most of them already
    // as asked: those change nothing, not even where the screen notes that the look may change.
    // Such a call gives the attribute the very word it gave last time, which tells it without
    // converting the value.
    static int setpenattr(VTermAttr attr, VTermValue *val, void *user)
    {
        auto *s = self(user);
        quint32 word;
        std::memcpy(&word, val, sizeof word); // a boolean, a number or a colour: each fits the first word
        if (word == s->m_penValues[unsigned(attr)]) // every attribute the emulator has (see below)
            return 1;
        return changePen(attr, word, s);
    }
    // The attributes that are bits come first and take one path, without a jump through a table.
    Q_NEVER_INLINE static int changePen(VTermAttr attr, quint32 word, TerminalSurface *s)
    {
        s->m_penValues[unsigned(attr)] = word;
        TerminalScreen::Cell &pen = s->m_pen;
        if (unsigned(attr) < std::size(kAttributeBits)) {
            // A boolean, or underline's number (its style): on when not 0.
            const quint8 bit = kAttributeBits[attr];
            const quint8 attrs = word != 0 ? quint8(pen.attrs | bit) : quint8(pen.attrs & ~bit);
            if (attrs != pen.attrs) {
                s->m_screen.penChanged();
                pen.attrs = attrs;
            }
        } else if (attr == VTERM_ATTR_FOREGROUND || attr == VTERM_ATTR_BACKGROUND) {
            static_assert(sizeof(VTermColor) == sizeof word, "a colour is the word it came in");
            VTermColor c;
            std::memcpy(&c, &word, sizeof c);
            if (attr == VTERM_ATTR_FOREGROUND)
                setColour(s, pen.fg, color(c, true));
            else
                setColour(s, pen.bg, color(c, false));
        }
        return 1;
    }
    static void setColour(TerminalSurface *s, TerminalColor &colour, TerminalColor to)
    {
        if (to != colour) {
            s->m_screen.penChanged();
            colour = to;
        }
    }
    static_assert(VTERM_N_ATTRS <= TerminalSurface::kPenValues, "every attribute has its last value kept");
    // The screen's attribute bit of each of libvterm's attributes up to strike-through, by number
    // (0: not shown).
    static_assert(VTERM_ATTR_BOLD == 1 && VTERM_ATTR_UNDERLINE == 2 && VTERM_ATTR_ITALIC == 3 &&
                      VTERM_ATTR_BLINK == 4 && VTERM_ATTR_REVERSE == 5 && VTERM_ATTR_STRIKE == 6,
                  "libvterm numbers its attributes as the table below");
    static constexpr quint8 kAttributeBits[] = {0, TerminalScreen::Bold, TerminalScreen::Underline, TerminalScreen::Italic,
                                                0, TerminalScreen::Inverse, TerminalScreen::Strike};

    static int settermprop(VTermProp prop, VTermValue *val, void *user)
    {
        auto *s = self(user);
        switch (prop) {
        case VTERM_PROP_CURSORVISIBLE:
            s->m_cursorVisible = val->boolean;
            break;
        case VTERM_PROP_ALTSCREEN:
            s->m_screen.setAltScreen(val->boolean);
            break;
        case VTERM_PROP_TITLE: {
            const QString title = QString::fromUtf8(val->string ? val->string : "");
            if (title != s->m_title) {
                s->m_title = title;
                s->m_titlePending = true;
            }
            break;
        }
        default:
            break;
        }
        return 1;
    }

    static int bell(void *user)
    {
        self(user)->m_bellPending = true;
        return 1;
    }

    static int resize(int rows, int cols, VTermPos *delta, void *user)
    {
        auto *s = self(user);
        VTermPos cursor;
        vterm_state_get_cursorpos(s->m_state, &cursor); // where it is before the resize
        delta->row = s->m_screen.resize(rows, cols, cursor.row);
        return 1;
    }

    static void output(const char *bytes, size_t len, void *user)
    {
        self(user)->m_replies.append(bytes, qsizetype(len));
    }

    // The emulator repeats (REP) the last glyph it drew by stepping its width along the row: one
    // without a width (a mark with no base, or nothing drawn yet) would never end the loop. While
    // the last glyph has none, glyphs come through putglyphAfterWidthless(), which notes the first
    // one with a width and puts putglyph() back; so the glyphs of ordinary output pay nothing.
    Q_NEVER_INLINE static void noteWidthless(TerminalSurface *s, int width = 0);
    static int putglyphAfterWidthless(VTermGlyphInfo *info, VTermPos pos, void *user)
    {
        auto *s = self(user);
        if (info->width > 0)
            noteWidth(s);
        return putglyph(info, pos, user);
    }
    static void noteWidth(TerminalSurface *s);
    // The glyphs REP draws: the first tells their width. The emulator steps a wide one along the
    // row up to its last column, where it does not fit: it is left out there.
    static int putglyphRepeated(VTermGlyphInfo *info, VTermPos pos, void *user)
    {
        auto *s = self(user);
        s->m_repeatedWidth = info->width;
        if (pos.col + info->width > s->cols())
            return 1;
        return putglyph(info, pos, user);
    }

    static const VTermStateCallbacks table;
};

// No callback for the cursor's moves: output moves it several times a line (each character run,
// carriage return and line feed), and where it ended is all that counts, read from the emulator
// once the bytes are processed (see readCursor()); its visibility comes through settermprop. Nor
// for line attributes, which the screen does not keep.
const VTermStateCallbacks TerminalSurfaceCallbacks::table = {
    &TerminalSurfaceCallbacks::putglyph,   nullptr, // movecursor
    &TerminalSurfaceCallbacks::scrollrect, &TerminalSurfaceCallbacks::moverect,
    &TerminalSurfaceCallbacks::erase,      &TerminalSurfaceCallbacks::initpen,
    &TerminalSurfaceCallbacks::setpenattr, &TerminalSurfaceCallbacks::settermprop,
    &TerminalSurfaceCallbacks::bell,       &TerminalSurfaceCallbacks::resize,
    nullptr, // setlineinfo
};

struct TerminalSurface::EmulatorTables {
    VTermStateCallbacks state;
    VTermParserCallbacks parser;
};

void TerminalSurfaceCallbacks::noteWidth(TerminalSurface *s)
{
    s->m_nothingToRepeat = false;
    s->m_tables->state.putglyph = &putglyph;
}

// What the emulator (libvterm 0.1.4, Debian 12's) mishandles, caught between its parser and its
// state layer, where every sequence arrives whole however the bytes were split:
// - REP after nothing with a width loops for good; it counts columns, not characters, and steps a
//   wide character onto the last column. It repeats characters, never past the row.
// - A C1 control spelled in UTF-8 moves its cursor left, off the row (see writeWhole() and
//   keepCursorOnRow()), and a run of text that ends the bytes written can be decoded past its room.
// - A scroll region's top outlives a resize that leaves it below the bottom (marginsAfterResize()).
// - DECRC with nothing saved "restores" a zeroed cursor: black on black, hidden. It restores the
//   defaults instead, as xterm does; a cursor saved before the screen shrank is kept on it.
// - CSI s / CSI u (save and restore the cursor) and mode 47 (the alternate screen) are not known
//   to it; with autowrap off it still wraps a wide character that does not fit the last column.
//   They are done as xterm does them.
// Everything else goes straight on to the emulator's own handlers.
struct TerminalSurfaceGuards {
    // The emulator's own parser handlers, the same for every terminal.
    static const VTermParserCallbacks *emulator;

    static VTermState *state(void *user) { return static_cast<VTermState *>(user); }
    static TerminalSurface *owner(void *user)
    {
        return static_cast<TerminalSurface *>(vterm_state_get_unrecognised_fbdata(state(user)));
    }

    // The state layer keeps its parser handlers to itself: they are the parser's callback table,
    // the word just before the data pointer vterm_parser_get_cbdata() gives. The word found is
    // checked by setting a table and seeing it there.
    static const VTermParserCallbacks *findEmulatorHandlers(VTerm *vt)
    {
        void *data = vterm_parser_get_cbdata(vt);
        auto *const *words = reinterpret_cast<void *const *>(vt);
        constexpr int kWords = 40; // the VTerm of 0.1.4 has 41; the table is its 27th word
        for (int i = 1; i < kWords; ++i) {
            if (words[i] != data || words[i - 1] == nullptr)
                continue;
            const auto *table = static_cast<const VTermParserCallbacks *>(words[i - 1]);
            static const VTermParserCallbacks probe{};
            vterm_parser_set_callbacks(vt, &probe, data);
            const bool found = words[i - 1] == &probe;
            vterm_parser_set_callbacks(vt, table, data);
            if (found)
                return table;
        }
        return nullptr;
    }

    static int csi(const char *leader, const long args[], int argcount, const char *intermed, char command,
                   void *user)
    {
        // Most sequences programs print set the pen: they go on at once.
        if (Q_LIKELY(command == 'm'))
            return emulator->csi(leader, args, argcount, intermed, command, user);
        switch (command) {
        case 'b':
        case 'g':
        case 's':
        case 'u':
        case 'h':
        case 'l':
        case 'p':
            return guardCsi(leader, args, argcount, intermed, command, user);
        default:
            return emulator->csi(leader, args, argcount, intermed, command, user);
        }
    }

    Q_NEVER_INLINE static int guardCsi(const char *leader, const long args[], int argcount, const char *intermed,
                                       char command, void *user)
    {
        TerminalSurface *s = owner(user);
        const bool plain = !leader && !intermed;
        if (command == 'g') { // TBC clears the stop at the cursor's column
            keepCursorOnRow(user);
            return emulator->csi(leader, args, argcount, intermed, command, user);
        }
        if (plain && command == 'b') {
            if (s->m_nothingToRepeat)
                return 1; // as xterm: nothing to repeat
            // The emulator counts columns, not characters: one glyph first tells its width.
            const long count = CSI_ARG_COUNT(args[0]);
            s->m_tables->state.putglyph = &TerminalSurfaceCallbacks::putglyphRepeated;
            const long one[] = {1};
            const int handled = emulator->csi(nullptr, one, 1, nullptr, 'b', user);
            if (count > 1) {
                const long columns[] = {std::min<long>(count - 1, s->cols()) * s->m_repeatedWidth};
                emulator->csi(nullptr, columns, 1, nullptr, 'b', user);
            }
            s->m_tables->state.putglyph = &TerminalSurfaceCallbacks::putglyph;
            return handled;
        }
        if (plain && command == 's' && !s->m_leftRightMarginMode) {
            saveCursor(s, user);
            return 1;
        }
        if (plain && command == 'u') {
            restoreCursor(s, user);
            return 1;
        }
        if ((command == 'h' || command == 'l') && leader && leader[0] == '?' && !leader[1] && !intermed) {
            const bool set = command == 'h';
            for (int i = 0; i < argcount; ++i) {
                if (CSI_ARG_IS_MISSING(args[i]))
                    continue;
                decMode(s, CSI_ARG(args[i]), set, user);
            }
            return 1;
        }
        const int handled = emulator->csi(leader, args, argcount, intermed, command, user);
        if (command == 'p' && !leader && intermed && intermed[0] == '!' && !intermed[1]) // DECSTR
            afterReset(s);
        return handled;
    }

    static void decMode(TerminalSurface *s, long mode, bool set, void *user)
    {
        if (!set && (mode == 1048 || mode == 1049) && !s->m_cursorSaved) {
            if (mode == 1049)
                dec(1047, false, user);
            restoreDefaults(user);
            return;
        }
        dec(mode == 47 ? 1047 : mode, set, user);
        switch (mode) {
        case 7:
            s->m_autowrap = set;
            chooseText(s);
            if (!set)
                cancelPendingWrap(user);
            break;
        case 69:
            s->m_leftRightMarginMode = set;
            break;
        case 1048:
        case 1049:
            if (set)
                s->m_cursorSaved = true;
            else
                keepCursorOnScreen(s, user);
            break;
        default:
            break;
        }
    }

    static void dec(long mode, bool set, void *user)
    {
        emulator->csi("?", &mode, 1, nullptr, set ? 'h' : 'l', user);
    }

    static int escape(const char *bytes, size_t len, void *user)
    {
        if ((len == 1 && (bytes[0] == '7' || bytes[0] == '8' || bytes[0] == 'c')) ||
            (len == 2 && bytes[0] == '#' && bytes[1] == '8'))
            return guardEscape(bytes, len, user);
        return emulator->escape(bytes, len, user);
    }

    Q_NEVER_INLINE static int guardEscape(const char *bytes, size_t len, void *user)
    {
        TerminalSurface *s = owner(user);
        switch (bytes[0]) {
        case '7':
            saveCursor(s, user);
            return 1;
        case '8':
            restoreCursor(s, user);
            return 1;
        case 'c': {
            const int handled = emulator->escape(bytes, len, user);
            afterReset(s);
            return handled;
        }
        default: {
            // DECALN fills the screen with E without making it the glyph REP repeats.
            const bool nothingToRepeat = s->m_nothingToRepeat;
            const int handled = emulator->escape(bytes, len, user);
            if (nothingToRepeat)
                TerminalSurfaceCallbacks::noteWidthless(s);
            return handled;
        }
        }
    }

    static void saveCursor(TerminalSurface *s, void *user)
    {
        emulator->escape("7", 1, user);
        s->m_cursorSaved = true;
    }

    static void restoreCursor(TerminalSurface *s, void *user)
    {
        if (!s->m_cursorSaved) {
            restoreDefaults(user);
            return;
        }
        emulator->escape("8", 1, user);
        keepCursorOnScreen(s, user);
    }

    // As xterm's DECRC with nothing saved: the cursor home (origin mode off), the default pen,
    // the cursor shown.
    static void restoreDefaults(void *user)
    {
        dec(6, false, user);
        const long home[] = {1, 1};
        emulator->csi(nullptr, home, 2, nullptr, 'H', user);
        const long reset[] = {0};
        emulator->csi(nullptr, reset, 1, nullptr, 'm', user);
        dec(25, true, user);
    }

    // A cursor saved before the screen shrank would be restored off it, where the emulator
    // indexes its line table with it.
    static void keepCursorOnScreen(TerminalSurface *s, void *user)
    {
        VTermPos pos;
        vterm_state_get_cursorpos(state(user), &pos);
        if (pos.row < s->rows() && pos.col < s->cols() && pos.row >= 0 && pos.col >= 0)
            return;
        const long place[] = {std::clamp(pos.row, 0, s->rows() - 1) + 1L, std::clamp(pos.col, 0, s->cols() - 1) + 1L};
        emulator->csi(nullptr, place, 2, nullptr, 'H', user);
    }

    // A C1 control the emulator decoded after all (its two bytes apart, an escape sequence
    // between) is a glyph of width -1 to it, which moves its cursor left of the row: where a tab
    // stop is set or cleared there, it writes outside its table. The cursor goes back onto the row.
    // A glyph of width -1 drawn: the next control (HTS among them) first puts the cursor back.
    static void cursorMayBeOffTheRow(TerminalSurface *s)
    {
        if (emulator)
            s->m_tables->parser.control = &controlAfterOffTheRow;
    }
    static int controlAfterOffTheRow(unsigned char control, void *user)
    {
        owner(user)->m_tables->parser.control = emulator->control;
        keepCursorOnRow(user);
        return emulator->control(control, user);
    }
    static void keepCursorOnRow(void *user)
    {
        VTermPos pos;
        vterm_state_get_cursorpos(state(user), &pos);
        if (pos.col >= 0)
            return;
        const long first[] = {1};
        emulator->csi(nullptr, first, 1, nullptr, 'G', user);
    }

    // The emulator keeps a scroll region's top (and left margin) through a resize that leaves it
    // below the new bottom: the next line feed there moves a negative number of its line table's
    // entries. The margins go back to the whole screen, as xterm's do; the cursor stays.
    static void marginsAfterResize(TerminalSurface *s, VTermState *state)
    {
        VTermPos pos;
        vterm_state_get_cursorpos(state, &pos);
        const long whole[] = {CSI_ARG_MISSING};
        emulator->csi(nullptr, whole, 1, nullptr, 'r', state);
        if (s->m_leftRightMarginMode)
            emulator->csi(nullptr, whole, 1, nullptr, 's', state);
        const long place[] = {pos.row + 1L, pos.col + 1L};
        emulator->csi(nullptr, place, 2, nullptr, 'H', state);
    }

    // Autowrap turned off at the last column: the wrap it left pending no longer happens (the
    // emulator would still wrap the next character). Setting the column where it is cancels it.
    static void cancelPendingWrap(void *user)
    {
        VTermPos pos;
        vterm_state_get_cursorpos(state(user), &pos);
        const long column[] = {pos.col + 1L};
        emulator->csi(nullptr, column, 1, nullptr, 'G', user);
    }

    // RIS and DECSTR: autowrap on, no margins, nothing saved (xterm's soft reset saves the home
    // position, which is what a restore then gives).
    static void afterReset(TerminalSurface *s)
    {
        s->m_cursorSaved = false;
        s->m_autowrap = true;
        s->m_leftRightMarginMode = false;
        chooseText(s);
    }

    static void chooseText(TerminalSurface *s)
    {
        s->m_tables->parser.text = s->m_autowrap ? emulator->text : &textWithoutWrap;
    }

    // Text with autowrap off, a character at a time: one wide character at the last column is left
    // out (as xterm does), where the emulator would wrap it to the next row.
    static int textWithoutWrap(const char bytes[], size_t len, void *user)
    {
        TerminalSurface *s = owner(user);
        size_t at = 0;
        while (at < len) {
            const auto lead = static_cast<unsigned char>(bytes[at]);
            if (lead < 0x20 || lead == 0x7f)
                break; // text ends at a control, as the emulator's own decoding does
            size_t step = 1;
            if (lead >= 0xc0) {
                while (step < 4 && at + step < len && (static_cast<unsigned char>(bytes[at + step]) & 0xc0) == 0x80)
                    ++step;
            }
            VTermPos pos{0, 0};
            if (lead >= 0x80) {
                vterm_state_get_cursorpos(state(user), &pos);
                if (pos.col >= s->cols() - 1 && emulatorWidth(bytes + at, step) == 2) {
                    at += step;
                    continue;
                }
            }
            const int eaten = emulator->text(bytes + at, step, user);
            if (lead >= 0x80 && pos.col == s->cols() - 2) {
                // A wide character that just fits: the cursor goes to the last column, on its
                // right half (the emulator leaves it on the left half).
                VTermPos after;
                vterm_state_get_cursorpos(state(user), &after);
                if (after.row == pos.row && after.col == pos.col && emulatorWidth(bytes + at, step) == 2) {
                    const long column[] = {long(s->cols())};
                    emulator->csi(nullptr, column, 1, nullptr, 'G', user);
                }
            }
            at += size_t(std::max(eaten, 1));
        }
        return int(at);
    }

    // The width the emulator gives a character: drawn on a terminal of its own.
    static int emulatorWidth(const char *bytes, size_t len)
    {
        struct Probe {
            VTerm *vt = vterm_new(1, 8);
            int width = 0;
            Probe()
            {
                vterm_set_utf8(vt, 1);
                static const VTermStateCallbacks callbacks = {
                    [](VTermGlyphInfo *info, VTermPos, void *user) {
                        static_cast<Probe *>(user)->width = info->width;
                        return 1;
                    },
                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
                VTermState *state = vterm_obtain_state(vt);
                vterm_state_set_callbacks(state, &callbacks, this);
                vterm_state_reset(state, 1);
            }
            ~Probe() { vterm_free(vt); }
        };
        thread_local Probe probe;
        probe.width = 0;
        vterm_input_write(probe.vt, "\r", 1);
        vterm_input_write(probe.vt, bytes, len);
        return probe.width;
    }
};

const VTermParserCallbacks *TerminalSurfaceGuards::emulator = nullptr;

void TerminalSurfaceCallbacks::noteWidthless(TerminalSurface *s, int width)
{
    s->m_nothingToRepeat = true;
    s->m_tables->state.putglyph = &putglyphAfterWidthless;
    if (width < 0)
        TerminalSurfaceGuards::cursorMayBeOffTheRow(s);
}


TerminalSurface::TerminalSurface(int rows, int cols, QObject *parent)
    : QObject(parent), m_tables(std::make_unique<EmulatorTables>()), m_screen(std::max(1, rows), std::max(kMinCols, cols))
{
    m_vt = vterm_new(m_screen.rows(), m_screen.cols());
    vterm_set_utf8(m_vt, 1);
    vterm_output_set_callback(m_vt, &TerminalSurfaceCallbacks::output, this);
    forgetPenValues();
    m_state = vterm_obtain_state(m_vt);
    m_tables->state = TerminalSurfaceCallbacks::table;
    m_tables->state.putglyph = &TerminalSurfaceCallbacks::putglyphAfterWidthless; // nothing drawn yet
    vterm_state_set_callbacks(m_state, &m_tables->state, this);
    installGuards();
    vterm_state_reset(m_state, 1);
    readCursor();
    m_replies.clear();
}

void TerminalSurface::installGuards()
{
    static const VTermParserCallbacks *const emulator = [this] {
        return TerminalSurfaceGuards::emulator = TerminalSurfaceGuards::findEmulatorHandlers(m_vt);
    }();
    if (!emulator)
        return; // not the emulator these guards know: it runs unguarded
    m_tables->parser = *emulator;
    m_tables->parser.csi = &TerminalSurfaceGuards::csi;
    m_tables->parser.escape = &TerminalSurfaceGuards::escape;
    static const VTermParserCallbacks none{};
    vterm_state_set_unrecognised_fallbacks(m_state, &none, this); // how the guards find the surface
    vterm_parser_set_callbacks(m_vt, &m_tables->parser, m_state);
}

void TerminalSurface::readCursor()
{
    static_assert(sizeof(CursorPlace) == sizeof(VTermPos) && offsetof(CursorPlace, col) == offsetof(VTermPos, col),
                  "a cursor place is copied as the emulator gives it");
    VTermPos pos;
    vterm_state_get_cursorpos(m_state, &pos);
    std::memcpy(static_cast<void *>(&m_cursor), &pos, sizeof pos);
}

TerminalSurface::~TerminalSurface()
{
    if (m_pty) {
        disconnect(m_pty, nullptr, this, nullptr);
        delete m_pty; // terminates and reaps a child that still runs
        m_pty = nullptr;
    }
    vterm_free(m_vt);
}

bool TerminalSurface::start(const QString &program, const QStringList &arguments,
                            const std::optional<QStringList> &environment, const QString &workingDirectory,
                            int rows, int cols)
{
    if (m_started)
        return false;
    if (rows != m_screen.rows() || cols != m_screen.cols())
        resize(rows, cols);
    Pty::Options options;
    options.program = program;
    options.arguments = arguments;
    options.environment = environment;
    options.workingDirectory = workingDirectory;
    options.rows = m_screen.rows();
    options.cols = m_screen.cols();
    auto *pty = new Pty(this);
    pty->setReadingPaused(m_readingPaused);
    connect(pty, &Pty::dataReceived, this, &TerminalSurface::onChildData);
    connect(pty, &Pty::finished, this, &TerminalSurface::finished);
    if (!pty->start(options)) {
        delete pty;
        return false;
    }
    m_pty = pty;
    m_started = true;
    return true;
}

bool TerminalSurface::start(const QString &program, const QStringList &arguments,
                            const std::optional<QStringList> &environment, const QString &workingDirectory)
{
    return start(program, arguments, environment, workingDirectory, m_screen.rows(), m_screen.cols());
}

void TerminalSurface::onChildData(const QByteArray &block)
{
    process(block);
}

bool TerminalSurface::outputWaiting() const
{
    return m_pty && m_pty->outputWaiting();
}

void TerminalSurface::feed(const QByteArray &bytes)
{
    process(bytes);
}

void TerminalSurface::process(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    // The emulator keeps a run of text (four bytes a byte) and a title on the stack: a block as
    // large as a read at most keeps that small.
    constexpr qsizetype kMostAtOnce = 64 * 1024;
    for (qsizetype at = 0; at < bytes.size(); at += kMostAtOnce)
        writeToEmulator(bytes.constData() + at, std::min(kMostAtOnce, bytes.size() - at));
    readCursor();
    if (Q_UNLIKELY(m_cursor.col < 0) && TerminalSurfaceGuards::emulator) {
        TerminalSurfaceGuards::keepCursorOnRow(m_state);
        readCursor();
    }
    QPointer<TerminalSurface> self(this);
    if (outputHook)
        outputHook(bytes);
    if (!self)
        return;
    flushReplies();
    if (!self)
        return;
    if (m_titlePending) {
        m_titlePending = false;
        Q_EMIT titleChanged(m_title);
        if (!self)
            return;
    }
    if (m_bellPending) {
        m_bellPending = false;
        Q_EMIT bell();
        if (!self)
            return;
    }
    if (m_screen.hasDamage() || m_cursor.row != m_reportedCursor.y() || m_cursor.col != m_reportedCursor.x()) {
        m_reportedCursor = cursor();
        Q_EMIT damaged();
    }
}

void TerminalSurface::writeToEmulator(const char *data, qsizetype size)
{
    if (Q_UNLIKELY(m_heldUtf8Size > 0)) {
        // The rest of the character held back: what it still needs, taken from this block.
        const qsizetype need = utf8LeadOf(static_cast<unsigned char>(m_heldUtf8[0])).length - m_heldUtf8Size;
        const qsizetype taken = std::min(need, size);
        char whole[4];
        std::memcpy(whole, m_heldUtf8, size_t(m_heldUtf8Size));
        std::memcpy(whole + m_heldUtf8Size, data, size_t(taken));
        const qsizetype wholeSize = m_heldUtf8Size + taken;
        data += taken;
        size -= taken;
        m_heldUtf8Size = 0;
        if (incompleteUtf8Tail(QByteArray::fromRawData(whole, wholeSize)) == wholeSize) {
            std::memcpy(m_heldUtf8, whole, size_t(wholeSize)); // still cut short
            m_heldUtf8Size = wholeSize;
            return;
        }
        writeWhole(whole, wholeSize);
    }
    const qsizetype tail = incompleteUtf8Tail(QByteArray::fromRawData(data, size));
    writeWhole(data, size - tail);
    std::memcpy(m_heldUtf8, data + size - tail, size_t(tail));
    m_heldUtf8Size = tail;
}

const char *TerminalSurface::boundParameters(const char *data, qsizetype &size)
{
    // The emulator keeps 16 parameters of a sequence and never checks its index: the 17th (true
    // colours for the text, its background and its underline in one SGR are 17 and more) overwrites
    // what follows its table. Parameters past the 16th are left out here, whatever block they come
    // in; the sequence goes on with the first 16.
    using State = ParameterBound::State;
    constexpr int kMostSeparators = 15;
    ParameterBound &b = m_parameterBound;
    const char *const end = data + size;
    const char *at = data;
    if (b.state == State::Ground) {
        at = static_cast<const char *>(std::memchr(data, 0x1b, size_t(size)));
        if (!at)
            return data;
    }
    char *out = nullptr; // the copy, once a byte had to go
    auto drop = [&](const char *byte) {
        if (!out) {
            if (m_boundedInput.size() < size_t(size))
                m_boundedInput.resize(size_t(size));
            out = m_boundedInput.data();
            std::memcpy(out, data, size_t(byte - data));
            out += byte - data;
        }
    };
    for (; at < end; ++at) {
        const auto c = static_cast<unsigned char>(*at);
        bool keep = true;
        if (c == 0x1b) {
            b.state = State::Escape;
        } else if (c == 0x18 || c == 0x1a) { // CAN and SUB end a sequence
            b.state = State::Ground;
        } else if (b.state == State::Escape) {
            b.state = c == '[' ? State::Parameters : State::Ground;
            b.separators = 0;
            b.over = false;
        } else if (b.state == State::Parameters) {
            if (c == ';' || c == ':') {
                if (b.separators == kMostSeparators)
                    b.over = true;
                else
                    ++b.separators;
                keep = !b.over;
            } else if (c >= '0' && c <= '9') {
                keep = !b.over;
            } else if (c >= 0x40 && c <= 0x7e) {
                b.state = State::Ground; // the final byte
            }
        } else {
            // Ground: on to the next escape.
            const auto *next = static_cast<const char *>(std::memchr(at, 0x1b, size_t(end - at)));
            if (out) {
                const char *to = next ? next : end;
                std::memcpy(out, at, size_t(to - at));
                out += to - at;
            }
            if (!next)
                break;
            at = next - 1;
            continue;
        }
        if (!keep)
            drop(at);
        else if (out)
            *out++ = char(c);
    }
    if (!out)
        return data;
    size = qsizetype(out - m_boundedInput.data());
    return m_boundedInput.data();
}

void TerminalSurface::writeWhole(const char *data, qsizetype size)
{
    if (size == 0)
        return;
    data = boundParameters(data, size);
    if (size == 0)
        return;
    // C1 controls in UTF-8 (U+0080 to U+009F) are taken by the emulator for glyphs of width -1,
    // which move its cursor left, off the row, where a tab stop set writes outside its table.
    for (const char *at = data, *end = data + size;;) {
        const auto *c2 = static_cast<const char *>(std::memchr(at, 0xc2, size_t(end - at)));
        if (!c2 || c2 + 1 == end)
            break;
        const auto next = static_cast<unsigned char>(c2[1]);
        if (Q_UNLIKELY(next >= 0x80 && next <= 0x9f)) {
            writeWithoutC1(data, size);
            return;
        }
        at = c2 + 1;
    }
    // The emulator decodes a run of text into room for as many characters as the run has bytes,
    // and adds one for a character an earlier run left unfinished: a run that ends the bytes
    // written would then write past that room. So the bytes up to the last control go as they
    // are (every run in them ends at a control), and the text after it with a NUL behind, which
    // the parser skips wherever it comes.
    qsizetype split = size;
    while (split > 0 && static_cast<unsigned char>(data[split - 1]) >= 0x20 && data[split - 1] != 0x7f)
        --split;
    if (split > 0)
        vterm_input_write(m_vt, data, size_t(split));
    if (split < size)
        writeEndedByNul(data + split, size - split);
}

void TerminalSurface::writeWithoutC1(const char *data, qsizetype size)
{
    // A pair taken out can leave a lead byte before another continuation byte: that pair goes too.
    QByteArray kept;
    kept.reserve(size);
    for (const char *at = data, *end = data + size; at < end; ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        if (byte >= 0x80 && byte <= 0x9f && !kept.isEmpty() && static_cast<unsigned char>(kept.back()) == 0xc2) {
            kept.chop(1);
            continue;
        }
        kept += *at;
    }
    writeEndedByNul(kept.constData(), kept.size());
}

void TerminalSurface::writeEndedByNul(const char *data, qsizetype size)
{
    if (m_emulatorInput.size() < size_t(size) + 1)
        m_emulatorInput.resize(size_t(size) + 1);
    std::memcpy(m_emulatorInput.data(), data, size_t(size));
    m_emulatorInput[size_t(size)] = '\0';
    vterm_input_write(m_vt, m_emulatorInput.data(), size_t(size) + 1);
}

void TerminalSurface::flushReplies()
{
    if (m_replies.isEmpty())
        return;
    const QByteArray replies = m_replies;
    m_replies.clear();
    send(replies);
}

void TerminalSurface::send(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    if (m_pty)
        m_pty->write(bytes);
    if (inputHook)
        inputHook(bytes);
}

void TerminalSurface::sendText(const QString &text)
{
    send(text.toUtf8());
}

namespace {

VTermModifier vtermModifiers(Qt::KeyboardModifiers modifiers)
{
    int mod = VTERM_MOD_NONE;
    if (modifiers & Qt::ShiftModifier)
        mod |= VTERM_MOD_SHIFT;
    if (modifiers & Qt::AltModifier)
        mod |= VTERM_MOD_ALT;
    if (modifiers & Qt::ControlModifier)
        mod |= VTERM_MOD_CTRL;
    return VTermModifier(mod);
}

VTermKey vtermKey(int key)
{
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: // the keypad's Enter is a carriage return too, as in xterm
        return VTERM_KEY_ENTER;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return VTERM_KEY_TAB;
    case Qt::Key_Backspace:
        return VTERM_KEY_BACKSPACE;
    case Qt::Key_Escape:
        return VTERM_KEY_ESCAPE;
    case Qt::Key_Up:
        return VTERM_KEY_UP;
    case Qt::Key_Down:
        return VTERM_KEY_DOWN;
    case Qt::Key_Left:
        return VTERM_KEY_LEFT;
    case Qt::Key_Right:
        return VTERM_KEY_RIGHT;
    case Qt::Key_Insert:
        return VTERM_KEY_INS;
    case Qt::Key_Delete:
        return VTERM_KEY_DEL;
    case Qt::Key_Home:
        return VTERM_KEY_HOME;
    case Qt::Key_End:
        return VTERM_KEY_END;
    case Qt::Key_PageUp:
        return VTERM_KEY_PAGEUP;
    case Qt::Key_PageDown:
        return VTERM_KEY_PAGEDOWN;
    default:
        break;
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return VTermKey(VTERM_KEY_FUNCTION(key - Qt::Key_F1 + 1));
    return VTERM_KEY_NONE;
}

} // namespace

bool TerminalSurface::sendKey(int key, Qt::KeyboardModifiers modifiers, const QString &text)
{
    VTermModifier mod = vtermModifiers(modifiers);
    const VTermKey special = vtermKey(key);
    if (special != VTERM_KEY_NONE) {
        if (key == Qt::Key_Backtab)
            mod = VTermModifier(mod | VTERM_MOD_SHIFT);
        vterm_keyboard_key(m_vt, special, mod);
        flushReplies();
        return true;
    }

    const bool alt = modifiers & Qt::AltModifier;
    if (modifiers & Qt::ControlModifier) {
        // Ctrl with a letter or one of @[\]^_ and space: the C0 control the key stands for.
        int c = -1;
        if (key >= Qt::Key_A && key <= Qt::Key_Z)
            c = key - Qt::Key_A + 1;
        else if (key == Qt::Key_At || key == Qt::Key_Space || key == Qt::Key_2)
            c = 0;
        else if (key == Qt::Key_BracketLeft)
            c = 0x1b;
        else if (key == Qt::Key_Backslash)
            c = 0x1c;
        else if (key == Qt::Key_BracketRight)
            c = 0x1d;
        else if (key == Qt::Key_AsciiCircum)
            c = 0x1e;
        else if (key == Qt::Key_Underscore || key == Qt::Key_Minus)
            c = 0x1f;
        else if (key == Qt::Key_Question)
            c = 0x7f;
        if (c >= 0) {
            QByteArray bytes;
            if (alt)
                bytes += '\x1b';
            bytes += char(c);
            send(bytes);
            return true;
        }
    }

    if (text.isEmpty())
        return false;
    // Controls the keyboard already turned into text (Ctrl held on some layouts) go as they are.
    QByteArray bytes = text.toUtf8();
    if (alt)
        bytes.prepend('\x1b');
    send(bytes);
    return true;
}

bool TerminalSurface::bracketedPaste() const
{
    // The emulator keeps the mode to itself; asking it to open a paste shows whether it would
    // bracket one.
    auto *self = const_cast<TerminalSurface *>(this);
    const QByteArray saved = self->m_replies;
    self->m_replies.clear();
    vterm_keyboard_start_paste(m_vt);
    const bool on = !self->m_replies.isEmpty();
    self->m_replies = saved;
    return on;
}

void TerminalSurface::paste(const QString &text)
{
    QString normalised = text;
    normalised.replace(QLatin1String("\r\n"), QLatin1String("\r"));
    normalised.replace(QLatin1Char('\n'), QLatin1Char('\r'));
    QByteArray body = normalised.toUtf8();
    flushReplies();
    vterm_keyboard_start_paste(m_vt);
    if (!m_replies.isEmpty()) {
        // Pasted text must not be able to close the bracket and be taken as typed.
        body.replace("\x1b[201~", "");
    }
    m_replies += body;
    vterm_keyboard_end_paste(m_vt);
    flushReplies();
}

void TerminalSurface::resize(int rows, int cols)
{
    rows = std::max(1, rows);
    cols = std::max(kMinCols, cols);
    if (rows == m_screen.rows() && cols == m_screen.cols())
        return;
    vterm_set_size(m_vt, rows, cols);
    if (TerminalSurfaceGuards::emulator)
        TerminalSurfaceGuards::marginsAfterResize(this, m_state);
    readCursor();
    if (m_pty)
        m_pty->resize(rows, cols);
    Q_EMIT damaged();
}

void TerminalSurface::terminate()
{
    if (m_pty)
        m_pty->terminate();
}

void TerminalSurface::setReadingPaused(bool paused)
{
    m_readingPaused = paused;
    if (m_pty)
        m_pty->setReadingPaused(paused);
}

bool TerminalSurface::isRunning() const
{
    return m_pty && m_pty->isRunning();
}

bool TerminalSurface::echoEnabled() const
{
    return !m_pty || m_pty->echoEnabled();
}

std::optional<bool> TerminalSurface::canonicalInput() const
{
    return m_pty ? m_pty->canonicalInput() : std::nullopt;
}

bool TerminalSurface::childIsForeground() const
{
    return m_pty && m_pty->childIsForeground();
}

qint64 TerminalSurface::pid() const
{
    return m_pty ? qint64(m_pty->pid()) : -1;
}

QString TerminalSurface::rowText(int row) const
{
    if (row < 0 || row >= m_screen.rows())
        return QString();
    return m_screen.lineText(row);
}

QString TerminalSurface::screenText() const
{
    QStringList lines;
    for (int row = 0; row < m_screen.rows(); ++row)
        lines << m_screen.lineText(row);
    return lines.join(QLatin1Char('\n'));
}

QStringList TerminalSurface::scrollbackLines() const
{
    QStringList lines;
    for (int line = -m_screen.scrollbackCount(); line < 0; ++line)
        lines << m_screen.lineText(line);
    return lines;
}

TerminalCell TerminalSurface::cellAt(int row, int col) const
{
    return m_screen.cell(row, col);
}
