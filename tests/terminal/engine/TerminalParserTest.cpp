// The terminal's own parser and state layer: sequences of any length and shape, split anywhere,
// drawn as xterm draws them; the replies to queries; the keys; and the widths, those of the
// Unicode Character Database, compared code point by code point.

#include "BoundedFeed.h"
#include "terminal/engine/TerminalCharWidth.h"
#include "terminal/TerminalSurface.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

namespace {

// Makes a QByteArray of the literal's full length, so embedded NUL and escape bytes stay.
QByteArray operator""_b(const char *s, size_t n)
{
    return QByteArray(s, qsizetype(n));
}

// Percent-encodes every byte outside the unreserved set, so replies are compared and shown as
// readable text.
std::string printable(const QByteArray &bytes)
{
    return bytes.toPercentEncoding("", "").toStdString();
}

// A fresh terminal of the size given, fed the input whole, a byte at a time (unless it is large)
// and in pieces of 2 to 7 bytes; `check` looks at each, told which way it was fed.
void forEachSplit(int rows, int cols, const QByteArray &input,
                  const std::function<void(TerminalSurface &, const std::string &)> &check)
{
    // The three ways are told apart by their first letter. Feeding a byte at a time is skipped for
    // inputs over 1000 bytes.
    for (const char *split : {"whole", "a byte at a time", "in pieces"}) {
        if (split[0] == 'a' && input.size() > 1000)
            continue;
        TerminalSurface t(rows, cols);
        if (split[0] == 'w') {
            t.feed(input);
        } else {
            for (qsizetype at = 0, piece = 1; at < input.size(); at += piece) {
                // The piece length depends on the offset, so the cut points land at different
                // places inside sequences and multi-byte characters.
                piece = split[0] == 'a' ? 1 : 2 + at % 6;
                t.feed(input.mid(at, piece));
            }
        }
        check(t, split);
    }
}

// The attributes a cell is expected to have; the colours are compared by their packed value, so
// `{}` stands for the default colour.
struct Look {
    bool bold, italic, underline, strike, inverse;
    TerminalColor fg, bg;
};

void expectLook(const TerminalCell &c, const Look &look, const std::string &where)
{
    EXPECT_EQ(c.bold, look.bold) << where;
    EXPECT_EQ(c.italic, look.italic) << where;
    EXPECT_EQ(c.underline, look.underline) << where;
    EXPECT_EQ(c.strike, look.strike) << where;
    EXPECT_EQ(c.inverse, look.inverse) << where;
    EXPECT_EQ(c.foreground.packed, look.fg.packed) << where;
    EXPECT_EQ(c.background.packed, look.bg.packed) << where;
}

TEST(TerminalParser, LongSgrSequencesSetEveryAttributeInEitherForm)
{
    // The SGR 58 in the cases sets an underline colour, which `Look` does not compare.
    const Look all{true, true, true, true, false, TerminalColor::rgb(255, 128, 0), TerminalColor::rgb(10, 20, 30)};
    const Look plain{false, false, false, false, false, {}, {}};
    struct Case {
        const char *name;
        QByteArray sgr;
        Look look;
    };
    // In "bright colours and resets in the middle", the 0 undoes the 1 and 31; then 97 gives
    // foreground index 15, 104 gives background index 12, and 7 sets inverse. In "300 parameters",
    // the 31 is the 300th parameter, past the 32 that are kept, so only bold is set. In "300
    // sub-parameters", the first three values after `2` give rgb(1, 1, 1).
    const Case cases[] = {
        {"semicolons, 20 parameters", "\x1b[0;1;3;4;9;38;2;255;128;0;48;2;10;20;30;58;2;1;2;3m"_b, all},
        {"colons with a colour space", "\x1b[1;3;9;38:2::255:128:0;48:2::10:20:30;58:2::1:2:3;4:3m"_b, all},
        {"colons without a colour space", "\x1b[1;3;4;9;38:2:255:128:0;48:2:10:20:30m"_b, all},
        {"indexed both ways", "\x1b[38;5;196;48:5:17m"_b,
         {false, false, false, false, false, TerminalColor::indexed(196), TerminalColor::indexed(17)}},
        {"bright colours and resets in the middle", "\x1b[1;31;0;97;104;7m"_b,
         {false, false, false, false, true, TerminalColor::indexed(15), TerminalColor::indexed(12)}},
        {"underline styles", "\x1b[4:3m"_b, {false, false, true, false, false, {}, {}}},
        {"underline off by style", "\x1b[4m\x1b[4:0m"_b, plain},
        {"an incomplete true colour changes nothing", "\x1b[38;2;1;2m"_b, plain},
        {"a colour out of range is not taken", "\x1b[38;5;300m"_b, plain},
        // (The first 32 are kept: all of them bold, or one colour's.)
        {"300 parameters", "\x1b[" + QByteArray("1;").repeated(299) + "31m", {true, false, false, false, false, {}, {}}},
        {"300 sub-parameters", "\x1b[38:2" + QByteArray(":1").repeated(298) + "m",
         {false, false, false, false, false, TerminalColor::rgb(1, 1, 1), {}}},
    };
    for (const Case &c : cases) {
        // The SGR is placed between plain text and a reset, so a sequence that swallows or leaks
        // bytes shows up in the row text, in the cursor at (0, 2), or in the cell at column 2 (the
        // `a` of "after"), which must be plain.
        forEachSplit(4, 40, "before\r\n" + c.sgr + "X\x1b[0m after\r\n", [&](TerminalSurface &t, const std::string &split) {
            const std::string where = std::string(c.name) + ", " + split;
            EXPECT_EQ(t.rowText(0), "before") << where;
            EXPECT_EQ(t.rowText(1), "X after") << where;
            EXPECT_EQ(t.cursor(), QPoint(0, 2)) << where;
            expectLook(t.cellAt(1, 0), c.look, where);
            expectLook(t.cellAt(1, 2), plain, where + ", after the reset");
        });
    }
    // Past the first 32 parameters nothing is read: a reset there is not seen.
    TerminalSurface t(2, 10);
    // `1` followed by 40 `;3` and a `;0` makes 42 parameters; the 0 is the 42nd, so bold and
    // italic stay.
    t.feed("\x1b[1" + QByteArray(";3").repeated(40) + ";0mB");
    EXPECT_TRUE(t.cellAt(0, 0).bold && t.cellAt(0, 0).italic);
}

// `CSI n b` repeats the last printed character n times on a 20-column row; the cursor point is
// (column, row).
TEST(TerminalParser, ARepeatEndingBeforeTheMarginLeavesNoWrapPending)
{
    struct Case {
        const char *name;
        QByteArray input;
        const char *row0;
        const char *row1;
        QPoint cursor;
    };
    // In the first case, `ee` fills columns 16 and 17 and one repeat fills 18, so the cursor is at
    // 19 with no wrap pending and `|` lands at 19. With two repeats, column 19 is filled and a
    // wrap is pending, so `|` wraps to (0, 1), leaving the cursor at (1, 1). Nine repeats stop at
    // the margin.
    const Case cases[] = {
        {"one column before the margin", "\x1b[1;17Hee\x1b[1b|"_b, "                eee|", "", QPoint(19, 0)},
        {"up to the margin", "\x1b[1;17Hee\x1b[2b|"_b, "                eeee", "|", QPoint(1, 1)},
        {"past the margin", "\x1b[1;17Hee\x1b[9b"_b, "                eeee", "", QPoint(19, 0)},
        {"with a wrap pending", "\x1b[1;20He\x1b[3b"_b, "                   e", "", QPoint(19, 0)},
    };
    for (const Case &c : cases) {
        TerminalSurface t(3, 20);
        t.feed(c.input);
        EXPECT_EQ(t.rowText(0), QString::fromUtf8(c.row0)) << c.name;
        EXPECT_EQ(t.rowText(1), QString::fromUtf8(c.row1)) << c.name;
        EXPECT_EQ(t.cursor(), c.cursor) << c.name;
    }
}

TEST(TerminalParser, QueriesAreAnsweredAsXtermDoes)
{
    struct Case {
        QByteArray query;
        QByteArray reply;
    };
    // `6n` reports the 1-based row and column, and in origin mode they are relative to the region:
    // row 3 of the screen is row 2 of a region starting at row 2. For DECRQM, 1 means set, 2 reset
    // and 0 unknown. The DECRQSS reply for SGR uses the colon form, `38:5:3`, even though the
    // query set it with semicolons; a request it does not know gets `0$r`.
    const Case cases[] = {
        {"\x1b[c"_b, "\x1b[?1;2c"_b},
        {"\x1b[0c"_b, "\x1b[?1;2c"_b},
        {"\x1b[>c"_b, "\x1b[>0;100;0c"_b},
        {"\x1b[5n"_b, "\x1b[0n"_b},
        {"\x1b[3;7H\x1b[6n"_b, "\x1b[3;7R"_b},
        {"\x1b[3;7H\x1b[?6n"_b, "\x1b[?3;7R"_b},
        {"\x1b[2;4r\x1b[?6h\x1b[2;3H\x1b[6n"_b, "\x1b[2;3R"_b}, // relative to the region in origin mode
        {"\x1b[?2004h\x1b[?2004$p"_b, "\x1b[?2004;1$y"_b},
        {"\x1b[?1$p"_b, "\x1b[?1;2$y"_b},
        {"\x1b[?9999$p"_b, "\x1b[?9999;0$y"_b},
        {"\x1b[4h\x1b[4$p"_b, "\x1b[4;1$y"_b},
        {"\x1bP$qm\x1b\\"_b, "\x1bP1$r0m\x1b\\"_b},
        {"\x1b[1;4;38;5;3mX\x1bP$qm\x1b\\"_b, "\x1bP1$r0;1;4;38:5:3m\x1b\\"_b},
        {"\x1b[2;5r\x1bP$qr\x1b\\"_b, "\x1bP1$r2;5r\x1b\\"_b},
        {"\x1bP$q \x07"_b, "\x1bP0$r\x1b\\"_b},
        {"\x1bP$qxyz\x1b\\"_b, "\x1bP0$r\x1b\\"_b},
        {"\x1bP$q\x1b\\"_b, "\x1bP0$r\x1b\\"_b},
        {"\x1bP$q" + QByteArray(100000, 'q') + "\x1b\\", ""_b}, // too long: dropped whole
        {"\x1bP1;2|abc\x1b\\"_b, ""_b},
        {"\x1b]10;?\x07"_b, "\x1b]10;rgb:0000/0000/0000\x07"_b}, // black on white until a view says otherwise
    };
    for (const Case &c : cases) {
        // Each query is fed whole, a byte at a time and in 3-byte pieces; a byte at a time is
        // skipped for queries over 1000 bytes.
        for (const int piece : {int(c.query.size()), 1, 3}) {
            if (piece == 1 && c.query.size() > 1000)
                continue;
            TerminalSurface t(24, 80);
            QByteArray sent;
            t.inputHook = [&](const QByteArray &b) { sent += b; };
            for (qsizetype at = 0; at < c.query.size(); at += piece)
                t.feed(c.query.mid(at, piece));
            const std::string where = printable(c.query.left(40)) + " in pieces of " + std::to_string(piece);
            EXPECT_EQ(printable(sent), printable(c.reply)) << where;
            // A soft reset and a move to the last row before printing, so a parser left inside a
            // string or sequence by the query fails here.
            t.feed("\x1b[!p\x1b[24;1Hok"_b); // whatever was asked, the terminal goes on drawing
            EXPECT_EQ(t.rowText(23), "ok") << where;
        }
    }
}

TEST(TerminalParser, StringsOfAnyLengthEndAsXtermEndsThem)
{
    struct Case {
        const char *name;
        QByteArray input;
        const char *row0;
        const char *title;
    };
    // An escape that starts another sequence ends the OSC, and that sequence still acts:
    // `ESC[1;3H` moves the cursor to column 2, so the row reads `  text`. CAN and SUB abort the
    // OSC without setting the title. APC, PM, SOS and DCS bodies are consumed without drawing,
    // whatever their length or content, until ST ends them.
    const Case cases[] = {
        {"OSC 0 ended by BEL", "\x1b]0;one\x07text"_b, "text", "one"},
        {"OSC 2 ended by ST", "\x1b]2;two\x1b\\text"_b, "text", "two"},
        {"OSC ended by another escape sequence", "\x1b]2;three\x1b[1;3Htext"_b, "  text", "three"},
        {"OSC aborted by CAN", "\x1b]2;four\x18text"_b, "text", ""},
        {"OSC aborted by SUB", "\x1b]2;four\x1atext"_b, "text", ""},
        {"a title in UTF-8", "\x1b]0;caf\xc3\xa9 \xe4\xb8\xad\x07"_b, "", "caf\xc3\xa9 \xe4\xb8\xad"},
        {"an empty OSC", "\x1b]\x07text"_b, "text", ""},
        {"a title too long is dropped", "\x1b]0;" + QByteArray(1 << 20, 't') + "\x07text", "text", ""},
        {"APC", "\x1b_Gf=100;AAAA\x1b\\text"_b, "text", ""},
        {"PM", "\x1b^private\x1b\\text"_b, "text", ""},
        {"SOS", "\x1bXstart of string\x1b\\text"_b, "text", ""},
        {"a long DCS", "\x1bPq" + QByteArray(3 << 20, '#') + "\x1b\\text", "text", ""},
        {"controls inside a string are not drawn", "\x1b_a\r\n\tb\x1b\\text"_b, "text", ""},
        {"UTF-8 inside a string", "\x1b_\xe4\xb8\xad\xc2\x9c\x1b\\text"_b, "text", ""},
    };
    for (const Case &c : cases) {
        forEachSplit(3, 20, c.input, [&](TerminalSurface &t, const std::string &split) {
            EXPECT_EQ(t.rowText(0), QString::fromUtf8(c.row0)) << c.name << ", " << split;
            EXPECT_EQ(t.title(), QString::fromUtf8(c.title)) << c.name << ", " << split;
        });
    }
}

TEST(TerminalParser, SequencesOfEveryShape)
{
    struct Case {
        const char *name;
        QByteArray input;
        const char *row0;
        QPoint cursor;
    };
    // Traces: in the first case, the CR acts inside the CSI and moves the cursor to column 0, then
    // `2C` moves it to 2, where `!` is drawn. A column past the range is taken as the last one, 9,
    // and the cursor stays there with a wrap pending. `ESC(0` puts the line-drawing set in G0 and
    // `ESC(B` brings ASCII back; SO and SI switch between G1 and G0; `ESC N` applies G2 to one
    // character only. Each invalid UTF-8 piece draws one replacement character, seven cells in
    // all. A lone ESC at the end waits for more bytes and draws nothing.
    const Case cases[] = {
        {"controls inside a sequence act at once", "ab\x1b[\r2C!"_b, "ab!", QPoint(3, 0)},
        {"an escape inside a sequence starts over", "\x1b[5\x1b[3Gx"_b, "  x", QPoint(3, 0)},
        {"CAN aborts a sequence", "\x1b[5\x18Gx"_b, "Gx", QPoint(2, 0)},
        {"a leader after parameters makes it nothing", "\x1b[2?Gx"_b, "x", QPoint(1, 0)},
        {"a parameter after an intermediate makes it nothing", "\x1b[ 2Gx"_b, "x", QPoint(1, 0)},
        {"too many intermediates make it nothing", "\x1b[2 !\"Gx"_b, "x", QPoint(1, 0)},
        {"an unknown final is ignored", "\x1b[5yx"_b, "x", QPoint(1, 0)},
        {"a number past the range is the largest", "\x1b[99999999999999999999Gx"_b, "         x", QPoint(9, 0)},
        {"an escape with intermediates", "\x1b(0lqk\x1b(B!"_b, "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90!", QPoint(4, 0)},
        {"G1 shifted in and out", "\x1b)0a\x0eq\x0fq"_b, "a\xe2\x94\x80q", QPoint(3, 0)},
        {"a single shift", "\x1b*0\x1bNqq"_b, "\xe2\x94\x80q", QPoint(2, 0)},
        {"the UK set", "\x1b(A#\x1b(B#"_b, "\xc2\xa3#", QPoint(2, 0)},
        {"DEL is ignored everywhere", "a\x7f\x1b[\x7f" "3Gb"_b, "a b", QPoint(3, 0)},
        {"invalid UTF-8", "a\xff\xc0\xafz\xed\xa0\x80!"_b, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\xef\xbf\xbd!",
         QPoint(7, 0)},
        {"a character cut by an escape", "a\xe4\xb8\x1b[mb"_b, "a\xef\xbf\xbd" "b", QPoint(3, 0)},
        {"C1 controls spelled in UTF-8 are dropped", "a\xc2\x9b" "5Cb"_b, "a5Cb", QPoint(4, 0)},
        {"an ESC alone at the end", "ab\x1b"_b, "ab", QPoint(2, 0)},
    };
    for (const Case &c : cases) {
        forEachSplit(3, 10, c.input, [&](TerminalSurface &t, const std::string &split) {
            EXPECT_EQ(t.rowText(0), QString::fromUtf8(c.row0)) << c.name << ", " << split;
            EXPECT_EQ(t.cursor(), c.cursor) << c.name << ", " << split;
        });
    }
}

// The screen is 4 by 10; `screenText` joins the rows with newlines, and the cursor point is
// (column, row).
TEST(TerminalParser, MarginsModesAndTabs)
{
    struct Case {
        const char *name;
        QByteArray input;
        const char *screen;
        QPoint cursor;
    };
    // The margins 3;6 are columns 2 to 5, so `abcd` fills them and `efg` wraps back to column 2.
    // In origin mode, row 5 is clamped to the region's last row, index 2. For the tab stops, `3g`
    // clears every stop, stops are set at columns 2 and 6, and `g` clears the one at 6 where the
    // cursor is, so `x` tabs to 2 and `y` goes to the last column, 9. Printing ten characters
    // leaves a wrap pending, which the erase clears, so `x` overwrites column 9.
    const Case cases[] = {
        {"left and right margins wrap text", "\x1b[?69h\x1b[3;6s\x1b[1;3Habcdefg"_b, "  abcd\n  efg\n\n", QPoint(5, 1)},
        {"left and right margins scroll their columns", "0123456789\r\n0123456789\x1b[?69h\x1b[3;6s\x1b[1;2r\x1b[2;3H\n"_b,
         "0123456789\n01    6789\n\n", QPoint(2, 1)},
        {"the margins go with DECSTR", "\x1b[?69h\x1b[3;6s\x1b[!p\x1b[1;3Habcdefg"_b, "  abcdefg\n\n\n", QPoint(9, 0)},
        {"origin mode within the region", "\x1b[2;3r\x1b[?6h\x1b[5;1Hx"_b, "\n\nx\n", QPoint(1, 2)},
        {"cursor up stops at the top margin", "\x1b[2;4r\x1b[4;1H\x1b[9Ax"_b, "\nx\n\n", QPoint(1, 1)},
        {"insert mode", "abc\x1b[4h\x1b[1;2HX\x1b[4ly"_b, "aXyc\n\n\n", QPoint(3, 0)},
        {"insert mode makes room for a wide character", "wide\x1b[4h\x1b[1;1H\xe6\x96\x87"_b,
         "\xe6\x96\x87wide\n\n\n", QPoint(2, 0)},
        {"line feed new line mode", "\x1b[20habc\ndef"_b, "abc\ndef\n\n", QPoint(3, 1)},
        {"tab stops set and cleared", "\x1b[3g\x1b[1;3H\x1bH\x1b[1;7H\x1bH\x1b[g\r\tx\ty"_b, "  x      y\n\n\n",
         QPoint(9, 0)},
        {"cursor back tab", "\x1b[1;10H\x1b[Zx"_b, "        x\n\n\n", QPoint(9, 0)},
        {"DECALN fills the screen", "\x1b[2;3r\x1b#8"_b, "EEEEEEEEEE\nEEEEEEEEEE\nEEEEEEEEEE\nEEEEEEEEEE", QPoint(0, 0)},
        {"an erase in line with a wrap pending", "0123456789\x1b[Kx"_b, "012345678x\n\n\n", QPoint(9, 0)},
        {"a scroll down and up", "a\r\nb\x1b[T\x1b[2S"_b, "b\n\n\n", QPoint(1, 1)},
        {"delete and insert lines in the region", "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[2;2H\x1b[M"_b, "a\nc\n\nd", QPoint(0, 1)},
    };
    for (const Case &c : cases) {
        TerminalSurface t(4, 10);
        t.feed(c.input);
        EXPECT_EQ(t.screenText(), QString::fromUtf8(c.screen)) << c.name;
        EXPECT_EQ(t.cursor(), c.cursor) << c.name;
    }
}

TEST(TerminalParser, KeysAreEncodedAsTheProgramAsked)
{
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        QByteArray before; // what the program printed first
        QByteArray sent;
    };
    // For modifiers, the xterm parameter is 1 + shift 1 + alt 2 + control 4, so control with shift
    // gives 6, control with alt 7, and all three 8.
    const Qt::KeyboardModifiers none = Qt::NoModifier, shift = Qt::ShiftModifier, alt = Qt::AltModifier,
                                ctrl = Qt::ControlModifier;
    // With application cursor mode (`?1h`), unmodified arrows and End use `ESC O`, but a modifier
    // brings back the `CSI 1;m` form. F1 to F4 use `ESC O P` to `S`, and F5 on use `CSI n~`.
    // Shift+Return and control+Tab are sent as `CSI code;mod u`. Alt prefixes ESC, so
    // control+alt+`[` is ESC ESC.
    const Case cases[] = {
        {Qt::Key_Return, none, {}, "\r"_b},
        {Qt::Key_Return, shift, {}, "\x1b[13;2u"_b},
        {Qt::Key_Return, none, "\x1b[20h"_b, "\r\n"_b},
        {Qt::Key_Tab, none, {}, "\t"_b},
        {Qt::Key_Backtab, shift, {}, "\x1b[Z"_b},
        {Qt::Key_Tab, ctrl, {}, "\x1b[9;5u"_b},
        {Qt::Key_Tab, ctrl | shift, {}, "\x1b[1;6Z"_b},
        {Qt::Key_Tab, alt, {}, "\x1b\t"_b},
        {Qt::Key_Backspace, none, {}, "\x7f"_b},
        {Qt::Key_Backspace, alt, {}, "\x1b\x7f"_b},
        {Qt::Key_Backspace, ctrl, {}, "\x1b[127;5u"_b},
        {Qt::Key_Escape, none, {}, "\x1b"_b},
        {Qt::Key_Up, none, {}, "\x1b[A"_b},
        {Qt::Key_Up, none, "\x1b[?1h"_b, "\x1bOA"_b},
        {Qt::Key_Up, shift, "\x1b[?1h"_b, "\x1b[1;2A"_b},
        {Qt::Key_Left, ctrl, {}, "\x1b[1;5D"_b},
        {Qt::Key_Home, none, {}, "\x1b[H"_b},
        {Qt::Key_End, none, "\x1b[?1h"_b, "\x1bOF"_b},
        {Qt::Key_End, alt, {}, "\x1b[1;3F"_b},
        {Qt::Key_Insert, none, {}, "\x1b[2~"_b},
        {Qt::Key_Delete, ctrl | alt, {}, "\x1b[3;7~"_b},
        {Qt::Key_PageUp, none, {}, "\x1b[5~"_b},
        {Qt::Key_PageDown, shift, {}, "\x1b[6;2~"_b},
        {Qt::Key_F1, none, {}, "\x1bOP"_b},
        {Qt::Key_F1, shift, {}, "\x1b[1;2P"_b},
        {Qt::Key_F4, none, {}, "\x1bOS"_b},
        {Qt::Key_F5, none, {}, "\x1b[15~"_b},
        {Qt::Key_F12, ctrl | shift | alt, {}, "\x1b[24;8~"_b},
        {Qt::Key_C, ctrl, {}, "\x03"_b},
        {Qt::Key_BracketLeft, ctrl | alt, {}, "\x1b\x1b"_b},
    };
    for (const Case &c : cases) {
        TerminalSurface t(3, 10);
        t.feed(c.before);
        QByteArray sent;
        // The hook is set after `before` is fed, so any reply to it is not counted as the key's
        // bytes.
        t.inputHook = [&](const QByteArray &b) { sent += b; };
        EXPECT_TRUE(t.sendKey(c.key, c.modifiers));
        EXPECT_EQ(printable(sent), printable(c.sent)) << "key " << std::hex << c.key << " modifiers " << int(c.modifiers);
    }
}

// The width of every code point derived from the Unicode Character Database's files on their own
// (the package scripts/setup installs): the table the generator wrote and the lookup over it must
// give exactly this.
class UnicodeData
{
public:
    // One entry per code point up to U+10FFFF; points that no file lists stay unassigned (`Cn`),
    // neutral (`N`) and without emoji presentation.
    explicit UnicodeData(const QString &dir)
        : m_category(0x110000, QStringLiteral("Cn")), m_eastAsian(0x110000, QStringLiteral("N")), m_presentation(0x110000)
    {
        fill(dir + QStringLiteral("/extracted/DerivedGeneralCategory.json"), "category",
             [this](char32_t ch, const QString &v) { m_category[ch] = v; });
        fill(dir + QStringLiteral("/EastAsianWidth.json"), "width",
             [this](char32_t ch, const QString &v) { m_eastAsian[ch] = v; });
        fill(dir + QStringLiteral("/emoji/emoji-data.json"), "property", [this](char32_t ch, const QString &v) {
            if (v == QLatin1String("Emoji_Presentation"))
                m_presentation[ch] = true;
        });
    }

    // False once any file failed to open or held no entries.
    bool loaded() const { return m_loaded; }

    // The rules are applied in order, and the first that matches decides. The soft hyphen is Cf,
    // so it is handled before the zero-width rule. Hangul medial and final jamo take no column, so
    // U+1100 U+1161 U+11A8 takes 2 + 0 + 0 columns. Wide and fullwidth (W, F) take 2, as U+4E2D
    // does.
    int width(char32_t ch) const
    {
        if (ch == 0xad)
            return 1; // the soft hyphen prints as a hyphen
        const QString &gc = m_category[ch];
        if (gc == QLatin1String("Mn") || gc == QLatin1String("Me") || gc == QLatin1String("Cf") || ch == 0x200b ||
            (ch >= 0x1160 && ch <= 0x11ff) || (ch >= 0xd7b0 && ch <= 0xd7ff))
            return 0;
        if (m_eastAsian[ch] == QLatin1String("W") || m_eastAsian[ch] == QLatin1String("F"))
            return 2;
        // A flag is two regional indicators: one column each makes it two.
        if (m_presentation[ch] && !(ch >= 0x1f1e6 && ch <= 0x1f1ff))
            return 2;
        return 1;
    }

private:
    // The first member of the root object is the array of entries. Each entry has a `range` of one
    // or two hex strings (first equals last when there is only one) and the value named by
    // `field`; ranges are cut off at U+10FFFF.
    void fill(const QString &path, const char *field, const std::function<void(char32_t, const QString &)> &set)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            m_loaded = false;
            return;
        }
        const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
        const QJsonArray entries = root.begin().value().toArray();
        m_loaded = m_loaded && !entries.isEmpty();
        for (const QJsonValue &entry : entries) {
            const QJsonArray range = entry[QLatin1String("range")].toArray();
            const QString value = entry[QLatin1String(field)].toString();
            const uint first = range.first().toString().toUInt(nullptr, 16);
            const uint last = range.last().toString().toUInt(nullptr, 16);
            for (uint ch = first; ch <= last && ch < 0x110000; ++ch)
                set(char32_t(ch), value);
        }
    }

    std::vector<QString> m_category, m_eastAsian;
    std::vector<bool> m_presentation;
    bool m_loaded = true;
};

TEST(TerminalParser, EveryCodePointHasTheWidthTheUnicodeDataGives)
{
    const UnicodeData data(QStringLiteral(UNICODE_DATA_DIR));
    if (!data.loaded())
        GTEST_SKIP() << "no Unicode Character Database at " UNICODE_DATA_DIR " (scripts/setup installs it)";
    int differences = 0;
    // Every difference is counted, but only the first ten are reported, so a wrong table does not
    // flood the output.
    for (char32_t ch = 0xa0; ch <= 0x10ffff; ++ch) {
        const int expected = data.width(ch);
        if (TerminalCharWidth::of(ch) != expected && ++differences <= 10)
            ADD_FAILURE() << "U+" << std::hex << quint32(ch) << ": " << TerminalCharWidth::of(ch) << ", expected "
                          << expected;
    }
    EXPECT_EQ(differences, 0);
}

// The C library knows the characters of an older Unicode; where it knows one, it measures it as we
// do, but for these, whose properties changed since or which we measure otherwise on purpose.
TEST(TerminalParser, WidthsAgreeWithTheCLibraryWhereItKnowsTheCharacter)
{
    // Ranges where the C library's width is expected to differ from ours, with the reason for
    // each.
    struct Known {
        char32_t first, last;
        const char *why;
    };
    const Known known[] = {
        {0x600, 0x605, "prepended concatenation marks: format controls, no column of their own"},
        {0x6dd, 0x6dd, "prepended concatenation mark"},
        {0x70f, 0x70f, "prepended concatenation mark"},
        {0x890, 0x891, "prepended concatenation marks"},
        {0x8e2, 0x8e2, "prepended concatenation mark"},
        {0x110bd, 0x110bd, "prepended concatenation mark"},
        {0x110cd, 0x110cd, "prepended concatenation mark"},
        {0x2630, 0x2637, "trigrams: East Asian Wide since Unicode 16"},
        {0x268a, 0x268f, "monograms and digrams: East Asian Wide since Unicode 16"},
        {0x1d300, 0x1d356, "Tai Xuan Jing symbols: East Asian Wide since Unicode 16"},
        {0x1d360, 0x1d376, "counting rod numerals: East Asian Wide since Unicode 16"},
        {0x3248, 0x324f, "circled numbers on black squares: East Asian Ambiguous, one column as every ambiguous one"},
        {0x1171e, 0x1171e, "Ahom medial ra: a spacing mark (Mc) since Unicode 16, was nonspacing"},
    };
    // The current LC_CTYPE is saved and restored at the end; `wcwidth` needs a UTF-8 locale to
    // measure anything beyond ASCII.
    const QByteArray before = setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    int compared = 0, differences = 0;
    for (char32_t ch = 0xa0; ch <= 0x10ffff; ++ch) {
        // Surrogates are not characters, so they are skipped.
        if (ch >= 0xd800 && ch <= 0xdfff)
            continue;
        const int theirs = wcwidth(wchar_t(ch));
        // `wcwidth` returns -1 for code points its Unicode does not assign, and also for
        // non-printing ones, so those are not compared.
        if (theirs < 0)
            continue; // not a character of its Unicode
        ++compared;
        if (TerminalCharWidth::of(ch) == theirs ||
            std::any_of(std::begin(known), std::end(known), [ch](const Known &k) { return ch >= k.first && ch <= k.last; }))
            continue;
        if (++differences <= 10)
            ADD_FAILURE() << "U+" << std::hex << quint32(ch) << ": " << TerminalCharWidth::of(ch) << ", wcwidth "
                          << theirs;
    }
    setlocale(LC_CTYPE, before.constData());
    // With too few characters compared, zero differences would show little.
    EXPECT_GT(compared, 250000) << "the C library knows too few characters to compare with";
    EXPECT_EQ(differences, 0);
}

TEST(TerminalParser, TodaysEmojiAndMarksTakeTheColumnsTheAgentsMeasure)
{
    struct Case {
        const char *name;
        const char *text; // followed by '|'
        int bar;          // the column the bar lands in
    };
    // Cases traced: the soft hyphen prints, so `a` plus U+00AD puts the bar at 2. Two private-use
    // characters take one column each, putting the bar at 2. A flag's two regional indicators take
    // one column each, so the flag fills 2.
    const Case cases[] = {
        {"test tube, Unicode 11", "\U0001F9EA", 2},
        {"star-struck, Unicode 10", "\U0001F929", 2},
        {"saluting face, Unicode 14", "\U0001FAE1", 2},
        {"face with bags under eyes, Unicode 16", "\U0001FAE9", 2},
        {"a flag: two regional indicators", "\U0001F1EB\U0001F1F7", 2},
        {"a CJK ideograph", "\u4E2D", 2},
        {"a trigram, wide since Unicode 16", "\u2630", 2},
        {"a combining acute joins the e", "e\u0301", 1},
        {"a mark of Unicode 16 joins", "a\u0897", 1},
        {"a zero-width space", "a\u200B", 1},
        {"a zero-width joiner", "a\u200D", 1},
        {"a soft hyphen prints", "a\u00AD", 2},
        {"a Hangul syllable spelled in jamo", "\u1100\u1161\u11A8", 2},
        {"a tag of plane 14", "a\U000E0067", 1},
        {"a variation selector of plane 14", "a\U000E0100", 1},
        {"private use", "\uE000\U000F0000", 2},
        {"a Cyrillic letter", "\u0416", 1},
    };
    for (const Case &c : cases) {
        forEachSplit(2, 20, QByteArray(c.text) + '|', [&](TerminalSurface &t, const std::string &split) {
            int bar = -1;
            // The bar's column is the first cell in row 0 whose text is `|`; -1 when there is
            // none. The cursor must then sit just after it.
            for (int col = 0; col < 20 && bar < 0; ++col) {
                if (t.cellAt(0, col).text == QLatin1String("|"))
                    bar = col;
            }
            EXPECT_EQ(bar, c.bar) << c.name << ", " << split;
            EXPECT_EQ(t.cursor().x(), c.bar + 1) << c.name << ", " << split;
        });
    }
}

} // namespace
