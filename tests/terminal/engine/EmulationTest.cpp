// The emulator and screen model, fed bytes directly (no child).

#include "terminal/engine/TerminalSurface.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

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
    EXPECT_EQ(input, "\x1b[200~echo hirm -rf x\r\x1b[201~"_b);
}

} // namespace
