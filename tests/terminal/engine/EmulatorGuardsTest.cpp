// What emulators easily get wrong, as the terminal must draw it instead: sequences that could
// loop for good or write outside a table, a UTF-8 character split between two reads, a restore
// with nothing saved, and sequences drawn as xterm draws them.

#include "BoundedFeed.h"
#include "terminal/TerminalSurface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

QByteArray operator""_b(const char *s, size_t n)
{
    return QByteArray(s, qsizetype(n));
}

// No cell is half of a wide character without its other half: no two glyphs overlap.
void expectWholeWideCharacters(const TerminalSurface &t, const std::string &where)
{
    for (int row = 0; row < t.rows(); ++row) {
        for (int col = 0; col < t.cols(); ++col) {
            const int width = t.cellAt(row, col).width;
            if (width == 0) {
                EXPECT_TRUE(col > 0 && t.cellAt(row, col - 1).width == 2)
                    << "a right half alone at " << row << "," << col << " " << where;
            } else if (width == 2) {
                EXPECT_TRUE(col + 1 < t.cols() && t.cellAt(row, col + 1).width == 0)
                    << "a left half alone at " << row << "," << col << " " << where;
            }
        }
    }
}

struct RepeatCase {
    const char *name;
    QByteArray input;
    const char *row0; // UTF-8
    int cursorCol;
};

TEST(EmulatorGuards, RepeatRepeatsOnlyAGlyphWithAWidthAndNeverPastTheRow)
{
    // On a fresh terminal, after a mark with no base, after DECALN's fill and after a C1 control
    // spelled in UTF-8, the emulator would loop for good: nothing is repeated (as xterm does).
    const RepeatCase cases[] = {
        {"first output", "\x1b[b"_b, "", 0},
        {"first output with a count", "\x1b[5bz"_b, "z", 1},
        {"after a character", "a\x1b[3b"_b, "aaaa", 4},
        {"after a wide character", "\xe4\xb8\xad\x1b[2b"_b, "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad", 6},
        {"after a mark with no base", "a\x1b[C\xcc\x81\x1b[2b"_b, "a \xcc\x81", 2},
        {"a mark with no base first", "\xcc\x81\x1b[b"_b, "\xcc\x81", 0},
        {"after a C1 control in UTF-8", "\xc2\x85\x1b[5b"_b, "", 0},
        {"after a character and a C1 control", "x\xc2\x85\x1b[2b"_b, "xxx", 3},
        {"after DECALN on a fresh terminal", "\x1b#8\x1b[H\x1b[3b"_b, "EEEEEEEEEE", 0},
        {"a huge count", "q\x1b[999999b"_b, "qqqqqqqqqq", 9},
        {"a huge wide count", "\xe4\xb8\xad\x1b[999999b"_b, "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad", 9},
        {"a wide character up to an odd column", "x\xe4\xb8\xad\x1b[9b"_b, "x\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad", 9},
        {"the largest count the parser keeps", "q\x1b[2147483646b"_b, "qqqqqqqqqq", 9},
        {"a count past the number range", "q\x1b[99999999999999999999b"_b, "qqqqqqqqqq", 9},
    };
    FeedWatchdog watchdog;
    for (const RepeatCase &c : cases) {
        for (const bool byBytes : {false, true}) {
            TerminalSurface t(3, 10);
            const std::string where = std::string(c.name) + (byBytes ? ", a byte at a time" : "");
            watchdog.setContext(where);
            if (byBytes) {
                for (char byte : c.input)
                    watchdog.feed(t, QByteArray(1, byte));
            } else {
                watchdog.feed(t, c.input);
            }
            EXPECT_EQ(t.rowText(0), QString::fromUtf8(c.row0)) << where;
            EXPECT_EQ(t.cursor(), QPoint(c.cursorCol, 0)) << where;
        }
    }
}

TEST(EmulatorGuards, ACursorColumnNeverGoesOffTheRow)
{
    // C1 controls spelled in UTF-8 are left out: the emulator took them for glyphs one column wide
    // to the left, and a tab stop set there wrote before its table.
    TerminalSurface t(3, 4);
    t.feed("\xc2\x85\xc2\x85\xc2\x9f\x1bH\tab\xc2\xa9"_b);
    EXPECT_EQ(t.cursor(), QPoint(2, 1));
    EXPECT_EQ(t.rowText(0), QString::fromUtf8("   a"));
    EXPECT_EQ(t.rowText(1), QString::fromUtf8("b\xc2\xa9")) << "other two-byte characters are kept";

    // Taking a pair out leaves another; a pair with an escape sequence between its bytes.
    for (const QByteArray &input : {"\xc2\xc2\x9b\x9b\x1b"_b, "\xc2\x1b[m\x9b\x1bH\x1b[g"_b, "\xc2\x1b[m\x9b"_b}) {
        TerminalSurface u(3, 4);
        u.feed(input);
        EXPECT_GE(u.cursor().x(), 0) << input.toPercentEncoding().toStdString();
    }
}

TEST(EmulatorGuards, ATerminalIsAtLeastAsWideAsAWideCharacter)
{
    // One column would take a wide character the emulator cannot wrap anywhere: rows longer than
    // the screen.
    for (const bool resized : {false, true}) {
        TerminalSurface t(3, resized ? 10 : 1);
        if (resized)
            t.resize(3, 1);
        t.feed("\xe4\xb8\xad\xe6\x96\x87"_b);
        EXPECT_EQ(t.cols(), 2);
        for (int row = 0; row < t.rows(); ++row)
            EXPECT_LE(t.screen().line(row).size(), size_t(t.cols())) << "row " << row;
        expectWholeWideCharacters(t, resized ? "resized" : "made");
    }
}

TEST(EmulatorGuards, AScrollRegionLeftBelowTheScreenByAResizeGoes)
{
    // A region of rows 20-24 on a screen shrunk to 10 rows: line feeds at the bottom scroll the
    // whole screen, and the cursor stays where it was.
    TerminalSurface t(24, 20);
    t.feed("\x1b[20;24r\x1b[22;1Hin"_b);
    t.resize(10, 20);
    const QPoint cursor = t.cursor();
    EXPECT_EQ(cursor.x(), 2);
    for (int i = 0; i < 12; ++i)
        t.feed("\r\nline" + QByteArray::number(i));
    EXPECT_EQ(t.rowText(9), "line11");
    EXPECT_EQ(t.rowText(8), "line10");
}

TEST(EmulatorGuards, AHugeBlockIsDrawnWithoutExhaustingTheStack)
{
    // The emulator keeps a run of text and a title on the stack, four bytes a byte of text.
    TerminalSurface t(4, 20);
    t.feed(QByteArray(8 << 20, 'x') + "\x1b]0;" + QByteArray(9 << 20, 't') + "\x07\r\nend");
    EXPECT_EQ(t.rowText(3), "end");
    EXPECT_EQ(t.rowText(2), QString((8 << 20) % 20, 'x'));
}

TEST(EmulatorGuards, AUtf8CharacterSplitBetweenReadsIsDrawnWhole)
{
    struct Case {
        const char *name;
        std::vector<QByteArray> pieces;
        const char *row0;
    };
    const Case cases[] = {
        {"after ASCII in the same read", {"a\xe4"_b, "\xb8\xad"_b}, "a\xe4\xb8\xad"},
        {"three reads", {"a\xf0\x9f"_b, "\x98"_b, "\x80!"_b}, "a\xf0\x9f\x98\x80!"},
        {"a byte at a time after ASCII", {"x"_b, "\xe4"_b, "\xb8"_b, "\xad"_b, "y\xe6"_b, "\x96\x87"_b}, "x\xe4\xb8\xady\xe6\x96\x87"},
        {"split after an escape sequence", {"\x1b[31mb\xc3"_b, "\xa9"_b}, "b\xc3\xa9"},
        {"cut short for good", {"a\xe4"_b, "b"_b}, "a\xef\xbf\xbd" "b"},
        {"a C1 control split", {"a\xc2"_b, "\x85" "b"_b}, "ab"},
        // (The emulator would decode the second read into room for three characters, and write
        // the fourth past it.)
        {"unfinished before an escape, then text to the end of a read", {"a\xe4\x1b[m"_b, "xyz"_b}, "a\xef\xbf\xbdxyz"},
    };
    for (const Case &c : cases) {
        TerminalSurface t(2, 20);
        QByteArray handedOn;
        t.outputHook = [&](const QByteArray &block) { handedOn += block; };
        QByteArray all;
        for (const QByteArray &piece : c.pieces) {
            t.feed(piece);
            all += piece;
        }
        EXPECT_EQ(t.rowText(0), QString::fromUtf8(c.row0)) << c.name;
        EXPECT_EQ(handedOn, all) << c.name << ": the output hook gets every block as it came";
    }

    // A writer of CJK and ASCII in 1,000-byte pieces: no replacement character anywhere.
    QByteArray text;
    for (int i = 0; text.size() < 60000; ++i)
        text += "line " + QByteArray::number(i) + " \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97 mixed \xf0\x9f\x98\x80 text\r\n";
    TerminalSurface t(24, 80);
    t.setScrollbackLimit(100000);
    for (qsizetype at = 0; at < text.size(); at += 1000)
        t.feed(text.mid(at, 1000));
    const QString shown = t.scrollbackLines().join('\n') + '\n' + t.screenText();
    EXPECT_EQ(shown.count(QChar(0xfffd)), 0);
    EXPECT_TRUE(shown.contains(QString::fromUtf8("line 7 \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97 mixed \xf0\x9f\x98\x80 text")));
}

TEST(EmulatorGuards, RestoringWithNothingSavedGivesTheDefaults)
{
    // ESC 8 and CSI u with nothing saved (on a fresh terminal, after a full or soft reset): the
    // cursor home, the default pen, the cursor shown; not black on black with the cursor hidden.
    const QByteArray restores[] = {"\x1b" "8"_b, "\x1b[u"_b, "\x1b[?1048l"_b};
    const QByteArray befores[] = {""_b, "\x1b" "7\x1b" "c"_b, "\x1b[4;4H\x1b" "7\x1b[!p"_b};
    for (const QByteArray &before : befores) {
        for (const QByteArray &restore : restores) {
            TerminalSurface t(5, 20);
            const std::string where = "restore " + restore.toPercentEncoding().toStdString() + " after " +
                                      before.toPercentEncoding().toStdString();
            t.feed(before);
            t.feed("\x1b[31;44;1m\x1b[3;5H\x1b[?25l"_b);
            t.feed(restore + "X"_b);
            EXPECT_EQ(t.rowText(0), "X") << where;
            const TerminalCell x = t.cellAt(0, 0);
            EXPECT_TRUE(x.foreground.isDefault() && x.background.isDefault() && !x.bold) << where;
            EXPECT_TRUE(t.cursorVisible()) << where;
            EXPECT_EQ(t.cursor(), QPoint(1, 0)) << where;
        }
    }

    // Leaving the alternate screen of mode 1049 with nothing saved: the primary comes back, the
    // cursor home.
    TerminalSurface alt(4, 10);
    alt.feed("one\x1b[?1047h\x1b[3;3Hx\x1b[?1049l"_b);
    EXPECT_FALSE(alt.altScreen());
    EXPECT_EQ(alt.screenText(), "one\n\n\n");
    EXPECT_EQ(alt.cursor(), QPoint(0, 0));
}

TEST(EmulatorGuards, SavedCursorIsRestoredWithItsPenAndOnTheScreen)
{
    // ESC 7 / ESC 8 and CSI s / CSI u save and restore the place, the pen and the cursor's
    // visibility alike.
    for (const auto &[save, restore] : {std::pair{"\x1b" "7"_b, "\x1b" "8"_b}, std::pair{"\x1b[s"_b, "\x1b[u"_b}}) {
        TerminalSurface t(5, 20);
        t.feed("ab\x1b[32m\x1b[?25l"_b + save + "\x1b[0m\x1b[?25h\x1b[4;6Hcd"_b + restore + "X"_b);
        EXPECT_EQ(t.rowText(0), "abX") << save.toStdString();
        EXPECT_EQ(t.cellAt(0, 2).foreground, TerminalColor::indexed(2)) << save.toStdString();
        EXPECT_FALSE(t.cursorVisible()) << save.toStdString();
        EXPECT_EQ(t.rowText(3), "     cd");
    }

    // With left and right margins on (mode 69), CSI s sets them instead.
    TerminalSurface margins(3, 20);
    margins.feed("\x1b[?69h\x1b[2;5s\x1b[1;3Hx\x1b[u"_b);
    EXPECT_EQ(margins.cursor(), QPoint(0, 0)) << "nothing was saved";

    // A cursor saved at the bottom right, restored after the screen shrank, lands on the screen.
    TerminalSurface shrunk(10, 40);
    shrunk.feed("\x1b[10;40H\x1b" "7"_b);
    shrunk.resize(4, 10);
    shrunk.feed("\x1b" "8\x1b#6Z"_b);
    EXPECT_LT(shrunk.cursor().y(), 4);
    EXPECT_LT(shrunk.cursor().x(), 10);
    EXPECT_TRUE(shrunk.screenText().contains('Z'));
}

TEST(EmulatorGuards, Mode47SwitchesToTheAlternateScreen)
{
    for (const QByteArray &mode : {"47"_b, "1047"_b}) {
        TerminalSurface t(4, 20);
        t.feed("one\r\ntwo"_b);
        t.feed("\x1b[?" + mode + "h");
        EXPECT_TRUE(t.altScreen()) << mode.toStdString();
        t.feed("\x1b[Hfull screen"_b);
        EXPECT_EQ(t.rowText(0), "full screen") << mode.toStdString();
        t.feed("\x1b[?" + mode + "l");
        EXPECT_FALSE(t.altScreen()) << mode.toStdString();
        EXPECT_EQ(t.screenText(), "one\ntwo\n\n") << mode.toStdString();
    }
}

TEST(EmulatorGuards, WithAutowrapOffAWideCharacterAtTheLastColumnDoesNotWrap)
{
    struct Case {
        const char *name;
        QByteArray input;
        const char *row0;
        const char *row1;
        int cursorCol;
    };
    const Case cases[] = {
        {"wide at the last column", "\x1b[?7l0123456789\xe4\xb8\xad"_b, "0123456789", "", 9},
        {"wide then narrow at the last column", "\x1b[?7l0123456789\xe4\xb8\xadZ"_b, "012345678Z", "", 9},
        {"wide that fits before the last column", "\x1b[?7l01234567\xe4\xb8\xad"_b, "01234567\xe4\xb8\xad", "", 9},
        {"narrow over the right half at the last column", "\x1b[?7l01234567\xe4\xb8\xadZ"_b, "01234567 Z", "", 9},
        {"narrow overwrites the last column", "\x1b[?7l0123456789ABC"_b, "012345678C", "", 9},
        {"autowrap off while a wrap is pending", "0123456789\x1b[?7lX"_b, "012345678X", "", 9},
        {"autowrap on again wraps", "\x1b[?7l\x1b[?7h0123456789\xe4\xb8\xad"_b, "0123456789", "\xe4\xb8\xad", 2},
        {"a full reset turns autowrap on", "\x1b[?7l\x1b" "c0123456789ab"_b, "0123456789", "ab", 2},
    };
    for (const Case &c : cases) {
        TerminalSurface t(3, 10);
        t.feed(c.input);
        EXPECT_EQ(t.rowText(0), QString::fromUtf8(c.row0)) << c.name;
        EXPECT_EQ(t.rowText(1), QString::fromUtf8(c.row1)) << c.name;
        EXPECT_EQ(t.cursor().x(), c.cursorCol) << c.name;
        expectWholeWideCharacters(t, c.name);
    }
}

TEST(EmulatorGuards, MovingPartOfAWideCharacterClearsItsOtherHalf)
{
    // Over 中文. (中 in columns 0-1, 文 in 2-3): characters deleted or inserted at a right half,
    // and a region's columns scrolled through one, leave no half alone.
    struct Case {
        const char *input;
        const char *row0;
    };
    const Case cases[] = {
        {"\x1b[1;2H\x1b[P", " \xe6\x96\x87."},
        {"\x1b[1;2H\x1b[2P", "  ."},
        {"\x1b[1;3H\x1b[P", "\xe4\xb8\xad ."},
        {"\x1b[1;2H\x1b[@", "   \xe6\x96\x87."},
        {"\x1b[1;1H\x1b[@", " \xe4\xb8\xad\xe6\x96\x87."},
        {"\x1b[1;4H\x1b[2@", "\xe4\xb8\xad    ."},
    };
    for (const Case &c : cases) {
        TerminalSurface t(2, 10);
        t.feed("\xe4\xb8\xad\xe6\x96\x87."_b);
        t.feed(c.input);
        EXPECT_EQ(t.rowText(0), QString::fromUtf8(c.row0)) << QByteArray(c.input).toPercentEncoding().toStdString();
        expectWholeWideCharacters(t, QByteArray(c.input).toPercentEncoding().toStdString());
    }

    // Insert mode pushes a wide character's left half alone onto the last column.
    TerminalSurface t(1, 5);
    t.feed("ab\xe6\x96\x87\x1b[4h\x1b[1;3Hx"_b);
    EXPECT_EQ(t.rowText(0), QString::fromUtf8("abx\xe6\x96\x87"));
    t.feed("y"_b);
    EXPECT_EQ(t.rowText(0), QString::fromUtf8("abxy"));
    expectWholeWideCharacters(t, "insert mode");
}

} // namespace

// Colour-rich programs print a true colour for the text, its background and its underline in one
// SGR: 20 parameters and more, read within their bound however the bytes were split between reads,
// and what follows the sequence is drawn as it should be.
TEST(EmulatorGuards, ASequenceWithManyParametersSplitAnywhereDrawsWhatFollows)
{
    struct Case {
        const char *name;
        QByteArray input;
        bool styled;   // bold, italic, underline and strike come before the room runs out
        bool coloured; // the colours come before the parameters' bound
    };
    const Case cases[] = {
        {"semicolons", "before\r\n\x1b[0;1;3;4;9;38;2;255;128;0;48;2;10;20;30;58;2;1;2;3mX\x1b[0m after"_b, true, true},
        {"colons", "before\r\n\x1b[38:2::255:128:0;48:2::10:20:30;58:2::1:2:3;4:3mX\x1b[0m after"_b, false, true},
        {"300 parameters", "before\r\n\x1b[38;2;255;128;0;48;2;10;20;30" + QByteArray(";1").repeated(300) + "mX\x1b[0m after", false, true},
        {"300 colons", "before\r\n\x1b[38;2;255;128;0;48;2;10;20;30" + QByteArray(":7").repeated(300) + "mX\x1b[0m after", false, true},
    };
    for (const Case &c : cases) {
        for (const int piece : {1, 2, 3, 7, 1 << 20}) {
            const std::string where = std::string(c.name) + ", pieces of " + std::to_string(piece);
            TerminalSurface t(4, 20);
            FeedWatchdog watchdog;
            watchdog.setContext(where);
            for (qsizetype at = 0; at < c.input.size(); at += piece)
                watchdog.feed(t, c.input.mid(at, piece));
            EXPECT_EQ(t.rowText(0), QStringLiteral("before")) << where;
            EXPECT_EQ(t.rowText(1), QStringLiteral("X after")) << where;
            const TerminalCell x = t.cellAt(1, 0);
            if (c.coloured) {
                EXPECT_EQ(x.foreground, TerminalColor::rgb(255, 128, 0)) << where;
                EXPECT_EQ(x.background, TerminalColor::rgb(10, 20, 30)) << where;
            }
            if (c.styled) {
                EXPECT_TRUE(x.bold && x.italic && x.underline && x.strike) << where;
            }
            const TerminalCell after = t.cellAt(1, 2);
            EXPECT_EQ(after.foreground, TerminalColor::defaultColor()) << where;
            EXPECT_FALSE(after.bold) << where;
        }
    }
}
