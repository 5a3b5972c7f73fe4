// What the terminal sends a program besides keys: pasted text, which no content may turn into
// commands or sequences, and the mouse and focus reports programs ask for.

#include "terminal/TerminalSurface.h"
#include "support/Patience.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <string>

namespace {

// Turns a string literal into a QByteArray of exactly `n` bytes, the length the literal carries,
// so bytes after an embedded NUL are kept and every escape byte in the test tables reaches the
// terminal as written.
QByteArray operator""_b(const char *s, size_t n)
{
    return QByteArray(s, qsizetype(n));
}

// Percent-encodes the bytes for failure messages but leaves space, `~`, `[`, `]`, `;`, `<` and `>`
// as they are, so a sent bracket reads as `%1B[201~` while every control byte becomes visible.
std::string shown(const QByteArray &bytes)
{
    return bytes.toPercentEncoding(" ~[];<>").toStdString();
}

// ---- Pasted text --------------------------------------------------------------------------------

struct PasteCase {
    const char *name;
    QString text;
    QByteArray expected; // what is sent without brackets
};

// Each case is pasted twice on one fresh surface: first with bracketed paste off, where exactly
// `expected` must be sent, then after the program has turned mode 2004 on, where `expected` must
// come between `ESC[200~` and `ESC[201~` with nothing else. Filtering works code point by code
// point, so removing controls never leaves an escape that could join the rest into a closing
// bracket. In "a control between CR and LF", `\r\x01\n` sends CR, drops the 0x01, then turns the
// LF into a second CR, giving `a\r\rb`.
TEST(Paste, KeepsTextTabsAndLineEndsAndDropsEveryOtherControl)
{
    const PasteCase cases[] = {
        {"plain text", "ls -l", "ls -l"},
        {"line feeds become carriage returns", "a\nb\r\nc\rd", "a\rb\rc\rd"},
        {"tabs stay", "a\tb", "a\tb"},
        {"unicode stays", QString::fromUtf8("\xc3\xa9\xe4\xb8\xad\xf0\x9f\xa7\xaa"), "\xc3\xa9\xe4\xb8\xad\xf0\x9f\xa7\xaa"},
        {"NBSP and soft hyphen are text", QString::fromUtf8("a\xc2\xa0" "b\xc2\xad"), "a\xc2\xa0" "b\xc2\xad"},
        {"escape", "a\x1b" "b", "ab"},
        {"closing bracket", "a\x1b[201~b", "a[201~b"},
        {"closing bracket joined by a removal", "note\x1b[20\x1b[201~1~\x15touch F\n", "note[20[201~1~touch F\r"},
        {"opening bracket", "\x1b[200~x", "[200~x"},
        {"NUL", QString(QChar(0)) + "x", "x"},
        {"every other C0 control", "<\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17"
                                   "\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f>",
         "<>"},
        {"DEL", "ab\x7f\x7f" "c", "abc"},
        {"C1 controls", QString::fromUtf8("<\xc2\x80\xc2\x85\xc2\x8d\xc2\x90\xc2\x9b\xc2\x9c\xc2\x9d\xc2\x9f>"), "<>"},
        {"C1 CSI from Latin-1", QString::fromLatin1("\x9b" "201~x"), "201~x"},
        {"a control between CR and LF", "a\r\x01\nb", "a\r\rb"},
        {"only controls", "\x1b\x03\x7f", ""},
    };
    for (const PasteCase &c : cases) {
        // A new surface for each case, so the bracketed mode turned on at the end of one case
        // cannot carry into the next case's unbracketed paste.
        TerminalSurface t(3, 20);
        QByteArray input;
        t.inputHook = [&](const QByteArray &b) { input += b; };
        t.paste(c.text);
        EXPECT_EQ(input, c.expected) << c.name << ": sent " << shown(input);
        input.clear();
        // The program turns bracketed paste on by writing DECSET 2004 as output, which the surface
        // is fed here.
        t.feed("\x1b[?2004h"_b);
        t.paste(c.text);
        EXPECT_EQ(input, "\x1b[200~" + c.expected + "\x1b[201~") << c.name << " (bracketed): sent " << shown(input);
    }
}

// A real bash, which turns bracketed paste on itself, is given hostile pastes; none may run
// anything. Each would create its own file if it did. Once bash has shown what was pasted, the
// line is cancelled and a command typed: when its output shows, bash has read everything pasted
// before it.
TEST(Paste, NoPasteRunsACommandInARealBash)
{
    // The temporary directory is both bash's working directory and the parent of its home, so any
    // `touch` that runs leaves a file in it, and the last check lists that directory.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString home = dir.filePath("home");
    ASSERT_TRUE(QDir().mkpath(home));
    TerminalSurface t(40, 200);
    QByteArray out;
    t.outputHook = [&](const QByteArray &b) { out += b; };
    // No startup files, no inputrc and no history, so readline keeps its defaults; a fixed `$ `
    // prompt and a UTF-8 locale keep bash's output predictable.
    const QStringList env{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + home, "INPUTRC=/dev/null",
                          "HISTFILE=/dev/null", "PS1=$ "};
    ASSERT_TRUE(t.start("/bin/bash", {"--noprofile", "--norc", "-i"}, env, dir.path()));
    // Scrollback and screen together, so text that has scrolled off still counts when waiting.
    const auto everything = [&] { return t.scrollbackLines().join('\n') + '\n' + t.screenText(); };
    const auto waitFor = [&](const QString &text) {
        return QTest::qWaitFor([&] { return everything().contains(text); }, testing_support::kPatienceMs);
    };
    // Readline turns bracketed paste on each time it starts reading a line.
    const auto reading = [&](const QByteArray &after = {}) {
        // Waits for readline's `ESC[?2004h`, searching from the first place `after` appears in the
        // output, or from the start when it has not appeared, so that only a prompt that comes
        // after `after` is counted.
        return QTest::qWaitFor([&] { return out.indexOf("\x1b[?2004h", std::max<qsizetype>(0, out.indexOf(after))) >= 0; },
                               testing_support::kPatienceMs);
    };
    ASSERT_TRUE(reading());
    out.clear();
    // Confirms bash's readline really has bracketed paste enabled; without it the cases below
    // would not test the brackets at all.
    t.sendText("bind -v | grep bracketed\r");
    ASSERT_TRUE(waitFor("enable-bracketed-paste on")) << everything().toStdString();
    ASSERT_TRUE(reading("enable-bracketed-paste on"));

    // Each case tries to end the bracket early or to slip in a readline or terminal control such
    // as kill-line, interrupt or end-of-file, so that `touch FILE` would run as a command.
    const QString hostile[] = {
        "note\x1b[20\x1b[201~1~\x15touch FILE\n",
        "\x1b[201~touch FILE\n",
        "\x1b[201~\x15touch FILE\r",
        "\x1b[2\x1b[201~01~touch FILE\n",
        "\x1b[20\x1b[20\x1b[201~1~1~touch FILE\n",
        "\x1b\x1b[201~[201~touch FILE\n",
        "x\x1b[201~\x1b[201~\x1b[201~touch FILE\n",
        QString::fromUtf8("\xc2\x9b" "201~touch FILE\n"),
        QString::fromLatin1("\x9b" "201~\x15touch FILE\n"),
        "\x15touch FILE\n",
        "\x03touch FILE\n",
        "x\x1b\rtouch FILE\n",
        "\x1b" "Ptouch\x1b\\\x1b[20\x1b[201~1~touch FILE\n",
        "\x1b[20\x1b[201~1~\x0f\x0ftouch FILE\n", // operate-and-get-next
        "\x1b[20\x1b[201~1~\x04touch FILE",        // ends the shell at an empty line
        "echo one\ntouch FILE\n\x1b[201~\n",
    };
    for (int i = 0; i < int(std::size(hostile)); ++i) {
        const QString file = QStringLiteral("made%1").arg(i);
        // `FILE` is replaced by a name unique to the case, so a file that appears shows which case
        // ran.
        t.paste(QString(hostile[i]).replace("FILE", file));
        // Cancelling before bash has read the paste would let the terminal throw it away.
        ASSERT_TRUE(waitFor("touch " + file)) << "case " << i << ":\n" << everything().toStdString();
        // Output is cleared before the interrupt, so that `reading()` then matches only the prompt
        // that follows it.
        out.clear();
        t.send("\x03"_b);
        ASSERT_TRUE(reading()) << "case " << i;
        out.clear();
        const QString mark = QStringLiteral("mark-%1-done").arg(i);
        // The line bash echoes holds `mark-%s-done`, and only the printf's output holds
        // `mark-3-done` (for case 3), so `waitFor(mark)` succeeds only once the command has run,
        // meaning bash has read everything pasted before it.
        t.sendText(QStringLiteral("printf 'mark-%s-done\\n' %1\r").arg(i));
        ASSERT_TRUE(waitFor(mark)) << "case " << i << ": the shell ended or hangs:\n"
                                   << everything().toStdString() << "\nand "
                                   << (QFile::exists(QDir(dir.path()).filePath(file)) ? "ran" : "did not run")
                                   << " the command";
        EXPECT_FALSE(QFile::exists(QDir(dir.path()).filePath(file)))
            << "case " << i << " ran a command: " << shown(hostile[i].toUtf8());
        // Waits for the prompt after the mark, so the next paste lands on a fresh line.
        ASSERT_TRUE(reading(mark.toUtf8())) << "case " << i;
    }
    // No regular file of any name is left; the `home` directory is not listed, since only files
    // are.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList());
    t.terminate();
}

// ---- Mouse and focus reports --------------------------------------------------------------------

struct MouseCase {
    const char *name;
    int mode;
    bool sgr;
    TerminalMouseEvent event;
    QByteArray expected;
};

// The default report: `ESC[M`, then the button code, the column and the row, each as one byte
// offset by 32, with the column and row made 1-based. Code 0 at (0, 0) gives `ESC[M !!`. Column
// 222 gives 32 + 223 = 255, the largest value one byte holds, so column 223 cannot be sent.
QByteArray defaultForm(int code, int col, int row)
{
    return "\x1b[M" + QByteArray(1, char(32 + code)) + char(32 + col + 1) + char(32 + row + 1);
}

TEST(Mouse, EachModeReportsItsEventsInItsForm)
{
    using E = TerminalMouseEvent;
    // Shift adds 4, alt 8 and control 16 to the button code, so all three add 28.
    const Qt::KeyboardModifiers all = Qt::ShiftModifier | Qt::AltModifier | Qt::ControlModifier;
    // An event lists its row before its column. Other codes traced: a release in the default form
    // is 3 (`#`); wheel down with control is 65 + 16 = 81; motion adds 32, so a right-button drag
    // is 34 and buttonless motion with control is 32 + 3 + 16 = 51; an SGR release keeps the
    // button and ends in `m`.
    const MouseCase cases[] = {
        {"no mode", 0, false, {E::Press, E::Left, 0, 0}, ""},
        {"no mode, SGR", 0, true, {E::Press, E::Left, 0, 0}, ""},
        {"press", 1000, false, {E::Press, E::Left, 0, 0}, "\x1b[M !!"},
        {"middle press", 1000, false, {E::Press, E::Middle, 2, 7}, defaultForm(1, 7, 2)},
        {"right press", 1000, false, {E::Press, E::Right, 2, 7}, defaultForm(2, 7, 2)},
        {"release says no button", 1000, false, {E::Release, E::Right, 0, 0}, "\x1b[M#!!"},
        {"drag is not reported", 1000, false, {E::Motion, E::Left, 1, 1}, ""},
        {"wheel up", 1000, false, {E::Press, E::WheelUp, 3, 4}, defaultForm(64, 4, 3)},
        {"wheel down", 1000, false, {E::Press, E::WheelDown, 3, 4}, defaultForm(65, 4, 3)},
        {"the wheel is never released", 1000, true, {E::Release, E::WheelDown, 3, 4}, ""},
        {"modifiers", 1000, false, {E::Press, E::Left, 0, 0, all}, defaultForm(28, 0, 0)},
        {"shift", 1000, true, {E::Press, E::Left, 0, 0, Qt::ShiftModifier}, "\x1b[<4;1;1M"},
        {"alt", 1000, true, {E::Press, E::Left, 0, 0, Qt::AltModifier}, "\x1b[<8;1;1M"},
        {"control wheel", 1000, true, {E::Press, E::WheelDown, 0, 0, Qt::ControlModifier}, "\x1b[<81;1;1M"},
        {"SGR press", 1000, true, {E::Press, E::Left, 4, 9}, "\x1b[<0;10;5M"},
        {"SGR release names the button", 1000, true, {E::Release, E::Right, 4, 9}, "\x1b[<2;10;5m"},
        {"X10 press", 9, false, {E::Press, E::Left, 0, 0}, "\x1b[M !!"},
        {"X10 has no modifiers", 9, false, {E::Press, E::Middle, 0, 0, all}, "\x1b[M!!!"},
        {"X10 has no release", 9, false, {E::Release, E::Left, 0, 0}, ""},
        {"X10 has no drag", 9, false, {E::Motion, E::Left, 0, 0}, ""},
        {"X10 in SGR form", 9, true, {E::Press, E::Right, 1, 1}, "\x1b[<2;2;2M"},
        {"drag", 1002, false, {E::Motion, E::Left, 1, 2}, defaultForm(32, 2, 1)},
        {"drag with the right button", 1002, true, {E::Motion, E::Right, 1, 2}, "\x1b[<34;3;2M"},
        {"motion without a button is not a drag", 1002, true, {E::Motion, E::NoButton, 1, 2}, ""},
        {"any motion", 1003, false, {E::Motion, E::NoButton, 0, 0}, "\x1b[MC!!"},
        {"any motion, SGR, with control", 1003, true, {E::Motion, E::NoButton, 5, 6, Qt::ControlModifier},
         "\x1b[<51;7;6M"},
        {"a press of no button", 1003, true, {E::Press, E::NoButton, 0, 0}, ""},
        {"the last column the default form holds", 1000, false, {E::Press, E::Left, 222, 222},
         "\x1b[M \xff\xff"},
        {"a column past it", 1000, false, {E::Press, E::Left, 0, 223}, ""},
        {"a row past it", 1002, false, {E::Motion, E::Left, 223, 0}, ""},
        {"SGR has no limit", 1000, true, {E::Press, E::Left, 999, 4999}, "\x1b[<0;5000;1000M"},
        {"an unknown mode", 1001, true, {E::Press, E::Left, 0, 0}, ""},
    };
    // An empty result means no report is sent for that event in that mode and form.
    for (const MouseCase &c : cases)
        EXPECT_EQ(terminalMouseReport(c.event, c.mode, c.sgr), c.expected) << c.name;
}

TEST(Mouse, TheSurfaceReportsAsTheProgramAskedThroughTheInputHook)
{
    TerminalSurface t(5, 20);
    QByteArray input;
    t.inputHook = [&](const QByteArray &b) { input += b; };
    const TerminalMouseEvent press{TerminalMouseEvent::Press, TerminalMouseEvent::Left, 1, 2};
    EXPECT_FALSE(t.reportsMouse());
    // With no mode set, `sendMouse` returns false and sends nothing.
    EXPECT_FALSE(t.sendMouse(press));
    t.feed("\x1b[?1000h"_b);
    EXPECT_TRUE(t.reportsMouse());
    EXPECT_TRUE(t.sendMouse(press));
    EXPECT_EQ(input, defaultForm(0, 2, 1));
    input.clear();
    // Mode 1006 only changes the form; mode 1000, set before it, still decides which events are
    // reported.
    t.feed("\x1b[?1006h"_b);
    EXPECT_TRUE(t.sendMouse(press));
    EXPECT_EQ(input, "\x1b[<0;3;2M"_b);
    input.clear();
    // Turning 1003 on and then off leaves no mouse mode at all, not the 1000 set earlier.
    t.feed("\x1b[?1003h\x1b[?1003l"_b);
    EXPECT_FALSE(t.reportsMouse()) << "turning a mode off turns the mouse off";
    EXPECT_FALSE(t.sendMouse(press));
    // `ESC c`, a full reset, clears the drag mode just set.
    t.feed("\x1b[?1002h\x1b" "c"_b);
    EXPECT_FALSE(t.reportsMouse()) << "a reset turns it off";
    EXPECT_TRUE(input.isEmpty());

    t.sendFocus(false);
    EXPECT_TRUE(input.isEmpty()) << "focus is reported only when asked for";
    // Once mode 1004 is set, losing focus sends `ESC[O` and gaining it sends `ESC[I`.
    t.feed("\x1b[?1004h"_b);
    t.sendFocus(false);
    t.sendFocus(true);
    EXPECT_EQ(input, "\x1b[O\x1b[I"_b);
    input.clear();
    t.feed("\x1b[?1004l"_b);
    t.sendFocus(true);
    EXPECT_TRUE(input.isEmpty());
}

} // namespace
