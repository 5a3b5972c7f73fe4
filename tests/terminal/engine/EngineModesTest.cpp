// The state layer's modes on their own, through what a program sees of them: DECRQM's answer for
// each mode after it is set, reset, and after a soft (DECSTR) and a full (RIS) reset, as xterm
// gives them. Built with the engine library alone.

#include "terminal/engine/TerminalScreen.h"
#include "terminal/engine/TerminalState.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <string>

namespace {

struct Engine {
    TerminalScreen screen{24, 80};
    TerminalState state{screen};

    void feed(const QByteArray &bytes) { state.write(bytes.constData(), bytes.size()); }
    // DECRQM's value for a mode: 1 set, 2 reset, 0 not recognised.
    int ask(int mode, bool isPrivate)
    {
        // Drains any reply still waiting, so the reply read below belongs to this query alone.
        state.takeReplies();
        const QByteArray lead = isPrivate ? "\x1b[?" : "\x1b[";
        feed(lead + QByteArray::number(mode) + "$p");
        const QByteArray reply = state.takeReplies();
        const QByteArray head = lead + QByteArray::number(mode) + ';';
        // A reply of any other shape gives -1, kept apart from DECRQM's own 0. For private mode 25
        // when set, the reply "\x1b[?25;1$y" is 9 bytes and the head "\x1b[?25;" is 6, so mid(6, 9
        // - 6 - 2) yields "1".
        if (!reply.startsWith(head) || !reply.endsWith("$y"))
            return -1;
        return reply.mid(head.size(), reply.size() - head.size() - 2).toInt();
    }
};

// One row of the table below: the mode's number and kind, its starting DECRQM value, and whether
// DECSTR restores it.
struct ModeCase {
    int number;
    bool isPrivate;
    int initial; // DECRQM's value at start (and after a full reset)
    bool softResets; // DECSTR puts it back
};

// Every mode the terminal knows; 1048 (save the cursor) holds no value, as in xterm.
const ModeCase kCases[] = {
    {4, false, 2, true},      {20, false, 2, false},    {1, true, 2, true},      {5, true, 2, false},
    {6, true, 2, true},       {7, true, 1, true},       {25, true, 1, true},     {45, true, 2, false},
    {66, true, 2, true},      {69, true, 2, true},      {1004, true, 2, false},  {1005, true, 2, false},
    {1006, true, 2, false},   {1015, true, 2, false},   {2004, true, 2, false},  {9, true, 2, false},
    {1000, true, 2, false},   {1002, true, 2, false},   {1003, true, 2, false},  {47, true, 2, false},
    {1047, true, 2, false},   {1049, true, 2, false},
};

std::string name(const ModeCase &c)
{
    // Private modes get a leading "?", as in "?1049", to match how they are written in sequences.
    return (c.isPrivate ? "?" : "") + std::to_string(c.number);
}

TEST(EngineModes, EachModeIsSetResetAndPutBackByTheResetsThatOwnIt)
{
    for (const ModeCase &c : kCases) {
        const QByteArray lead = c.isPrivate ? "\x1b[?" : "\x1b[";
        const QByteArray number = QByteArray::number(c.number);
        // The value opposite the starting one, and the sequence that reaches it: h sets (1) and l
        // resets (2). For mode 7, which starts at 1, the flip is "\x1b[?7l".
        const int flipped = c.initial == 1 ? 2 : 1;
        const QByteArray flip = lead + number + (flipped == 1 ? "h" : "l");
        // A fresh engine for each mode, so no earlier case's state carries over.
        Engine e;
        EXPECT_EQ(e.ask(c.number, c.isPrivate), c.initial) << name(c) << " at start";
        e.feed(flip);
        EXPECT_EQ(e.ask(c.number, c.isPrivate), flipped) << name(c) << " flipped";
        e.feed(lead + number + (flipped == 1 ? "l" : "h"));
        EXPECT_EQ(e.ask(c.number, c.isPrivate), c.initial) << name(c) << " flipped back";
        // The mode is flipped again before each reset, so the reset has something to undo.
        // "\x1b[!p" is DECSTR.
        e.feed(flip + "\x1b[!p");
        EXPECT_EQ(e.ask(c.number, c.isPrivate), c.softResets ? c.initial : flipped) << name(c) << " after DECSTR";
        // "\x1b" "c" is RIS, which must bring every mode back to its starting value.
        e.feed(flip + "\x1b" "c");
        EXPECT_EQ(e.ask(c.number, c.isPrivate), c.initial) << name(c) << " after RIS";
    }
}

TEST(EngineModes, UnknownAndValuelessModesAreNotRecognised)
{
    Engine e;
    EXPECT_EQ(e.ask(1048, true), 0);
    EXPECT_EQ(e.ask(4, true), 0) << "insert is not a private mode";
    EXPECT_EQ(e.ask(25, false), 0) << "the cursor's visibility is only a private mode";
    EXPECT_EQ(e.ask(9999, true), 0);
    e.feed("\x1b[?9999h\x1b[25l");
    EXPECT_EQ(e.ask(9999, true), 0);
    EXPECT_EQ(e.ask(25, true), 1) << "an ANSI mode of the same number leaves the private one";
}

TEST(EngineModes, OneMouseReportingAtATime)
{
    Engine e;
    // Setting 1003 while 1000 is on replaces 1000 rather than adding to it.
    e.feed("\x1b[?1000h\x1b[?1003h");
    EXPECT_EQ(e.ask(1000, true), 2);
    EXPECT_EQ(e.ask(1003, true), 1);
    EXPECT_EQ(e.state.mouseMode(), 1003);
    e.feed("\x1b[?1000l");
    EXPECT_EQ(e.state.mouseMode(), 0) << "resetting any mouse mode ends the reporting";
}

TEST(EngineModes, ScreenSwitchesKeepOrClearTheAlternateScreenAsXtermDoes)
{
    Engine e;
    // Writes "alt" on the alternate screen and leaves with 47, then enters again to see whether it
    // was kept.
    e.feed("\x1b[?47halt\x1b[?47l");
    e.feed("\x1b[?47h");
    EXPECT_EQ(e.screen.lineText(0).toStdString(), "alt") << "47 keeps what the alternate screen shows";
    e.feed("\x1b[?1047l\x1b[?47h");
    EXPECT_EQ(e.screen.lineText(0).toStdString(), "") << "1047 clears it when leaving";
    // CUP 2;3 is one-based, so the cursor sits at row 1, column 2 when counted from zero.
    e.feed("\x1b[?47l\x1b[2;3H\x1b[?1049hx\x1b[?1049l");
    EXPECT_EQ(e.state.cursorRow(), 1) << "1049 restores the cursor";
    EXPECT_EQ(e.state.cursorCol(), 2);
    // After entering 1049 and writing, a full reset must both leave and clear the alternate
    // screen.
    e.feed("\x1b[?1049hx\x1b" "c");
    EXPECT_FALSE(e.screen.altScreen()) << "a full reset leaves the alternate screen";
    e.feed("\x1b[?47h");
    EXPECT_EQ(e.screen.lineText(1).toStdString(), "") << "and clears it";
}

} // namespace
