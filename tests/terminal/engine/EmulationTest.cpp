// The emulator and screen model, fed bytes directly (no child).

#include "terminal/Utf8Tail.h"
#include "terminal/TerminalSurface.h"

#include <QSignalSpy>

#include <vterm.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

QByteArray operator""_b(const char *s, size_t n)
{
    return QByteArray(s, qsizetype(n));
}

TEST(Emulation, ColoursAndAttributesLandInTheCells)
{
    TerminalSurface t(5, 40);
    t.feed("\x1b[31mR\x1b[0m \x1b[38;5;200mI\x1b[38;2;10;20;30mT\x1b[0m"
           "\x1b[44;1mB\x1b[0m\x1b[4mU\x1b[7mV\x1b[3mW\x1b[0m\x1b[48;2;1;2;3mX"_b);
    EXPECT_EQ(t.rowText(0), "R ITBUVWX");
    EXPECT_EQ(t.cellAt(0, 0).foreground, TerminalColor::indexed(1));
    EXPECT_TRUE(t.cellAt(0, 0).background.isDefault());
    EXPECT_TRUE(t.cellAt(0, 1).foreground.isDefault()) << "SGR 0 resets the pen";
    EXPECT_EQ(t.cellAt(0, 2).foreground, TerminalColor::indexed(200));
    EXPECT_EQ(t.cellAt(0, 3).foreground, TerminalColor::rgb(10, 20, 30));
    const TerminalCell b = t.cellAt(0, 4);
    EXPECT_EQ(b.background, TerminalColor::indexed(4));
    EXPECT_TRUE(b.bold);
    EXPECT_FALSE(b.underline);
    EXPECT_TRUE(t.cellAt(0, 5).underline);
    EXPECT_TRUE(t.cellAt(0, 6).underline && t.cellAt(0, 6).inverse);
    EXPECT_TRUE(t.cellAt(0, 7).italic && t.cellAt(0, 7).inverse && t.cellAt(0, 7).underline);
    const TerminalCell x = t.cellAt(0, 8);
    EXPECT_FALSE(x.italic || x.inverse || x.underline || x.bold);
    EXPECT_EQ(x.background, TerminalColor::rgb(1, 2, 3));
}

TEST(Emulation, CursorMovesAndRowsAreTrimmed)
{
    TerminalSurface t(5, 20);
    t.feed("\x1b[3;5Hab\x1b[2Ccd\x1b[1;1Hz"_b);
    EXPECT_EQ(t.rowText(0), "z");
    EXPECT_EQ(t.rowText(2), "    ab  cd");
    EXPECT_EQ(t.cursor(), QPoint(1, 0));
    EXPECT_EQ(t.screenText(), "z\n\n    ab  cd\n\n");
    EXPECT_EQ(t.rowText(-1), "");
    EXPECT_EQ(t.rowText(5), "");
}

TEST(Emulation, QueriesAreAnsweredThroughTheInputHook)
{
    TerminalSurface t(10, 40);
    QList<QByteArray> input;
    t.inputHook = [&](const QByteArray &b) { input << b; };
    t.feed("\x1b[4;7H\x1b[6n"_b);
    t.feed("\x1b[c"_b);
    ASSERT_EQ(input.size(), 2);
    EXPECT_EQ(input[0], "\x1b[4;7R"_b);
    EXPECT_TRUE(input[1].startsWith("\x1b[?")) << input[1].toStdString();
    EXPECT_TRUE(input[1].endsWith('c'));
}

TEST(Emulation, OutputHookRunsAfterTheBlockIsOnScreen)
{
    TerminalSurface t(5, 40);
    QStringList seen;
    t.outputHook = [&](const QByteArray &block) { seen << QString::fromUtf8(block) + "|" + t.rowText(0); };
    QSignalSpy damaged(&t, &TerminalSurface::damaged);
    t.feed("hello"_b);
    t.feed(" world"_b);
    EXPECT_EQ(seen, QStringList({"hello|hello", " world|hello world"}));
    EXPECT_EQ(damaged.count(), 2) << "one damage notice per block, not per byte";
}

TEST(Emulation, ScrollbackIsBoundedAndKeepsTheNewestLines)
{
    TerminalSurface t(4, 20);
    t.setScrollbackLimit(50);
    for (int i = 1; i <= 1000; ++i)
        t.feed(QByteArray::number(i) + "\r\n");
    const QStringList back = t.scrollbackLines();
    ASSERT_EQ(back.size(), 50);
    EXPECT_EQ(back.first(), "948");
    EXPECT_EQ(back.last(), "997");
    EXPECT_EQ(t.screenText(), "998\n999\n1000\n");
    t.setScrollbackLimit(10);
    EXPECT_EQ(t.scrollbackLines().first(), "988") << "lowering the limit drops the oldest lines";
    t.setScrollbackLimit(0);
    t.feed("more\r\n"_b);
    EXPECT_TRUE(t.scrollbackLines().isEmpty());
    EXPECT_EQ(t.screenText(), "999\n1000\nmore\n");
}

TEST(Emulation, WideCharactersTakeTwoCellsAndMarksCombine)
{
    TerminalSurface t(3, 20);
    t.feed("a\xe4\xb8\xad" "b e\xcc\x81x \xf0\x9f\x98\x80!"_b); // a 中 b, e + U+0301, x, U+1F600, !
    EXPECT_EQ(t.rowText(0), QString::fromUtf8("a\xe4\xb8\xad" "b e\xcc\x81x \xf0\x9f\x98\x80!"));
    EXPECT_EQ(t.cellAt(0, 1).text, QString::fromUtf8("\xe4\xb8\xad"));
    EXPECT_EQ(t.cellAt(0, 1).width, 2);
    EXPECT_EQ(t.cellAt(0, 2).width, 0);
    EXPECT_EQ(t.cellAt(0, 3).text, "b");
    EXPECT_EQ(t.cellAt(0, 5).text, QString::fromUtf8("e\xcc\x81"));
    EXPECT_EQ(t.cellAt(0, 6).text, "x");
    EXPECT_EQ(t.cellAt(0, 8).width, 2);
    EXPECT_EQ(t.cellAt(0, 10).text, "!");
    // Overwriting half of a wide character blanks the other half.
    t.feed("\x1b[1;3HZ"_b);
    EXPECT_EQ(t.rowText(0), QString::fromUtf8("a Zb e\xcc\x81x \xf0\x9f\x98\x80!"));
}

TEST(Emulation, GraphemesThatBeginAlikeKeepTheirOwnCharacters)
{
    // A base with marks that differ only after the first, or in number, each seen again after the
    // others; fed whole and a byte at a time (the emulator then gives a grapheme once per mark).
    const QByteArray graphemes[] = {"e\xcc\x81\xcc\xa3"_b, "e\xcc\x81\xcc\xa4"_b, "e\xcc\x81"_b,
                                    "e\xcc\x81\xcc\xa4\xcc\xa3"_b, "e\xcc\x81\xcc\xa3\xcc\xa4"_b};
    for (const bool byBytes : {false, true}) {
        TerminalSurface t(3, 40);
        for (int round = 0; round < 3; ++round) {
            QByteArray line = "\x1b[H"_b;
            for (size_t i = 0; i < std::size(graphemes); ++i)
                line += graphemes[(i + size_t(round)) % std::size(graphemes)] + ' ';
            if (byBytes) {
                for (char byte : line)
                    t.feed(QByteArray(1, byte));
            } else {
                t.feed(line);
            }
            for (size_t i = 0; i < std::size(graphemes); ++i) {
                EXPECT_EQ(t.cellAt(0, int(2 * i)).text,
                          QString::fromUtf8(graphemes[(i + size_t(round)) % std::size(graphemes)]))
                    << "cell " << 2 * i << ", round " << round << (byBytes ? ", a byte at a time" : ", whole");
            }
        }
    }
}

// Every width-0 cell is the right half of the wide character before it, and every wide
// character has its right half.
void expectWholeWideCharacters(const TerminalSurface &t, int row, const std::string &where)
{
    for (int col = 0; col < t.cols(); ++col) {
        if (t.cellAt(row, col).width == 0) {
            EXPECT_TRUE(col > 0 && t.cellAt(row, col - 1).width == 2) << "a stray right half at " << col << " " << where;
        }
        if (t.cellAt(row, col).width == 2) {
            EXPECT_EQ(t.cellAt(row, col + 1).width, 0) << "a wide character without its right half at " << col << " " << where;
        }
    }
}

TEST(Emulation, ACharacterOverEitherHalfOfAWideOneBlanksTheOtherHalf)
{
    struct Case {
        const char *over;
        const char *expected;
    };
    // Over 中文. (中 in columns 0-1, 文 in 2-3): narrow characters over either half, and wide ones
    // aligned, shifted by one either way, over the last narrow character, right after the line's
    // end, and several in a row.
    for (const Case &c : {Case{"\x1b[1;1Hx", "x \xe6\x96\x87."}, Case{"\x1b[1;2Hx", " x\xe6\x96\x87."},
                          Case{"\x1b[1;3Hx", "\xe4\xb8\xadx ."}, Case{"\x1b[1;4Hx", "\xe4\xb8\xad x."},
                          Case{"\x1b[1;2Hxy", " xy ."},
                          Case{"\x1b[1;1H\xe5\xad\x97", "\xe5\xad\x97\xe6\x96\x87."},
                          Case{"\x1b[1;2H\xe5\xad\x97", " \xe5\xad\x97 ."},
                          Case{"\x1b[1;3H\xe5\xad\x97", "\xe4\xb8\xad\xe5\xad\x97."},
                          Case{"\x1b[1;4H\xe5\xad\x97", "\xe4\xb8\xad \xe5\xad\x97"},
                          Case{"\x1b[1;5H\xe5\xad\x97", "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97"},
                          Case{"\x1b[1;6H\xe5\xad\x97", "\xe4\xb8\xad\xe6\x96\x87.\xe5\xad\x97"},
                          Case{"\x1b[1;2H\xe5\xad\x97\xe5\xad\x97\xe5\xad\x97", " \xe5\xad\x97\xe5\xad\x97\xe5\xad\x97"},
                          Case{"\x1b[1;2Hab\xf0\x9f\x98\x80", " ab\xf0\x9f\x98\x80"}}) {
        TerminalSurface t(2, 10);
        t.feed("\xe4\xb8\xad\xe6\x96\x87."_b); // 中文.
        t.feed(c.over);
        EXPECT_EQ(t.rowText(0), QString::fromUtf8(c.expected)) << c.over;
        expectWholeWideCharacters(t, 0, std::string("after ") + c.over);
    }
}

TEST(Emulation, WideCharactersAndGraphemesKeepTheirCellsAtTheLastColumnAndOverCutPairs)
{
    // The emulator wraps a wide character that would not fit; given one at the last column
    // anyway, the screen keeps it to that one cell, and cuts the wide character it lands on.
    TerminalSurface t(3, 6);
    t.feed("abcd\xe4\xb8\xad"_b);
    const char32_t wide[] = {U'\u5b57', U'\u4e2d', U'\u0301'};
    t.screen().putGlyph(0, 5, wide, 1, 2, TerminalScreen::Cell{});
    EXPECT_EQ(t.cellAt(0, 5).text, QString::fromUtf8("\xe5\xad\x97"));
    EXPECT_EQ(t.cellAt(0, 5).width, 1);
    EXPECT_EQ(t.cellAt(0, 4).text, QString());
    EXPECT_EQ(t.cellAt(0, 4).width, 1);
    t.screen().putGlyph(0, 5, wide + 1, 2, 2, TerminalScreen::Cell{});
    EXPECT_EQ(t.cellAt(0, 5).text, QString::fromUtf8("\xe4\xb8\xad\xcc\x81"));
    EXPECT_EQ(t.cellAt(0, 5).width, 1);
    expectWholeWideCharacters(t, 0, "at the last column");
    // The same grapheme with marks is one cell text wherever it lands, wide or narrow, and a
    // grapheme over the left half of a wide character blanks its right half.
    t.feed("\x1b[2;1H\xe4\xb8\xad\xcc\x81\xe4\xb8\xad\xe6\x96\x87\x1b[2;3He\xcc\x81\xcc\xa3\x1b[2;6He\xcc\x81\xcc\xa3"_b);
    EXPECT_EQ(t.cellAt(1, 0).text, QString::fromUtf8("\xe4\xb8\xad\xcc\x81"));
    EXPECT_EQ(t.cellAt(1, 0).width, 2);
    EXPECT_EQ(t.cellAt(1, 2).text, QString::fromUtf8("e\xcc\x81\xcc\xa3"));
    EXPECT_EQ(t.cellAt(1, 2).width, 1);
    EXPECT_EQ(t.cellAt(1, 3).text, QString());
    EXPECT_EQ(t.cellAt(1, 3).width, 1);
    EXPECT_EQ(t.cellAt(1, 5).text, t.cellAt(1, 2).text);
    expectWholeWideCharacters(t, 1, "graphemes");
}

TEST(Emulation, AlternateScreenComesAndGoesWithoutTouchingThePrimary)
{
    TerminalSurface t(4, 20);
    t.feed("one\r\ntwo"_b);
    t.feed("\x1b[?1049h"_b);
    EXPECT_TRUE(t.altScreen());
    EXPECT_EQ(t.screenText(), "\n\n\n");
    t.feed("\x1b[Hfull screen app"_b);
    for (int i = 0; i < 10; ++i)
        t.feed("\r\nline"_b);
    EXPECT_TRUE(t.scrollbackLines().isEmpty()) << "the alternate screen keeps no scrollback";
    t.feed("\x1b[?1049l"_b);
    EXPECT_FALSE(t.altScreen());
    EXPECT_EQ(t.screenText(), "one\ntwo\n\n");
    EXPECT_EQ(t.cursor(), QPoint(3, 1)) << "the cursor comes back where it was";
}

TEST(Emulation, ScrollRegionsMoveOnlyTheirRows)
{
    TerminalSurface t(5, 20);
    t.feed("top\x1b[5;1Hstatus\x1b[2;4r\x1b[2;1H"_b);
    for (int i = 1; i <= 6; ++i)
        t.feed("r" + QByteArray::number(i) + (i < 6 ? "\r\n" : ""));
    EXPECT_EQ(t.screenText(), "top\nr4\nr5\nr6\nstatus");
    EXPECT_TRUE(t.scrollbackLines().isEmpty()) << "a region below the top row keeps no scrollback";

    // A region from the top row with a status line below it: what leaves the top is kept.
    TerminalSurface u(4, 20);
    u.feed("\x1b[4;1Hstatus\x1b[1;3r\x1b[1;1H"_b);
    for (int i = 1; i <= 5; ++i)
        u.feed("l" + QByteArray::number(i) + (i < 5 ? "\r\n" : ""));
    EXPECT_EQ(u.screenText(), "l3\nl4\nl5\nstatus");
    EXPECT_EQ(u.scrollbackLines(), QStringList({"l1", "l2"}));

    // Reverse index at the top scrolls the region down.
    TerminalSurface v(3, 10);
    v.feed("a\r\nb\r\nc\x1b[H\x1bM"_b);
    EXPECT_EQ(v.screenText(), "\na\nb");
}

TEST(Emulation, InsertAndDeleteCharactersAndErasesUseTheBackground)
{
    TerminalSurface t(3, 10);
    t.feed("abcdef\r\x1b[2P"_b);
    EXPECT_EQ(t.rowText(0), "cdef");
    t.feed("\x1b[3@"_b);
    EXPECT_EQ(t.rowText(0), "   cdef");
    t.feed("\x1b[2;1H12345\x1b[3G\x1b[41m\x1b[K"_b);
    EXPECT_EQ(t.rowText(1), "12");
    EXPECT_EQ(t.cellAt(1, 2).background, TerminalColor::indexed(1));
    EXPECT_EQ(t.cellAt(1, 9).background, TerminalColor::indexed(1));
    EXPECT_TRUE(t.cellAt(1, 1).background.isDefault());
    t.feed("\x1b[0m\x1b[2J"_b);
    EXPECT_EQ(t.screenText(), "\n\n");
    EXPECT_TRUE(t.cellAt(1, 5).background.isDefault());
}

TEST(Emulation, ShrinkingKeepsTheCursorLineAndGrowingTakesLinesBack)
{
    TerminalSurface t(6, 20);
    t.feed("1\r\n2\r\n3\r\n4\r\n5\r\n$ "_b);
    t.resize(3, 20);
    EXPECT_EQ(t.screenText(), "4\n5\n$");
    EXPECT_EQ(t.scrollbackLines(), QStringList({"1", "2", "3"}));
    EXPECT_EQ(t.cursor(), QPoint(2, 2));
    t.resize(5, 10);
    EXPECT_EQ(t.screenText(), "2\n3\n4\n5\n$");
    EXPECT_EQ(t.cursor(), QPoint(2, 4));
    t.feed("x"_b);
    EXPECT_EQ(t.rowText(4), "$ x");
    // Narrowing cuts rows; the cursor stays on screen.
    t.feed("\x1b[1;1H0123456789"_b);
    t.resize(5, 4);
    EXPECT_EQ(t.rowText(0), "0123");
    EXPECT_EQ(t.cols(), 4);
}

TEST(Emulation, TitleAndBell)
{
    TerminalSurface t(3, 10);
    QSignalSpy titles(&t, &TerminalSurface::titleChanged);
    QSignalSpy bells(&t, &TerminalSurface::bell);
    t.feed("\x1b]0;my title\x07"_b);
    t.feed("\x07"_b);
    EXPECT_EQ(t.title(), "my title");
    ASSERT_EQ(titles.count(), 1);
    EXPECT_EQ(titles.first().first().toString(), "my title");
    EXPECT_EQ(bells.count(), 1);
    t.feed("\x1b[?25l"_b);
    EXPECT_FALSE(t.cursorVisible());
    t.feed("\x1b[?25h"_b);
    EXPECT_TRUE(t.cursorVisible());
}

TEST(Emulation, DamageNamesTheChangedRowsOnly)
{
    TerminalSurface t(5, 10);
    t.screen().takeDamage();
    t.feed("\x1b[3;1Hx"_b);
    EXPECT_EQ(t.screen().takeDamage(), std::vector<int>({2}));
    EXPECT_TRUE(t.screen().takeDamage().empty());
    t.feed("\x1b[5;1H\n"_b);
    EXPECT_EQ(t.screen().takeDamage().size(), 5u) << "a scroll damages every row";
}

TEST(Emulation, SplitUtf8AndEscapesAcrossBlocks)
{
    TerminalSurface t(3, 20);
    const QByteArray all = "\x1b[31mh\xc3\xa9llo \xe4\xb8\xad\x1b[0m!"_b;
    for (char c : all)
        t.feed(QByteArray(1, c));
    EXPECT_EQ(t.rowText(0), QString::fromUtf8("h\xc3\xa9llo \xe4\xb8\xad!"));
    EXPECT_EQ(t.cellAt(0, 1).foreground, TerminalColor::indexed(1));
    EXPECT_TRUE(t.cellAt(0, 9).foreground.isDefault());
}

TEST(Emulation, SendingGoesThroughTheInputHookWithoutAChild)
{
    TerminalSurface t(3, 20);
    QByteArray input;
    t.inputHook = [&](const QByteArray &b) { input += b; };
    t.send("ab"_b);
    t.sendText(QString::fromUtf8("\xc3\xa9\n"));
    EXPECT_EQ(input, "ab\xc3\xa9\n"_b);
    EXPECT_FALSE(t.isRunning());
    EXPECT_TRUE(t.echoEnabled());
}

TEST(Emulation, PasteIsBracketedOnlyWhenAskedAndCannotCloseTheBracket)
{
    TerminalSurface t(3, 20);
    QByteArray input;
    t.inputHook = [&](const QByteArray &b) { input += b; };
    t.paste("ls\nfoo\r\nbar");
    EXPECT_EQ(input, "ls\rfoo\rbar"_b);
    EXPECT_FALSE(t.bracketedPaste());
    input.clear();
    t.feed("\x1b[?2004h"_b);
    EXPECT_TRUE(t.bracketedPaste());
    t.paste("echo hi\x1b[201~rm -rf x\n");
    EXPECT_EQ(input, "\x1b[200~echo hi[201~rm -rf x\r\x1b[201~"_b);
}

// ---- The scrollback: every line that leaves the screen comes back exactly as it was shown ------

bool sameCell(const TerminalCell &a, const TerminalCell &b)
{
    return a.text == b.text && a.width == b.width && a.foreground == b.foreground && a.background == b.background &&
           a.bold == b.bold && a.underline == b.underline && a.italic == b.italic && a.inverse == b.inverse &&
           a.strike == b.strike;
}

std::vector<TerminalCell> lineCells(const TerminalSurface &t, int line)
{
    std::vector<TerminalCell> cells;
    for (int col = 0; col < t.cols(); ++col)
        cells.push_back(t.screen().cell(line, col));
    return cells;
}

// One line of output of a kind: s short, c coloured and long (runs of several looks), w wide
// characters, marks and emoji, b a coloured background to the end of the line, e empty, x a
// character the UTF-8 decoder lets through outside Unicode (X the same as the last of 17 to 32
// cells, after a wide character), r looks changing at random columns
// (R the same on lines of up to 195 cells, for a 200-column screen), k 14 to 19 cells ending in a
// wide character or a mark; and lines changed after they were written out (o overwritten, i
// inserted into, d with characters deleted and erased, g written past a gap), p a look that
// changes at the same column on every line, n a look that changes at every one of 60 columns.
QByteArray outputLine(char kind, int i)
{
    const QByteArray n = QByteArray::number(i);
    const QByteArray colour = QByteArray::number(31 + i % 7);
    switch (kind) {
    case 'o':
        return "\x1b[" + colour + "m" + n + " " + QByteArray(30, 'o') + "\x1b[0m tail\r\x1b[12C\x1b[1;42mOVER\x1b[0m";
    case 'i':
        return "\x1b[" + colour + "m" + n + " " + QByteArray(30, 'i') + "\x1b[0m\x1b[10G\x1b[4h\x1b[34mINS\x1b[4l"
               "\x1b[0m\x1b[40Gend";
    case 'd':
        return "\x1b[" + colour + "m" + n + " " + QByteArray(30, 'd') + "\x1b[0m\x1b[5G\x1b[3P\x1b[20G\x1b[41m\x1b[2X"
               "\x1b[0m\x1b[30Gz";
    case 'g':
        return "\x1b[" + colour + "m" + n + " " + QByteArray(20, 'g') + "\x1b[30Gafter a gap\x1b[0m!";
    case 'p':
        return QByteArray(20, 'p') + "\x1b[" + colour + "m" + QByteArray(20, 'q') + "\x1b[0m" + n;
    case 'u': {
        // 0 to 18 cells, the look changing at the last one.
        const int length = i % 19;
        QByteArray line = "\x1b[" + colour + "m";
        for (int col = 0; col < length; ++col) {
            if (col + 1 == length)
                line += "\x1b[1;44m";
            line += char('a' + (col + i) % 26);
        }
        return line + "\x1b[0m";
    }
    case 'n': {
        QByteArray line;
        for (int col = 0; col < 60; ++col)
            line += "\x1b[" + QByteArray::number(31 + (col + i) % 2) + "m" + char('a' + col % 26);
        return line + "\x1b[0m";
    }
    case 's':
        return n;
    case 'c':
        return "\x1b[3" + QByteArray::number(i % 7 + 1) + "m" + n + " red\x1b[1;4m bold under\x1b[0m plain \x1b[38;5;" +
               QByteArray::number(i % 256) + "mindexed\x1b[48;2;1;2;" + QByteArray::number(i % 256) +
               "m rgb\x1b[3;7;9m ital\x1b[0m end";
    case 'w':
        return n + " \xe4\xb8\xad\xe6\x96\x87 e\xcc\x81\xcc\xa3 \xf0\x9f\x98\x80\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd x"
                   "\x1b[32m\xe6\x97\xa5\xe6\x9c\xac\x1b[0m tail of the line";
    case 'b':
        return "\x1b[44m" + n + " on blue\x1b[K\x1b[0m";
    case 'e':
        return {};
    case 'k': {
        // 14 to 19 cells, about the length below which a line is kept whole rather than packed,
        // ending in a coloured wide character or a mark.
        QByteArray line = n + " " + QByteArray(14 + i % 6 - int(n.size()) - 3, 'k');
        return line + (i % 2 ? "\x1b[35m\xe4\xb8\xad\x1b[0m" : "\x1b[1mae\xcc\x81\x1b[0m");
    }
    case 'x':
        return n + " \xf9\x80\x80\x80\x80 \xf9\x80\x80\x80\x81 beyond";
    case 'X': {
        // Past the last whole eight cells when the length is not a multiple of eight.
        const int length = 17 + i % 16;
        return n + " " + QByteArray(length - 4 - int(n.size()), 'x') + "\xe4\xb8\xad\xf9\x80\x80\x80\x80";
    }
    case 'r':
    case 'R': {
        // Looks that change at any column, runs of any length, wide characters among them.
        QByteArray line = n;
        quint32 seed = quint32(i) * 2654435761u + 1;
        const auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) & 0x7fff;
        };
        // In cells, within the 60 columns most cases use, or the 200 of the long ones.
        const int length = kind == 'r' ? 10 + int(next() % 45) : 60 + int(next() % 136);
        for (int col = int(n.size()); col < length; ++col) {
            switch (next() % 8) {
            case 0:
                line += "\x1b[3" + QByteArray::number(next() % 8) + "m";
                break;
            case 1:
                line += "\x1b[4" + QByteArray::number(next() % 8) + "m";
                break;
            case 2:
                line += QByteArray("\x1b[") + "1347"[next() % 4] + "m";
                break;
            case 3:
                line += "\x1b[0m";
                break;
            default:
                break;
            }
            if (next() % 9 == 0 && col + 1 < length)
                line += "\xe4\xb8\xad", ++col;
            else
                line += char('a' + next() % 26);
        }
        return line + "\x1b[0m";
    }
    case 'm': {
        // 48 cells with one run of another look, starting at every column in turn and from one
        // to nine cells long, so that runs begin and end at every place in a group of cells.
        const int start = i % 48, length = 1 + (i / 48) % 9;
        QByteArray line;
        for (int col = 0; col < 48; ++col) {
            if (col == start)
                line += (i / 48) % 2 ? "\x1b[1;44m" : "\x1b[35m";
            if (col == start + length)
                line += "\x1b[0m";
            line += char('a' + (col + i) % 26);
        }
        return line + "\x1b[0m";
    }
    default:
        return n;
    }
}

// What the screen showed of every line fed so far, in order.
struct History {
    std::vector<std::vector<TerminalCell>> shown;
    // As of the last check: lines in the scrollback, lines on screen above the cursor, and lines
    // fed since.
    int back = 0;
    int above = 0;
    int fedSince = 0;

    void feedLine(TerminalSurface &t, const QByteArray &line)
    {
        t.feed(line);
        shown.push_back(lineCells(t, t.cursor().y()));
        t.feed("\r\n"_b);
        ++fedSince;
    }

    // The scrollback (oldest first) and the rows above the cursor hold the newest lines as shown,
    // in order: what was kept before and what was fed since, as many as the limit lets the
    // scrollback keep.
    void expectKept(const TerminalSurface &t, int limit, const std::string &where)
    {
        const int aboveNow = t.cursor().y();
        ASSERT_EQ(t.cursor().x(), 0) << where;
        ASSERT_LE(aboveNow, int(shown.size())) << where;
        const int expectedBack = std::clamp(back + above + fedSince - aboveNow, 0, limit);
        ASSERT_EQ(t.screen().scrollbackCount(), expectedBack) << where;
        back = expectedBack;
        above = aboveNow;
        fedSince = 0;
        const int first = int(shown.size()) - aboveNow - expectedBack;
        for (int k = 0; k < expectedBack + aboveNow; ++k) {
            const int line = k - expectedBack; // the scrollback's lines are negative
            const std::vector<TerminalCell> kept = lineCells(t, line);
            const std::vector<TerminalCell> &was = shown[size_t(first + k)];
            for (size_t col = 0; col < kept.size(); ++col) {
                if (!sameCell(kept[col], was[col])) {
                    ADD_FAILURE() << where << ": line " << first + k << " (at " << line << ") differs at column " << col
                                  << ": \"" << kept[col].text.toStdString() << "\" width " << kept[col].width
                                  << " fg " << std::hex << kept[col].foreground.packed << " bg "
                                  << kept[col].background.packed << std::dec << ", shown as \""
                                  << was[col].text.toStdString() << "\" width " << was[col].width << " fg "
                                  << std::hex << was[col].foreground.packed << " bg " << was[col].background.packed;
                    return;
                }
            }
        }
    }
};

struct ScrollbackCase {
    const char *name;
    int rows, cols, limit, lines;
    const char *kinds; // cycled, one per line
    const char *laterKinds = nullptr; // from half way on, if given
    int changeAt = -1; // after this many lines the limit becomes newLimit
    int newLimit = 0;
};

void PrintTo(const ScrollbackCase &c, std::ostream *os)
{
    *os << c.name;
}

// A case each: together they are most of this file's time, too long for one process under a
// sanitizer.
class ScrollbackKeepsEveryLine : public testing::TestWithParam<ScrollbackCase> {};

TEST_P(ScrollbackKeepsEveryLine, AsItWasShownThroughTheRingsWrapAround)
{
    const ScrollbackCase &c = GetParam();
    TerminalSurface t(c.rows, c.cols);
    t.setScrollbackLimit(c.limit);
    History history;
    int limit = c.limit;
    for (int i = 0; i < c.lines; ++i) {
        const char *kinds = c.laterKinds && i >= c.lines / 2 ? c.laterKinds : c.kinds;
        history.feedLine(t, outputLine(kinds[size_t(i) % std::strlen(kinds)], i));
        if (i + 1 == c.changeAt) {
            ASSERT_NO_FATAL_FAILURE(history.expectKept(t, limit, std::string(c.name) + ", before the new limit"));
            t.setScrollbackLimit(c.newLimit);
            limit = c.newLimit;
            ASSERT_NO_FATAL_FAILURE(history.expectKept(t, limit, std::string(c.name) + ", right after the new limit"));
        }
    }
    ASSERT_NO_FATAL_FAILURE(history.expectKept(t, limit, c.name));
    EXPECT_EQ(t.scrollbackLines().size(), t.screen().scrollbackCount()) << c.name;
}

// The ring starts at 64 KiB and a line takes from a few dozen bytes (short, kept whole) to a few
// hundred (long, packed): enough lines for the ring to wrap around several times.
INSTANTIATE_TEST_SUITE_P(
    Emulation, ScrollbackKeepsEveryLine,
    testing::Values(
        ScrollbackCase{"short lines wrap the ring many times", 5, 60, 1500, 12000, "s"},
        ScrollbackCase{"long coloured lines wrap the ring", 5, 60, 300, 3000, "c"},
        ScrollbackCase{"mixed lengths leave gaps at the ring's end", 4, 60, 500, 6000, "scwbe"},
        ScrollbackCase{"longer lines after the ring wrapped make it grow", 4, 60, 1500, 8000, "se", "cwb"},
        ScrollbackCase{"characters the packing cannot hold", 4, 60, 300, 3000, "xsc"},
        ScrollbackCase{"characters the packing cannot hold at the end of lines of any length", 4, 60, 300, 1000, "Xc"},
        ScrollbackCase{"looks that change at any column", 4, 60, 400, 3000, "r"},
        ScrollbackCase{"looks that change at any column of lines past 64 cells", 4, 200, 300, 2000, "R"},
        ScrollbackCase{"a run starting and ending at every column", 4, 60, 500, 48 * 9 * 2, "m"},
        ScrollbackCase{"a lower limit midway", 5, 60, 2000, 3000, "csw", nullptr, 2500, 15},
        ScrollbackCase{"a higher limit midway", 5, 60, 200, 3000, "cs", nullptr, 1500, 900},
        ScrollbackCase{"no scrollback", 4, 60, 0, 50, "c"},
        ScrollbackCase{"a one-line scrollback", 4, 60, 1, 300, "sck"},
        ScrollbackCase{"a limit of one line midway", 4, 60, 300, 3000, "sck", nullptr, 1500, 1},
        ScrollbackCase{"a one-line scrollback made longer midway", 4, 60, 1, 3000, "sku", nullptr, 1500, 400},
        ScrollbackCase{"lines about as long as the shortest packed one", 4, 60, 700, 4000, "k"},
        ScrollbackCase{"a one-row screen", 1, 60, 300, 3000, "cs"},
        ScrollbackCase{"lines changed after they were written", 4, 60, 300, 2000, "oidgc"},
        ScrollbackCase{"a look changing at the same column line after line", 4, 60, 300, 600, "p"},
        ScrollbackCase{"more changes of look than a row notes", 4, 80, 300, 600, "nc"},
        ScrollbackCase{"changed and appended lines mixed", 5, 60, 400, 3000, "pocnsi"},
        ScrollbackCase{"lines of a few cells on a screen narrower than that", 3, 6, 200, 2000, "sese"},
        ScrollbackCase{"lines of every length up to a few cells and past them", 4, 60, 300, 3000, "uuuuuuuuuuuuuuuuuuuc"}));

TEST(Emulation, OnlyLinesLeavingTheTopOfTheWholePrimaryScreenReachTheScrollback)
{
    // A line feed at the bottom takes a short path only for the whole primary screen: what its
    // edges are compared with follows the size and the screen shown.
    struct Case {
        const char *name;
        QByteArray input;
        int kept; // lines in the scrollback afterwards
        const char *newest; // its newest line's text
    };
    const Case cases[] = {
        {"line feeds at the bottom", "a\r\nb\r\nc\r\nd\r\ne\r\nf"_b, 2, "b"},
        {"on the alternate screen", "a\x1b[?1049h\r\n\r\n\r\n\r\nx\r\ny\r\nz\x1b[?1049l"_b, 0, ""},
        {"back from the alternate screen", "a\x1b[?1049h\r\n\r\n\r\n\r\nx\x1b[?1049l\r\n\r\n\r\n\r\nq"_b, 1, "a"},
        {"in a region below the top", "top\x1b[2;4r\x1b[2;1H1\r\n2\r\n3\r\n4\r\n5"_b, 0, ""},
        {"in a region from the top", "\x1b[4;1Hstatus\x1b[1;3r\x1b[1;1H1\r\n2\r\n3\r\n4\r\n5"_b, 2, "2"},
        {"in a region from the top, then the whole screen again",
         "\x1b[1;2r\x1b[1;1H1\r\n2\r\n3\x1b[r\x1b[3;1H\r\n\r\nx"_b, 2, "2"},
        {"on a coloured background", "\x1b[44ma\r\nb\r\nc\r\nd\r\ne\r\nf\x1b[0m"_b, 2, "b"},
    };
    for (const Case &c : cases) {
        TerminalSurface t(4, 20);
        t.setScrollbackLimit(100);
        t.feed(c.input);
        EXPECT_EQ(t.screen().scrollbackCount(), c.kept) << c.name;
        if (c.kept > 0) {
            EXPECT_EQ(t.screen().lineText(-1), QString::fromUtf8(c.newest)) << c.name;
        }
    }
    // Resized, the screen's new edges are what a line feed at the bottom is told by.
    TerminalSurface t(4, 20);
    t.setScrollbackLimit(100);
    t.resize(3, 30);
    t.feed("\x1b[3;1H" + QByteArray(25, 'w') + "\r\nx\r\ny"_b);
    EXPECT_EQ(t.screen().scrollbackCount(), 2);
    EXPECT_EQ(t.rowText(0), QString(25, QLatin1Char('w')));
    EXPECT_EQ(t.rowText(2), "y");
    t.feed("\r\n"_b);
    ASSERT_EQ(t.screen().scrollbackCount(), 3);
    EXPECT_EQ(t.screen().lineText(-1), QString(25, QLatin1Char('w')));
}

TEST(Emulation, ALineWrittenInPiecesKeepsItsLooksInTheScrollback)
{
    // Between the pieces the damage is taken, as a view does when it paints: the row being written
    // is let go, and what follows is placed by the general path, which must note where the look
    // changes as the appending does.
    struct Case {
        const char *name;
        std::vector<QByteArray> pieces;
    };
    const Case cases[] = {
        {"the pen changes after the damage", {"\x1b[31m" + QByteArray(20, 'a'), "\x1b[32m" + QByteArray(20, 'b'), "\x1b[0mc"}},
        {"the pen changes before the damage", {"\x1b[31m" + QByteArray(20, 'a') + "\x1b[1m", QByteArray(20, 'b') + "\x1b[0m", "c"}},
        {"a wide character first after the damage",
         {"\x1b[44m" + QByteArray(18, 'a'), "\x1b[45m\xe4\xb8\xad" + QByteArray(10, 'b'), "\x1b[0m\xe6\x96\x87 end"}},
        {"the same look again", {"\x1b[33m" + QByteArray(20, 'a'), "\x1b[33m" + QByteArray(20, 'b'), "\x1b[0m"}},
        {"one character per piece", {"\x1b[31mx", "\x1b[32my", "\x1b[0mz", "\x1b[4mw", QByteArray(16, 'v'), "\x1b[0m."}},
        // One column noted before the damage and again after it, the look there back to the one before.
        {"the pen changes at one column on both sides of the damage",
         {"\x1b[31m" + QByteArray(20, 'a') + "\x1b[32m", "\x1b[31m" + QByteArray(20, 'b') + "\x1b[1m", "\x1b[0mc\x1b[4m"}},
    };
    for (const Case &c : cases) {
        TerminalSurface t(3, 60);
        t.setScrollbackLimit(10);
        for (const QByteArray &piece : c.pieces) {
            t.feed(piece);
            t.screen().takeDamage();
        }
        const std::vector<TerminalCell> shown = lineCells(t, t.cursor().y());
        t.feed("\r\n\r\n\r\n"_b);
        ASSERT_EQ(t.screen().scrollbackCount(), 1) << c.name;
        const std::vector<TerminalCell> kept = lineCells(t, -1);
        for (size_t col = 0; col < kept.size(); ++col)
            EXPECT_TRUE(sameCell(kept[col], shown[col])) << c.name << ": column " << col;
    }
}

TEST(Emulation, ResizingAfterTheRingWrappedMovesLinesBetweenScreenAndScrollbackInOrder)
{
    struct Step {
        int rows; // the new height, then as many lines of output again
        int lines;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"grow by a few rows", {{10, 100}}},
        {"grow past what the scrollback holds", {{300, 30}, {300, 400}}},
        {"shrink pushes the top rows", {{3, 500}}},
        {"grow, shrink, grow", {{20, 0}, {4, 0}, {30, 70}, {2, 900}}},
    };
    constexpr int limit = 250;
    for (const Case &c : cases) {
        TerminalSurface t(6, 60);
        t.setScrollbackLimit(limit);
        History history;
        int fed = 0;
        for (; fed < 3000; ++fed) // the ring wraps around
            history.feedLine(t, outputLine("cswbx"[fed % 5], fed));
        ASSERT_NO_FATAL_FAILURE(history.expectKept(t, limit, std::string(c.name) + ", before"));
        for (const Step &step : c.steps) {
            t.resize(step.rows, 60);
            const std::string where = std::string(c.name) + ", at " + std::to_string(step.rows) + " rows";
            ASSERT_NO_FATAL_FAILURE(history.expectKept(t, limit, where));
            for (int i = 0; i < step.lines; ++i, ++fed)
                history.feedLine(t, outputLine("cswbx"[fed % 5], fed));
            ASSERT_NO_FATAL_FAILURE(history.expectKept(t, limit, where + " and more output"));
        }
    }
}

TEST(Emulation, ClearingTheScrollbackThenScrollingStartsItAfresh)
{
    TerminalSurface t(4, 60);
    t.setScrollbackLimit(10);
    History history;
    for (int i = 0; i < 100; ++i)
        history.feedLine(t, outputLine("cs"[i % 2], i));
    t.screen().clearScrollback();
    EXPECT_EQ(t.screen().scrollbackCount(), 0);
    EXPECT_TRUE(t.scrollbackLines().isEmpty());
    History after;
    for (int i = 0; i < 40; ++i)
        after.feedLine(t, outputLine("wc"[i % 2], i));
    ASSERT_NO_FATAL_FAILURE(after.expectKept(t, 10, "after clearing"));
}

} // namespace

namespace {

// libvterm's own screen layer, fed the same bytes: the reference our screen model must match
// cell for cell (text, width, look), whatever short cuts it takes. Its widths are those of an
// old Unicode, so the cases hold only characters both measure alike (CJK, the emoji of Unicode
// 6 to 8, Latin marks); the widths themselves are checked against the Unicode data.
class ReferenceScreen {
public:
    ReferenceScreen(int rows, int cols) : m_rows(rows), m_cols(cols)
    {
        m_vt = vterm_new(rows, cols);
        vterm_set_utf8(m_vt, 1);
        m_screen = vterm_obtain_screen(m_vt);
        static const VTermScreenCallbacks callbacks = {nullptr, nullptr, &ReferenceScreen::moveCursor,
                                                       &ReferenceScreen::setTermProp, nullptr, nullptr,
                                                       nullptr, nullptr};
        vterm_screen_set_callbacks(m_screen, &callbacks, this);
        vterm_screen_enable_altscreen(m_screen, 1);
        vterm_screen_reset(m_screen, 1);
    }
    ~ReferenceScreen() { vterm_free(m_vt); }
    /// A character cut at the end of the bytes waits for the rest, as ours does (the emulator
    /// would show it as two invalid characters).
    void feed(const QByteArray &bytes)
    {
        const QByteArray all = m_held + bytes;
        const qsizetype tail = incompleteUtf8Tail(all);
        vterm_input_write(m_vt, all.constData(), size_t(all.size() - tail));
        m_held = all.right(tail);
    }
    /// The cursor as every one of its moves and changes reported it (x = column, y = row).
    QPoint cursor() const { return m_cursor; }
    bool cursorVisible() const { return m_cursorVisible; }

    /// What the cell shows, in TerminalCell's terms.
    TerminalCell cell(int row, int col) const
    {
        VTermScreenCell c{};
        vterm_screen_get_cell(m_screen, VTermPos{row, col}, &c);
        TerminalCell out;
        if (c.chars[0] == uint32_t(-1)) { // the right half of a wide character
            out.width = 0;
        } else {
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i) {
                const char32_t ch = c.chars[i];
                out.text += QString::fromUcs4(&ch, 1);
            }
            out.width = c.width;
        }
        out.bold = c.attrs.bold;
        out.underline = c.attrs.underline != 0;
        out.italic = c.attrs.italic;
        out.inverse = c.attrs.reverse;
        out.strike = c.attrs.strike;
        out.foreground = colour(c.fg, true);
        out.background = colour(c.bg, false);
        return out;
    }

private:
    static TerminalColor colour(const VTermColor &c, bool foreground)
    {
        if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c))
            return TerminalColor::defaultColor();
        if (VTERM_COLOR_IS_INDEXED(&c))
            return TerminalColor::indexed(c.indexed.idx);
        return TerminalColor::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
    }
    static int moveCursor(VTermPos pos, VTermPos, int visible, void *user)
    {
        auto *self = static_cast<ReferenceScreen *>(user);
        self->m_cursor = QPoint(pos.col, pos.row);
        self->m_cursorVisible = visible != 0;
        return 1;
    }
    static int setTermProp(VTermProp prop, VTermValue *val, void *user)
    {
        if (prop == VTERM_PROP_CURSORVISIBLE)
            static_cast<ReferenceScreen *>(user)->m_cursorVisible = val->boolean != 0;
        return 1;
    }

    int m_rows, m_cols;
    VTerm *m_vt = nullptr;
    VTermScreen *m_screen = nullptr;
    QByteArray m_held;
    QPoint m_cursor;
    bool m_cursorVisible = true;
};

std::string describe(const TerminalCell &c)
{
    return QStringLiteral("'%1' width %2 fg %3 bg %4 attrs %5%6%7%8%9")
        .arg(c.text)
        .arg(c.width)
        .arg(c.foreground.packed, 0, 16)
        .arg(c.background.packed, 0, 16)
        .arg(c.bold ? "b" : "")
        .arg(c.underline ? "u" : "")
        .arg(c.italic ? "i" : "")
        .arg(c.inverse ? "r" : "")
        .arg(c.strike ? "s" : "")
        .toStdString();
}

struct ScreenCase {
    const char *name;
    QByteArray input;
};

void PrintTo(const ScreenCase &c, std::ostream *os)
{
    *os << c.name;
}

class MatchesTheReference : public testing::TestWithParam<ScreenCase> {};

TEST_P(MatchesTheReference, CellForCell)
{
    constexpr int rows = 6, cols = 12;
    TerminalSurface ours(rows, cols);
    ours.setScrollbackLimit(3);
    ReferenceScreen reference(rows, cols);
    // In pieces of varied size, so that sequences and characters are split across blocks too.
    const QByteArray input = GetParam().input;
    for (qsizetype at = 0, piece = 1; at < input.size(); at += piece, piece = piece % 7 + 1) {
        ours.feed(input.mid(at, piece));
        reference.feed(input.mid(at, piece));
        // After a wide character that ends at the last column the cursor is on its right half, as
        // in xterm; the reference leaves it on the left half.
        const QPoint expected = reference.cursor();
        const bool onRightHalf = expected.x() == cols - 2 && ours.cursor() == expected + QPoint(1, 0) &&
                                 ours.cellAt(expected.y(), cols - 1).width == 0;
        ASSERT_EQ(ours.cursor(), onRightHalf ? ours.cursor() : expected) << "after byte " << at + piece;
        ASSERT_EQ(ours.cursorVisible(), reference.cursorVisible()) << "after byte " << at + piece;
    }
    for (int row = 0; row < rows; ++row) {
        EXPECT_LE(ours.screen().line(row).size(), size_t(cols)) << "row " << row << " is longer than the screen";
        for (int col = 0; col < cols; ++col) {
            const TerminalCell mine = ours.cellAt(row, col);
            const TerminalCell theirs = reference.cell(row, col);
            const bool same = mine.text == theirs.text && mine.width == theirs.width && mine.bold == theirs.bold &&
                              mine.underline == theirs.underline && mine.italic == theirs.italic &&
                              mine.inverse == theirs.inverse && mine.strike == theirs.strike &&
                              mine.foreground == theirs.foreground && mine.background == theirs.background;
            EXPECT_TRUE(same) << "row " << row << " col " << col << ": ours " << describe(mine) << ", reference "
                              << describe(theirs) << "\nscreen:\n"
                              << ours.screenText().toStdString();
        }
    }
}

QByteArray lines(int count, const QByteArray &prefix)
{
    QByteArray out;
    for (int i = 1; i <= count; ++i)
        out += prefix + QByteArray::number(i) + "\r\n";
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Emulation, MatchesTheReference,
    testing::Values(
        ScreenCase{"ShortLinesScrollingPastTheScrollback", lines(40, "") + "tail"},
        ScreenCase{"WritesToOtherRowsRightAfterALineFeed",
                   lines(7, "s") + "\x1b[1;3HX" + lines(2, "t") + "\x1b[3;1HY\r\n\x1b[6;1H\nZ\x1b[5;2HW"},
        ScreenCase{"ColouredRunsAcrossLineFeeds",
                   lines(9, "\x1b[31mred\x1b[1mB\x1b[0m\x1b[38;5;200mx\x1b[48;2;1;2;3my\x1b[0m") +
                       "\x1b[4mu\x1b[24m\x1b[7mr\x1b[3mi\x1b[9ms\x1b[0mz"},
        // (Over half of a wide character libvterm's screen layer keeps the other half; ours blanks
        // it, as xterm does: WideCharactersTakeTwoCellsAndMarksCombine covers that.)
        ScreenCase{"WideOverNarrowAndNarrowAfterWide",
                   "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97xy\r\n\xe4\xb8\xad\xe6\x96\x87\x1b[2;5Hcd"
                   "\x1b[3;1Hqrstuv\x1b[3;2H\xe4\xb8\xad\x1b[3;5H\xe6\x96\x87\x1b[1;7Hab"},
        ScreenCase{"WideAtTheLastColumnWraps", "0123456789A\xe4\xb8\xad" "b\r\n0123456789\xe4\xb8\xad" "c"},
        ScreenCase{"CombiningMarksOnFastPathCharacters",
                   "abc\x1b[1;2He\xcc\x81\xcc\xa3xyz\r\n\xe4\xb8\xad\xcc\x81w\x1b[2;4Hk\r\nn\xcc\x83n\xcc\x83"},
        ScreenCase{"EmojiZwjSequencesAndModifiers",
                   "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7!\r\n"
                   "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\xe2\x9d\xa4\xef\xb8\x8f."},
        ScreenCase{"ScrollRegionWithWritesAfterEachLineFeed",
                   "top\x1b[6;1Hbottom\x1b[2;5r\x1b[2;1H" + lines(12, "in") + "\x1b[1;5Hx\x1b[6;3Hy\x1b[3;1Hz"},
        ScreenCase{"RegionFromTheTopWithAStatusLine",
                   "\x1b[6;1Hstatus\x1b[1;5r\x1b[1;1H" + lines(8, "l") + "end\x1b[6;8H!"},
        // Regions shorter than the rows outside them, whose rows move round the ring's wrap, and
        // taller ones, scrolled by turning the ring and putting the outside rows back.
        ScreenCase{"RegionsShortAndTallAfterTheScreenScrolled",
                   lines(9, "o") + "\x1b[3;5r\x1b[5;1H" + lines(2, "s") + "\x1b[3;1H\x1bMu\x1b[2S" + lines(4, "w") +
                   "\x1b[2;6r\x1b[6;1H" + lines(3, "a") + "\x1b[2;1H\x1bM\x1bMr\x1b[3;1H\x1b[2Li"
                   "\x1b[4;1H\x1b[Md\x1b[2S\x1b[3Tt\x1b[1;5r\x1b[5;1H" + lines(4, "b") + "\x1b[H\x1bMq\x1b[r\x1b[6;1H" +
                   lines(3, "e") + "end"},
        ScreenCase{"RegionsOnTheAlternateScreenAndOnAColour",
                   "main\x1b[?1049h" + lines(8, "alt") + "\x1b[2;6r\x1b[6;1H" + lines(3, "x") + "\x1b[43m\x1b[2;1H\x1bM"
                   "\x1b[2L\x1b[5;1H\x1b[M\x1b[0m\x1b[1;4r\x1b[4;1H" + lines(2, "y") + "\x1b[r\x1b[?1049l" +
                   "\x1b[44m\x1b[2;5r\x1b[5;1H" + lines(2, "z") + "\x1b[2;1H\x1b[3L\x1b[0mw"},
        ScreenCase{"ReverseIndexAndScrollDown", lines(4, "row") + "\x1b[H\x1bM\x1bMnew\x1b[2T\x1b[4;1Hafter"},
        ScreenCase{"InsertDeleteAndEraseThenWrite",
                   "abcdefghij\x1b[1;3H\x1b[2@XY\x1b[1;8H\x1b[3Pq\x1b[2;1Hline two\x1b[2;3H\x1b[K#\x1b[44m\x1b[3;4H"
                   "\x1b[J\x1b[0mw\x1b[4;2H\x1b[41m\x1b[2X\x1b[0mv"},
        ScreenCase{"LineFeedsOnAColouredBackground", "\x1b[42m" + lines(8, "g") + "\x1b[0mend"},
        ScreenCase{"AlternateScreenScrolls",
                   "main\x1b[?1049h" + lines(9, "alt") + "\x1b[3;3Hm\x1b[?1049lback" + lines(7, "p") + "done"},
        ScreenCase{"CursorHiddenSavedRestoredAndReset",
                   "ab\x1b[?25l\x1b" "7\x1b[3;4Hcd\x1b[?25h\x1b" "8e\x1b[?25l\x1b[?1049h\x1b[?25hx\x1b[5;6H"
                   "\x1b[?1049ly\x1b[?25l\x1b[4;4Hq\x1b" "cz\x1b[6;12H\x1b[?25lw"},
        ScreenCase{"OverwritingAfterCarriageReturns", "hello world\rHE\r\nabc\x1b[1;7HW\x1b[1;12H!\r\n\r\n\r\nxyz"},
        // Where the row being written ends moves under the characters that follow: an erase, a
        // deletion or an insertion on that row, then output at its old end and its new one.
        ScreenCase{"WritingWhereTheRowEndedBeforeAnErase",
                   "abcdefgh\x1b[1;4H\x1b[KXY\x1b[1;9HZ\r\nabcdef\x1b[2;3H\x1b[K\x1b[2;7Hq\x1b[2;3Hr"
                   "\r\n\x1b[44mabc\x1b[3;2H\x1b[K\x1b[0m\x1b[3;13Hs\x1b[3;4Ht"},
        ScreenCase{"WritingAfterDeletingAndErasingCharacters",
                   "abcdefgh\x1b[1;3H\x1b[2P\x1b[1;7HZ\x1b[1;9Hy\r\nabcdef\x1b[2;2H\x1b[3X\x1b[2;7Hw"},
        // (A wide character inserted takes two columns, as in xterm, where the reference inserts one:
        // TerminalParser.MarginsModesAndTabs covers that.)
        ScreenCase{"InsertModeThenAppending", "abcdef\x1b[4h\x1b[1;2HXY\x1b[1;9HZ\x1b[4lend\r\n\x1b[4hwide\xe4\xb8\xad"
                                              "\x1b[2;1Hw\x1b[4l!"},
        // Autowrap: a character at the last column leaves the wrap pending, the next one goes to
        // the next row; with autowrap off the last column is overwritten. (A wide character there
        // then does not wrap, as in xterm, where the reference wraps it: see EmulatorGuards.)
        ScreenCase{"AutowrapPendingAtTheLastColumn",
                   "0123456789AB" "C\r\n" "0123456789A\x1b[31mB\x1b[0m" "\xe4\xb8\xad\r\n\x1b[?7l0123456789ABCD"
                   "\x1b[?7h\r\nx"},
        // (The reference gives a wide character's right half no colours of its own, so the wide
        // characters here are drawn with the default look.)
        // Attributes set to what they already are change nothing; set otherwise, the next character
        // shows them, whichever comes first of the reset's many.
        ScreenCase{"AttributesSetAgainAndReset",
                   "\x1b[1;31ma\x1b[1;31mb\x1b[0mc\x1b[0md\x1b[22;24;27me\x1b[4;4;7mf\x1b[24mg\x1b[39;49mh\x1b[3;9m"
                   "i\x1b[23;29mj\r\n\x1b[38;5;1mk\x1b[31ml\x1b[38;2;1;2;3mm\x1b[38;2;1;2;3mn\x1b[0m\x1b[m\x1b[mo"},
        // The same attribute given again, spelled otherwise or after a full reset, shows as given.
        ScreenCase{"PenGivenAgainSpelledOtherwiseAndAfterAFullReset",
                   "\x1b[1;4;31ma\x1b[38;5;1mb\x1b[31mc\x1b[38;2;205;0;0md\x1b[21me\x1b[4:3mf\x1b[24m\r\n"
                   "\x1b[7;44mg\x1b[48;5;4mh\x1b[0mi\x1b" "c\x1b[1;31mj\x1b[22mk\x1b" "c\x1b[31ml\x1b[39m\x1b[1mm"},
        // Many attributes in one sequence, resets in the middle and at its end, the bright colours,
        // and each colour spelled as a number, an index and with colons. (Colons with a colour
        // space, 38:2::r:g:b, are read as xterm reads them, where the reference takes the colour
        // space for red: TerminalParser.LongSgrSequencesSetEveryAttributeInEitherForm covers them.)
        ScreenCase{"ManyAttributesInOneSequenceAndResetsInItsMiddle",
                   "\x1b[1;3;4;7;9;38;2;9;8;7;48;5;123ma\x1b[0;1;34;0;4mb\x1b[31;0mc\x1b[;1md\x1b[97;100;1;0;95me"
                   "\x1b[4;24;4mf\x1b[1;22;1mg\x1b[0m\r\n\x1b[91mh\x1b[38;5;9mi\x1b[38:5:9mj\x1b[38:2:1:2:3mk"
                   "\x1b[38;2;1;2;3ml\x1b[104;38;5;0mm\x1b[49;39;22;23;24;27;29mn\x1b[1;2;3;4;5;7;8;9;0;32mo"
                   "\x1b[0m" + lines(3, "\x1b[35;1mp\x1b[0m") + "\x1b[44;33;7mq"},
        ScreenCase{"LinesOfEveryShortLengthScrolling",
                   "\r\na\r\n\x1b[32mbc\r\ndef\x1b[0mg\r\nhijklmno\r\n\x1b[44mpqrstuvwx\x1b[0m\r\nyz0123456789\r\n"
                   "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\r\n\r\nlast"},
        // (Split across the pieces the input is fed in, a mark comes after its base was drawn.)
        ScreenCase{"MarksSplitFromTheirBaseAcrossLineFeeds",
                   "e\xcc\x81" "e\xcc\x81" "e\xcc\x81" "e\xcc\x81\x1b[31me\xcc\x81\xcc\xa3\x1b[0m\r\n\xe4\xb8\xad\xcc\x81x"
                   "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\r\n\xe2\x9d\xa4\xef\xb8\x8f\xe2\x9d\xa4\xef\xb8\x8f\r\n\r\n\r\nend"},
        ScreenCase{"PenChangesMidRunAndWideCharactersAtTheRowsEnd",
                   "ab\x1b[31mcd\x1b[1mef\x1b[0mgh\x1b[7mi\x1b[0mj\xe4\xb8\xad\r\n01234\x1b[32m56789\x1b[0m\xe4\xb8\xad"
                   "\r\n\x1b[43m0123456789A\x1b[0m\xe4\xb8\xadz"}));

} // namespace

// A line feed at the bottom of a scroll region moves the region's rows by their places in the
// screen's order, never by their cells, and as few places as the region or the rows outside it
// number: a line feed in a region of 999 rows does no more than one in a region of 10. (Counted
// by the screen rather than timed: cells written or moved and places of rows moved.)
TEST(Emulation, ALineFeedInAScrollRegionCostsTheSameHoweverTallTheRegion)
{
    constexpr int kRows = 1000, kLines = 1000;
    const struct {
        const char *name;
        QByteArray before; // what sets the region, given its height
        QByteArray each; // one scroll of it
        int firstRow; // the region's top row (1-based)
    } cases[] = {
        {"from the top, line feeds at its bottom", "", "x\r\n", 1},
        {"below the top, line feeds at its bottom", "", "x\r\n", 2},
        {"below the top, reverse index at its top", "", "\x1bM", 2},
        {"below the top, a line inserted at its top", "", "\x1b[L", 2},
        {"on the alternate screen", "\x1b[?1049h", "x\r\n", 2},
        {"on a coloured background", "\x1b[44m", "x\r\n", 2},
    };
    for (const auto &c : cases) {
        TerminalScreen::Work work[2];
        for (int tall = 0; tall < 2; ++tall) {
            TerminalSurface t(kRows, 80);
            const int height = tall ? kRows - 1 : 10;
            const int top = c.firstRow, bottom = c.firstRow + height - 1;
            // Some output first, so that the screen's ring has turned.
            t.feed(lines(1500, "out") + c.before + "\x1b[" + QByteArray::number(top) + ';' +
                   QByteArray::number(bottom) + 'r');
            // Line feeds at the region's bottom, the rest at its top.
            const bool atBottom = c.each.endsWith('\n');
            t.feed("\x1b[" + QByteArray::number(atBottom ? bottom : top) + ";1H");
            const TerminalScreen::Work start = t.screen().work();
            for (int i = 0; i < kLines; ++i)
                t.feed(c.each);
            work[tall] = {t.screen().work().cells - start.cells, t.screen().work().rows - start.rows};
            ASSERT_EQ(t.cursor().y(), (atBottom ? bottom : top) - 1) << c.name;
        }
        const auto within = [](quint64 tall, quint64 shortRegion) { return tall <= 2 * shortRegion + 2 * kLines; };
        EXPECT_TRUE(within(work[1].cells, work[0].cells))
            << c.name << ": cells " << work[1].cells << " for 999 rows, " << work[0].cells << " for 10";
        EXPECT_TRUE(within(work[1].rows, work[0].rows))
            << c.name << ": row places " << work[1].rows << " for 999 rows, " << work[0].rows << " for 10";
        EXPECT_GT(work[0].rows, 0u) << c.name << ": the region's rows were not counted moving";
    }
}

TEST(Emulation, PlacesOffTheScreenChangeNothingWhateverRowWasLastWritten)
{
    // The row last written is kept for the characters that follow; a place off the screen, while
    // that row is kept and after it was let go (taking the damage lets it go), writes nowhere.
    TerminalScreen screen(4, 10);
    const TerminalScreen::Cell look;
    const char32_t a = U'a', b = U'b';
    screen.putGlyph(0, 0, &a, 1, 1, look);
    const std::pair<int, int> places[] = {{-1, -1}, {0, -1}, {-1, 1}, {0, 10}, {4, 0}, {0, 1000}};
    for (const bool taken : {false, true}) {
        if (taken)
            screen.takeDamage();
        for (const auto &[row, col] : places) {
            screen.putGlyph(row, col, &b, 1, 1, look);
            screen.putGlyph(row, col, &b, 1, 2, look);
        }
        EXPECT_EQ(screen.lineText(0), QStringLiteral("a")) << (taken ? "after" : "before") << " the damage was taken";
        for (int row = 1; row < 4; ++row)
            EXPECT_TRUE(screen.line(row).empty()) << "row " << row;
    }
}

TEST(Emulation, APlaceJustPastAFullRowChangesNothingAndAWideCharacterAtTheLastColumnIsNarrow)
{
    // The row being written goes on at the place after its last character: once the row is as
    // wide as the screen, that place is off the screen and must write nowhere, narrow or wide;
    // a wide character that would end past the width takes the last column alone.
    struct Case {
        const char *name;
        int filled; // characters already on row 0
        int col; // where 'w' goes
        int width;
        const char *text; // row 0 afterwards
        size_t size; // its cells
    };
    const Case cases[] = {
        {"narrow past a full row", 6, 6, 1, "aaaaaa", 6},
        {"wide past a full row", 6, 6, 2, "aaaaaa", 6},
        {"wide at the last column, appended", 5, 5, 2, "aaaaaw", 6},
        {"narrow at the last column, appended", 5, 5, 1, "aaaaaw", 6},
        {"wide just before the last column, appended", 4, 4, 2, "aaaaw", 6},
        {"far past a full row", 6, 7, 1, "aaaaaa", 6},
    };
    for (const Case &c : cases) {
        for (const bool afterLineFeeds : {false, true}) {
            const std::string where = std::string(c.name) + (afterLineFeeds ? ", on a row come round" : "");
            TerminalScreen screen(3, 6);
            const TerminalScreen::Cell look;
            const char32_t a = U'a', w = U'w';
            const int row = afterLineFeeds ? 2 : 0;
            if (afterLineFeeds) {
                for (int i = 0; i < 4; ++i) // the bottom row is a row that held a line before
                    screen.scroll(TerminalScreen::place(0, 3), TerminalScreen::place(0, 6), 1, 0, {});
            }
            for (int col = 0; col < c.filled; ++col)
                screen.putGlyph(row, col, &a, 1, 1, look);
            screen.putGlyph(row, c.col, &w, 1, c.width, look);
            EXPECT_EQ(screen.lineText(row), QString::fromLatin1(c.text)) << where;
            EXPECT_EQ(screen.line(row).size(), c.size) << where;
            if (c.size == 6 && c.text[5] == 'w') {
                EXPECT_EQ(screen.line(row)[5].width, 1) << where;
            }
        }
    }
}

TEST(Emulation, RowsWrittenToTheNewWidthAfterTheScreenGrows)
{
    // A row kept for writing before the screen grew, and the rows that come round at the bottom
    // after it, take characters up to the new width.
    TerminalSurface t(3, 8);
    t.feed("12345678\r\nab");
    t.resize(3, 30);
    const QByteArray wide(30, 'x');
    t.feed("cdefghijklmnopqrstuvwxyz0123\r\n" + wide + "\r\n" + wide + "\r\n" + wide);
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(t.rowText(row), QString::fromLatin1(wide)) << "row " << row;
    EXPECT_EQ(t.scrollbackLines(),
              QStringList({QStringLiteral("12345678"), QStringLiteral("abcdefghijklmnopqrstuvwxyz0123")}));
    for (int row = 0; row < 3; ++row)
        EXPECT_LE(t.screen().line(row).size(), size_t(30)) << "row " << row;

    // Taller and wider at once: the lines taken back from the scrollback come round at the
    // bottom in turn and are written to the whole new width.
    TerminalSurface taller(3, 8);
    taller.feed("l1\r\nl2\r\nl3\r\nl4\r\nl5\r\nl6");
    taller.resize(6, 20);
    ASSERT_EQ(taller.rowText(0), QStringLiteral("l1"));
    const QByteArray full(20, 'y');
    for (int i = 0; i < 8; ++i)
        taller.feed("\r\n" + full);
    for (int row = 0; row < 6; ++row)
        EXPECT_EQ(taller.rowText(row), QString::fromLatin1(full)) << "row " << row;
    QStringList scrolled;
    for (int i = 1; i <= 6; ++i)
        scrolled << QStringLiteral("l%1").arg(i);
    scrolled << QString::fromLatin1(full) << QString::fromLatin1(full);
    EXPECT_EQ(taller.scrollbackLines(), scrolled);
}
