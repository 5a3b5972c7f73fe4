// Real children on a pseudo-terminal.

#include "terminal/TerminalSurface.h"
#include "support/Patience.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// No TERM here: the surface sets TERM itself, as DefaultEnvironmentSpeaksXtermAndHasNoPath checks.
const QStringList kEnv{QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("LANG=C.UTF-8")};

// Polls the screen text, running the event loop, until it contains the text or ms have passed.
bool waitForText(const TerminalSurface &t, const QString &text, int ms = testing_support::kPatienceMs)
{
    return QTest::qWaitFor([&] { return t.screenText().contains(text); }, ms);
}

// Whether a child has ended: gone, or a zombie not yet reaped.
bool hasEnded(qint64 pid)
{
    // kill with signal 0 only checks that the pid exists, and it still succeeds for a zombie,
    // hence the state in /proc as well.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (::kill(pid_t(pid), 0) != 0 || !stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray fields = stat.readAll();
    const qsizetype name = fields.lastIndexOf(')'); // the state follows the program's name
    // name > 0 rejects a line without ')', and the size check keeps the index inside the line: in
    // "42 (sh) Z", ')' is at 6 and 'Z' at 8.
    return name > 0 && fields.size() > name + 2 && fields[name + 2] == 'Z';
}

// What the last finished signal reported; -1 means none yet, and count shows whether it came more
// than once.
struct Finished {
    int exitCode = -1;
    int signal = -1;
    int count = 0;
};

// The connection's context is the surface, so the connection goes when the surface does; f must
// stay alive as long as the connection can fire.
void track(TerminalSurface &t, Finished &f)
{
    QObject::connect(&t, &TerminalSurface::finished, &t, [&f](int code, int sig) {
        f.exitCode = code;
        f.signal = sig;
        ++f.count;
    });
}

TEST(ChildProcess, PrintsColoursMovesTheCursorAndGetsTheQueryReplies)
{
    TerminalSurface t(10, 60);
    QByteArray input;
    // Collects what the surface writes to the child: here the replies to the two queries.
    t.inputHook = [&](const QByteArray &b) { input += b; };
    // The child turns echo off, prints, asks for the cursor position and the device attributes,
    // reads both answers and prints what it got.
    const QString script = QStringLiteral(
        "stty -echo; printf '\\033[31mred\\033[0m \\033[38;5;42mpal\\033[38;2;9;8;7mrgb\\033[0m';"
        "printf '\\033[4;10Hat\\033[3Cnext\\033[6n'; IFS= read -r -d R pos;"
        "printf '\\033[c'; IFS= read -r -d c da;"
        "printf '\\033[6;1Hpos=%s da=%s' \"${pos#?}\" \"${da#?}\"; sleep 2");
    // bash rather than sh for read -d, which POSIX sh lacks; --noprofile and --norc keep startup
    // files from printing or changing the terminal.
    ASSERT_TRUE(t.start("/bin/bash", {"--noprofile", "--norc", "-c", script}, kEnv, QString()));
    // The attributes reply is printed last, after the cursor reply, so its text on screen means
    // the whole script has run.
    ASSERT_TRUE(waitForText(t, "da=[?")) << t.screenText().toStdString();
    EXPECT_EQ(t.rowText(0), "red palrgb");
    // SGR 31 is index 1; columns 4 and 7 hold the 'p' of "pal" and the 'r' of "rgb".
    EXPECT_EQ(t.cellAt(0, 0).foreground, TerminalColor::indexed(1));
    EXPECT_EQ(t.cellAt(0, 4).foreground, TerminalColor::indexed(42));
    EXPECT_EQ(t.cellAt(0, 7).foreground, TerminalColor::rgb(9, 8, 7));
    // "\033[4;10H" is row 4, column 10 counted from 1, so "at" fills columns 9 and 10 of row 3,
    // and three columns forward puts "next" at 14 to 17.
    EXPECT_EQ(t.rowText(3), "         at   next");
    // The cursor ends at column 18, 19 counted from 1, so the reply is ESC[4;19R; read -d R stops
    // at the R and ${pos#?} drops the ESC, leaving "[4;19".
    EXPECT_EQ(t.rowText(5), "pos=[4;19 da=[?1;2");
    // The replies reach the child in the order asked: position first, then attributes.
    EXPECT_TRUE(input.startsWith("\x1b[4;19R\x1b[?")) << input.toStdString();
    t.terminate();
}

TEST(ChildProcess, ResizeReachesTheChild)
{
    TerminalSurface t(24, 80);
    // stty size prints "rows cols", once at the start and again after each line read.
    ASSERT_TRUE(t.start("/bin/sh", {"-c", "stty size; while read x; do stty size; done"}, kEnv, QString()));
    ASSERT_TRUE(waitForText(t, "24 80"));
    t.resize(30, 100);
    // The newline lets the loop print the size again, now after the resize.
    t.sendText("\n");
    ASSERT_TRUE(waitForText(t, "30 100")) << t.screenText().toStdString();
    EXPECT_EQ(t.rows(), 30);
    EXPECT_EQ(t.cols(), 100);
    t.terminate();
}

TEST(ChildProcess, StartsAtTheGivenSizeInTheGivenFolder)
{
    QTemporaryDir dir;
    TerminalSurface t;
    Finished f;
    track(t, f);
    // The last two arguments are the starting rows and columns.
    ASSERT_TRUE(t.start("/bin/sh", {"-c", "pwd; stty size"}, kEnv, dir.path(), 12, 50));
    // The script runs to its end before anything is checked, so both lines are on screen.
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.count == 1; }, testing_support::kPatienceMs));
    // Compared with the canonical path, as the child's working directory has any symbolic links of
    // the temporary path resolved.
    EXPECT_EQ(t.rowText(0), QDir(dir.path()).canonicalPath());
    EXPECT_EQ(t.rowText(1), "12 50");
    // Refused even though the first child has already finished.
    EXPECT_FALSE(t.start("/bin/true", {}, kEnv, QString())) << "one child per surface";
}

TEST(ChildProcess, DefaultEnvironmentSpeaksXtermAndHasNoPath)
{
    // Set in the test's own environment: the first is expected in the child's, the second is not.
    qputenv("LOGNAME", "someone");
    qputenv("SECRET_THING", "not copied");
    TerminalSurface t(30, 100);
    Finished f;
    track(t, f);
    // No environment given: the surface builds one from a few of the test's variables plus its own
    // TERM, COLORTERM and LANG.
    ASSERT_TRUE(t.start("/usr/bin/env", {}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.count == 1; }, testing_support::kPatienceMs));
    // env prints one variable per line in no set order, so both sides are sorted before comparing.
    QStringList lines = t.screenText().split('\n', Qt::SkipEmptyParts);
    lines.sort();
    const QString home = qEnvironmentVariable("HOME");
    QStringList expected{"COLORTERM=truecolor", "HOME=" + home, "LANG=" + Pty::childLocale(), "LOGNAME=someone",
                         "TERM=xterm-256color"};
    // USER and DISPLAY are expected only where the test's own environment has them.
    if (qEnvironmentVariableIsSet("USER"))
        expected << "USER=" + qEnvironmentVariable("USER");
    if (qEnvironmentVariableIsSet("DISPLAY"))
        expected << "DISPLAY=" + qEnvironmentVariable("DISPLAY");
    expected.sort();
    EXPECT_EQ(lines, expected);

    // A given environment is used as it is, except that TERM and COLORTERM are the emulator's.
    TerminalSurface u(10, 100);
    Finished g;
    track(u, g);
    ASSERT_TRUE(u.start("/usr/bin/env", {}, QStringList{"TERM=dumb", "FOO=bar"}, QString()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return g.count == 1; }, testing_support::kPatienceMs));
    QStringList given = u.screenText().split('\n', Qt::SkipEmptyParts);
    given.sort();
    // TERM=dumb was replaced, FOO passes as given, and nothing else is added.
    EXPECT_EQ(given, QStringList({"COLORTERM=truecolor", "FOO=bar", "TERM=xterm-256color"}));
}

TEST(ChildProcess, ExitCodeAndSignalAreReported)
{
    struct Case {
        QString script;
        int exitCode;
        int signal;
    };
    // A normal exit reports its code and signal 0; a child killed by a signal reports exit code 0
    // and the signal's number ($$ is the shell itself).
    for (const Case &c : {Case{"exit 3", 3, 0}, Case{"exit 0", 0, 0}, Case{"kill -KILL $$", 0, SIGKILL},
                          Case{"kill -SEGV $$", 0, SIGSEGV}}) {
        TerminalSurface t;
        Finished f;
        track(t, f);
        ASSERT_TRUE(t.start("/bin/sh", {"-c", c.script}, kEnv, QString()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return f.count == 1; }, testing_support::kPatienceMs)) << c.script.toStdString();
        EXPECT_EQ(f.exitCode, c.exitCode) << c.script.toStdString();
        EXPECT_EQ(f.signal, c.signal) << c.script.toStdString();
        EXPECT_FALSE(t.isRunning());
        // Another 50 ms for a second finished that must not come.
        EXPECT_FALSE(QTest::qWaitFor([&] { return f.count > 1; }, 50)) << "finished comes once";
    }
}

TEST(ChildProcess, LivesAlongsideQProcess)
{
    // Both watch their own children: neither reaps the other's.
    TerminalSurface t;
    Finished f;
    track(t, f);
    // This child outlives the QProcess one and exits 4 against its 5, so a status collected by the
    // wrong watcher would show.
    ASSERT_TRUE(t.start("/bin/sh", {"-c", "sleep 0.5; exit 4"}, kEnv, QString()));
    QProcess process;
    process.start("/bin/sh", {"-c", "sleep 0.2; exit 5"});
    ASSERT_TRUE(process.waitForFinished(testing_support::kPatienceMs));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.count == 1; }, testing_support::kPatienceMs));
    EXPECT_EQ(f.exitCode, 4);
    EXPECT_EQ(f.signal, 0);
}

TEST(ChildProcess, AProgramThatCannotRunEndsWith127)
{
    // A program that does not exist, and one that does, started in a folder that does not.
    for (const auto &[program, folder] :
         {std::pair<QString, QString>{"/nonexistent/program", QString()}, {"/bin/true", "/nonexistent/folder"}}) {
        TerminalSurface t;
        Finished f;
        track(t, f);
        // start() still succeeds: the failure comes back as the child's exit code, through
        // finished.
        ASSERT_TRUE(t.start(program, {}, kEnv, folder));
        ASSERT_TRUE(QTest::qWaitFor([&] { return f.count == 1; }, testing_support::kPatienceMs));
        EXPECT_EQ(f.exitCode, 127);
        // No error message is written to the terminal either.
        EXPECT_EQ(t.screenText().trimmed(), "") << "nothing is shown";
    }
}

TEST(ChildProcess, TerminateEndsTheChildWithSigterm)
{
    TerminalSurface t;
    Finished f;
    track(t, f);
    ASSERT_TRUE(t.start("/bin/sleep", {"100"}, kEnv, QString()));
    EXPECT_TRUE(t.isRunning());
    // Kept before terminate() for the check at the end.
    const qint64 pid = t.pid();
    t.terminate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.count == 1; }, testing_support::kPatienceMs));
    // sleep does not handle SIGTERM, so it ends by that signal.
    EXPECT_EQ(f.signal, SIGTERM);
    EXPECT_FALSE(t.isRunning());
    EXPECT_NE(::kill(pid_t(pid), 0), 0) << "the child was reaped";
}

TEST(ChildProcess, TerminateHangsUpAChildThatIgnoresSigterm)
{
    // Interactive shells ignore SIGTERM; closing the terminal ends them.
    TerminalSurface t;
    Finished f;
    track(t, f);
    // echo ready comes after the trap, so waiting for it makes sure SIGTERM is already ignored
    // when terminate() sends it.
    ASSERT_TRUE(t.start("/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}, kEnv, QString()));
    ASSERT_TRUE(waitForText(t, "ready"));
    t.terminate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.count == 1; }, testing_support::kPatienceMs));
    // The hang-up from the closing terminal ended it, not SIGTERM.
    EXPECT_EQ(f.signal, SIGHUP);
}

TEST(ChildProcess, DestroyingTheSurfaceEndsAndReapsTheChild)
{
    // Outside the block, so the child can be looked for after the surface is gone.
    qint64 pid = -1;
    {
        TerminalSurface t;
        ASSERT_TRUE(t.start("/bin/sleep", {"100"}, kEnv, QString()));
        pid = t.pid();
    }
    // kill with signal 0 fails only once the pid no longer exists, that is once the child has also
    // been reaped.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ::kill(pid_t(pid), 0) != 0; }, testing_support::kPatienceMs)) << "gone and reaped";
}

TEST(ChildProcess, EchoOffIsSeen)
{
    TerminalSurface t;
    // Each read waits for the test's newline before the echo state changes, so each state can be
    // checked in turn; sleep keeps the child running for the last check.
    ASSERT_TRUE(t.start("/bin/sh", {"-c", "echo on; read x; stty -echo; echo off; read y; stty echo; echo back; sleep 5"},
                        kEnv, QString()));
    ASSERT_TRUE(waitForText(t, "on"));
    EXPECT_TRUE(t.echoEnabled());
    t.sendText("\n");
    ASSERT_TRUE(waitForText(t, "off"));
    EXPECT_FALSE(t.echoEnabled());
    t.sendText("secret\n");
    ASSERT_TRUE(waitForText(t, "back"));
    EXPECT_TRUE(t.echoEnabled());
    // "secret" was typed while echo was off, so only the script's own lines are on screen.
    EXPECT_FALSE(t.screenText().contains("secret"));
    t.terminate();
}

TEST(ChildProcess, AllOutputIsDeliveredBeforeFinished)
{
    QTemporaryDir dir;
    QFile file(dir.filePath("data.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray data;
    for (int i = 0; i < 60000; ++i)
        data += "line " + QByteArray::number(i) + " \x1b[32mgreen\x1b[0m\n";
    file.write(data);
    file.close();

    TerminalSurface t(20, 80);
    // A small scrollback: only the count of delivered bytes matters here, not the lines kept.
    t.setScrollbackLimit(100);
    qsizetype delivered = 0;
    qsizetype atFinish = -1;
    t.outputHook = [&](const QByteArray &block) { delivered += block.size(); };
    // Records how many bytes had been delivered at the moment finished came.
    QObject::connect(&t, &TerminalSurface::finished, &t, [&] { atFinish = delivered; });
    ASSERT_TRUE(t.start("/bin/cat", {file.fileName()}, kEnv, QString()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return atFinish >= 0; }, 20000));
    // The terminal turns each "\n" into "\r\n".
    EXPECT_EQ(atFinish, data.size() + 60000);
    // With 20 rows the last line sits on row 18: its "\r\n" left the cursor on the empty row 19.
    EXPECT_EQ(t.rowText(18), "line 59999 green");
    // The scrollback holds exactly its limit of the 60000 lines.
    EXPECT_EQ(t.scrollbackLines().size(), 100);
}

// Flow control: a paused terminal reads nothing, the child blocks on its writes, and once reading
// resumes every byte arrives, in order.
TEST(ChildProcess, PausedReadingHoldsTheChildBackAndLosesNothing)
{
    QTemporaryDir dir;
    QFile file(dir.filePath("data.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray data;
    // Far more than the terminal buffers: the first block taken, the read-ahead (a quarter of a
    // megabyte and one read) and the kernel's own buffer: about 1.2 MB.
    for (int i = 0; i < 100000; ++i)
        data += "line " + QByteArray::number(i) + "\n";
    file.write(data);
    file.close();
    // What the hook must receive: the file with the terminal's "\r\n" line ends.
    QByteArray expected = data;
    expected.replace("\n", "\r\n");

    TerminalSurface t(20, 80);
    Finished f;
    track(t, f);
    QByteArray received;
    qsizetype atPause = -1;
    t.outputHook = [&](const QByteArray &block) {
        received += block;
        if (atPause < 0) {
            // Asked for while a block is handed on: no further block comes, not even from the
            // reads the same wake-up would have made.
            t.setReadingPaused(true);
            atPause = received.size();
        }
    };
    ASSERT_TRUE(t.start("/bin/cat", {file.fileName()}, kEnv, QString()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return atPause >= 0; }, testing_support::kPatienceMs));
    EXPECT_TRUE(t.isReadingPaused());
    // Expects the wait to run out: 400 ms without one more byte.
    EXPECT_FALSE(QTest::qWaitFor([&] { return received.size() != atPause; }, 400));
    EXPECT_EQ(received.size(), atPause) << "nothing is read while paused";
    EXPECT_TRUE(t.isRunning()) << "the child waits on its writes";
    // And finished has not come.
    EXPECT_EQ(f.count, 0);

    t.setReadingPaused(false);
    // Up to 20 seconds for the rest of the file once reading resumes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.count == 1; }, 20000));
    EXPECT_EQ(f.exitCode, 0);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "every byte, in order";
}

TEST(ChildProcess, AChildThatEndsWhilePausedFinishesOnlyOnceItsOutputIsRead)
{
    TerminalSurface t;
    Finished f;
    track(t, f);
    t.setReadingPaused(true);   // before the start: the child's very first output waits
    ASSERT_TRUE(t.start("/bin/sh", {"-c", "echo last words; exit 3"}, kEnv, QString()));
    const qint64 pid = t.pid();
    // The child has exited while its output still waits unread in the terminal.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hasEnded(pid); }, testing_support::kPatienceMs));
    EXPECT_FALSE(QTest::qWaitFor([&] { return f.count != 0; }, 200))
        << "finished comes after the output, which has not been read";
    // Nor has the output been drawn yet.
    EXPECT_FALSE(t.screenText().contains("last words"));

    t.setReadingPaused(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.count == 1; }, testing_support::kPatienceMs));
    EXPECT_EQ(f.exitCode, 3);
    // Both the output and the exit code arrive once reading resumes.
    EXPECT_EQ(t.rowText(0), "last words");
}

TEST(ChildProcess, TerminateEndsAChildHeldBackByAPause)
{
    TerminalSurface t;
    Finished f;
    track(t, f);
    QByteArray received;
    t.outputHook = [&](const QByteArray &block) { received += block; };
    // yes writes without end, so it always has output waiting.
    ASSERT_TRUE(t.start("/usr/bin/yes", {}, kEnv, QString()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !received.isEmpty(); }, testing_support::kPatienceMs));
    // Paused, yes soon blocks on its writes; terminate() must still end it and finished must still
    // come.
    t.setReadingPaused(true);
    t.terminate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.count == 1; }, testing_support::kPatienceMs));
    EXPECT_FALSE(t.isRunning());
}

TEST(ChildProcess, InputIsWrittenInOrderEvenWhenTheChildIsSlow)
{
    TerminalSurface t(5, 80);
    Finished f;
    track(t, f);
    // 200 KiB is more than the terminal buffers; the rest waits in our queue.
    ASSERT_TRUE(t.start("/bin/sh", {"-c", "stty -echo; echo ready; sleep 1; wc -c | tr -d ' '"}, kEnv, QString()));
    ASSERT_TRUE(waitForText(t, "ready"));
    QByteArray big;
    // 2048 lines of 99 letters and a newline: 204800 bytes.
    for (int i = 0; i < 2048; ++i)
        big += QByteArray(99, char('a' + i % 26)) + '\n';
    t.send(big);
    t.send("\x04"); // end of input for the counting program
    // Up to 15 seconds for the slow reader to take all of it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.count == 1; }, 15000));
    // Row 0 holds "ready", so the count is on row 1; the newlines arrive as sent, so wc counts all
    // 204800 bytes.
    EXPECT_EQ(t.rowText(1), QString::number(big.size()));
}

} // namespace
