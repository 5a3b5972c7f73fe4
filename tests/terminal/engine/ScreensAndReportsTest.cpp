// Resizes while either screen is shown, the screen modes (reverse screen, the alternate screens'
// variants) and the answers to programs' questions about colours and sizes.

#include "terminal/TerminalSurface.h"
#include "support/Patience.h"
#include "terminal/views/TerminalView.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

QByteArray operator""_b(const char *s, size_t n)
{
    return QByteArray(s, qsizetype(n));
}

// Six lines of a shell's output and its prompt, the cursor after the prompt on row 6 of 8.
const QByteArray kShell = "l1\r\nl2\r\nl3\r\nl4\r\nl5\r\nl6\r\n$ prompt"_b;

struct ResizeCase {
    const char *name;
    QByteArray before; // fed at 8 x 20
    std::vector<int> rows; // resized to these, in turn
    QByteArray after;
    QString screen;
    QStringList scrollback;
    QPoint cursor;
};

// Whatever screen is shown, shrinking keeps the rows around the primary screen's cursor (its live
// one, or the one the program left it with when it took the alternate screen) and puts the rows
// above into the scrollback: nothing the shell printed is lost.
TEST(ScreensAndReports, ShrinkingKeepsTheShellsLinesOnEitherScreen)
{
    const QStringList top3{"l1", "l2", "l3"};
    const ResizeCase cases[] = {
        {"1049, shrunk, left", kShell + "\x1b[?1049h\x1b[Hfull screen\x1b[8;1Hstatus", {4}, "\x1b[?1049l",
         "l4\nl5\nl6\n$ prompt", top3, {8, 3}},
        {"1049, shrunk in steps", kShell + "\x1b[?1049h\x1b[5;3Hx", {6, 5, 4}, "\x1b[?1049l",
         "l4\nl5\nl6\n$ prompt", top3, {8, 3}},
        {"1049, shrunk and grown back", kShell + "\x1b[?1049hx", {4, 8}, "\x1b[?1049l",
         "l4\nl5\nl6\n$ prompt\n\n\n\n", top3, {8, 3}},
        {"1049, grown then shrunk", kShell + "\x1b[?1049hx", {10, 4}, "\x1b[?1049l", "l4\nl5\nl6\n$ prompt",
         top3, {8, 3}},
        {"47: the cursor is shared", kShell + "\x1b[?47h\x1b[2;2Hab", {4}, "\x1b[?47l", "l4\nl5\nl6\n$ prompt",
         top3, {3, 1}},
        {"1047", kShell + "\x1b[?1047h\x1b[8;1Hz", {4}, "\x1b[?1047l", "l4\nl5\nl6\n$ prompt", top3, {1, 3}},
        {"blank rows below the prompt go first", "l1\r\n$ p\x1b[?1049hx", {4, 3}, "\x1b[?1049l", "l1\n$ p\n",
         {}, {3, 1}},
        {"the primary screen shown", kShell, {4}, "", "l4\nl5\nl6\n$ prompt", top3, {8, 3}},
        {"a cursor saved on the primary screen follows its line", "l1\r\nl2\r\nl3\r\nl4\r\nl5\x1b" "7\r\nl6\r\n$ p",
         {4}, "\x1b" "8", "l4\nl5\nl6\n$ p", top3, {2, 1}},
        {"a cursor saved, then the alternate screen", "l1\r\nl2\r\nl3\r\nl4\r\nl5\x1b" "7\r\nl6\r\n$ p\x1b[?47h",
         {4}, "\x1b[?47l\x1b" "8", "l4\nl5\nl6\n$ p", top3, {2, 1}},
    };
    for (const ResizeCase &c : cases) {
        TerminalSurface t(8, 20);
        t.feed(c.before);
        for (int rows : c.rows)
            t.resize(rows, 20);
        t.feed(c.after);
        EXPECT_FALSE(t.altScreen()) << c.name;
        EXPECT_EQ(t.screenText().toStdString(), c.screen.toStdString()) << c.name;
        EXPECT_EQ(t.scrollbackLines().join('|').toStdString(), c.scrollback.join('|').toStdString()) << c.name;
        EXPECT_EQ(t.cursor(), c.cursor) << c.name;
    }
}

TEST(ScreensAndReports, TheAlternateScreenShrinksAroundItsCursor)
{
    // The program's own screen keeps the rows around its cursor too (the ones above are dropped:
    // the alternate screen has no scrollback), so what it draws next lands beside what it drew.
    TerminalSurface t(8, 20);
    t.feed(kShell + "\x1b[?1049h\x1b[H"_b);
    for (int i = 1; i <= 8; ++i)
        t.feed("\x1b[" + QByteArray::number(i) + ";1Ha" + QByteArray::number(i));
    t.resize(3, 20);
    EXPECT_EQ(t.screenText().toStdString(), "a6\na7\na8");
    EXPECT_EQ(t.cursor(), QPoint(2, 2));
    EXPECT_EQ(t.scrollbackLines().join('|').toStdString(), "l1|l2|l3|l4")
        << "the shell's lines, nothing of the program's screen";
    t.feed("\x1b[?1049l"_b);
    EXPECT_EQ(t.screenText().toStdString(), "l5\nl6\n$ prompt");
    EXPECT_EQ(t.scrollbackLines().join('|').toStdString(), "l1|l2|l3|l4");
}

// 47 and 1047 switch to the alternate screen as it was left; 1047 blanks it on leaving, 1049
// blanks it on taking it, as xterm does.
TEST(ScreensAndReports, TheAlternateScreensVariantsKeepOrClearItsContent)
{
    struct Case {
        const char *name;
        QByteArray input;
        QString screen;
    };
    const Case cases[] = {
        {"47 again", "main\x1b[?47h\x1b[Hkept\x1b[?47l\x1b[?47h", "kept\n\n"},
        {"47 after 1049", "main\x1b[?1049h\x1b[Hkept\x1b[?1049l\x1b[?47h", "kept\n\n"},
        {"1047 after 47", "main\x1b[?47h\x1b[Hkept\x1b[?47l\x1b[?1047h", "kept\n\n"},
        {"47 after 1047", "main\x1b[?1047h\x1b[Hgone\x1b[?1047l\x1b[?47h", "\n\n"},
        {"1049 after 47", "main\x1b[?47h\x1b[Hgone\x1b[?47l\x1b[?1049h", "\n\n"},
        {"47 after a reset", "main\x1b[?47h\x1b[Hgone\x1b" "c\x1b[?47h", "\n\n"},
        {"back on the primary screen", "main\x1b[?47h\x1b[Halt\x1b[?47l", "main\n\n"},
    };
    for (const Case &c : cases) {
        TerminalSurface t(3, 10);
        t.feed(c.input);
        EXPECT_EQ(t.screenText().toStdString(), c.screen.toStdString()) << c.name;
    }
}

TEST(ScreensAndReports, ReverseScreenIsTrackedReportedAndReset)
{
    TerminalSurface t(3, 10);
    QByteArray input;
    t.inputHook = [&](const QByteArray &b) { input += b; };
    t.feed("\x1b[?5$p"_b);
    EXPECT_EQ(input, "\x1b[?5;2$y"_b);
    EXPECT_FALSE(t.reverseScreen());
    t.screen().takeDamage();
    t.feed("\x1b[?5h\x1b[?5$p"_b);
    EXPECT_TRUE(t.reverseScreen());
    EXPECT_EQ(input, "\x1b[?5;2$y\x1b[?5;1$y"_b);
    EXPECT_EQ(t.screen().takeDamage().size(), 3u) << "every row looks different";
    t.feed("\x1b[?5l"_b);
    EXPECT_FALSE(t.reverseScreen());
    t.feed("\x1b[?5h\x1b" "c"_b);
    EXPECT_FALSE(t.reverseScreen()) << "a full reset";
}

// vim's visual bell and vttest flash the screen: the default colours swap, colours a program
// chose stay as they are.
TEST(ScreensAndReports, AReverseScreenIsDrawnWithTheDefaultColoursSwapped)
{
    TerminalView view;
    view.setBackgroundColor(QColor(250, 250, 240));
    view.setTextColor(QColor(20, 20, 60));
    const QSize cell = view.cellSize();
    view.resize(cell.width() * 10, cell.height() * 3 + cell.height() / 2); // a margin at the bottom
    view.show();
    TerminalSurface &t = *view.surface();
    t.feed("\x1b[?25l\x1b[2;1H\x1b[41m  \x1b[0m"_b);
    const auto pixel = [&](int col, int row) {
        return view.grab().toImage().pixelColor(col * cell.width() + cell.width() / 2,
                                                 row * cell.height() + cell.height() / 2);
    };
    const auto margin = [&] { return view.grab().toImage().pixelColor(1, view.height() - 1); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return pixel(0, 1) == terminalPaletteColor(1); },
                                testing_support::kPatienceMs));
    EXPECT_EQ(pixel(5, 0), QColor(250, 250, 240));
    t.feed("\x1b[?5h"_b);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pixel(5, 0) == QColor(20, 20, 60); }, testing_support::kPatienceMs));
    EXPECT_EQ(pixel(5, 2), QColor(20, 20, 60));
    EXPECT_EQ(margin(), QColor(20, 20, 60));
    EXPECT_EQ(pixel(0, 1), terminalPaletteColor(1)) << "a colour the program chose stays";
    t.feed("\x1b[?5l"_b);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pixel(5, 0) == QColor(250, 250, 240); }, testing_support::kPatienceMs));
    EXPECT_EQ(margin(), QColor(250, 250, 240));
}

// Programs ask what the terminal looks like (Codex picks its message band's colours from the
// background): each question gets xterm's answer, ended as it was asked, through the input hook.
TEST(ScreensAndReports, ColourAndSizeQuestionsAreAnswered)
{
    struct Case {
        const char *name;
        QByteArray question;
        QByteArray answer;
    };
    const QByteArray st = "\x1b\\"_b;
    const Case cases[] = {
        {"text colour, BEL", "\x1b]10;?\x07", "\x1b]10;rgb:1212/3434/5656\x07"},
        {"background, ST", "\x1b]11;?" + st, "\x1b]11;rgb:fafa/fafa/f0f0" + st},
        {"both at once", "\x1b]10;?;?\x07", "\x1b]10;rgb:1212/3434/5656\x07\x1b]11;rgb:fafa/fafa/f0f0\x07"},
        {"palette, several indices", "\x1b]4;1;?;255;?;16;?\x07",
         "\x1b]4;1;rgb:cdcd/0000/0000\x07\x1b]4;255;rgb:eeee/eeee/eeee\x07\x1b]4;16;rgb:0000/0000/0000\x07"},
        {"palette, indices out of range or not numbers", "\x1b]4;256;?;-1;?;x;?;1;?" + st,
         "\x1b]4;1;rgb:cdcd/0000/0000" + st},
        {"setting colours is not taken", "\x1b]4;1;#ff0000\x07\x1b]11;rgb:0/0/0\x07\x1b]10;?\x07",
         "\x1b]10;rgb:1212/3434/5656\x07"},
        {"a string ended by the next sequence", "\x1b]11;?\x1b[c", "\x1b]11;rgb:fafa/fafa/f0f0" + st + "\x1b[?1;2c"},
        {"reverse screen: the colours as drawn", "\x1b[?5h\x1b]11;?\x07\x1b[?5l\x1b]11;?\x07",
         "\x1b]11;rgb:1212/3434/5656\x07\x1b]11;rgb:fafa/fafa/f0f0\x07"},
        {"size in cells", "\x1b[18t", "\x1b[8;3;10t"},
        {"text area in pixels", "\x1b[14t", "\x1b[4;51;90t"},
        {"other window operations", "\x1b[22;0;0t\x1b[23;0;0t\x1b[16t\x1b[t", ""},
    };
    for (const Case &c : cases) {
        TerminalSurface t(3, 10);
        t.setReportedColors(QColor(0x12, 0x34, 0x56), QColor(250, 250, 240));
        t.setCellPixelSize(QSize(9, 17));
        QByteArray input;
        t.inputHook = [&](const QByteArray &b) { input += b; };
        // In pieces too: a question split across reads is answered once.
        for (qsizetype at = 0; at < c.question.size(); at += 3)
            t.feed(c.question.mid(at, 3));
        EXPECT_EQ(input.toStdString(), c.answer.toStdString()) << c.name;
    }
    TerminalSurface unknown(3, 10);
    QByteArray input;
    unknown.inputHook = [&](const QByteArray &b) { input += b; };
    unknown.feed("\x1b[14t\x1b]10;?\x07"_b);
    EXPECT_EQ(input.toStdString(), "\x1b]10;rgb:0000/0000/0000\x07") << "no size in pixels before one is known";
}

// The view tells its surface what it draws with, so that a program asking gets the drawer's own
// colours and sizes.
TEST(ScreensAndReports, TheViewsColoursAndCellSizeAreWhatProgramsAreTold)
{
    TerminalView view;
    const QSize cell = view.cellSize();
    view.resize(cell.width() * 30, cell.height() * 7);
    view.setBackgroundColor(QColor(0x20, 0x21, 0x22));
    view.setTextColor(QColor(0xee, 0xdd, 0xcc));
    view.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.surface()->rows() == 7; }, testing_support::kPatienceMs));
    QByteArray input;
    view.surface()->inputHook = [&](const QByteArray &b) { input += b; };
    view.surface()->feed("\x1b]11;?\x07\x1b]10;?\x1b\\\x1b[14t\x1b[18t"_b);
    EXPECT_EQ(input.toStdString(), ("\x1b]11;rgb:2020/2121/2222\x07\x1b]10;rgb:eeee/dddd/cccc\x1b\\\x1b[4;" +
                                    QByteArray::number(cell.height() * 7) + ';' + QByteArray::number(cell.width() * 30) +
                                    "t\x1b[8;7;30t")
                                       .toStdString());
}

// A real program asks and reads the answer from its terminal.
TEST(ScreensAndReports, AProgramReadsTheBackgroundColourItAskedFor)
{
    TerminalSurface t(5, 60);
    t.setReportedColors(Qt::black, QColor(255, 255, 255));
    const QString script = QStringLiteral(
        "stty -echo; printf '\\033]11;?\\033\\\\'; IFS= read -r -d '\\' bg; printf '\\033[18t'; IFS= read -r -d t size;"
        "bg=${bg%?}; printf 'bg=%s size=%s.' \"${bg#??}\" \"${size#??}\"; sleep 5");
    ASSERT_TRUE(t.start("/bin/bash", {"--noprofile", "--norc", "-c", script},
                        QStringList{QStringLiteral("PATH=/usr/bin:/bin")}, QString()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return t.screenText().contains('.'); }, testing_support::kPatienceMs))
        << t.screenText().toStdString();
    EXPECT_EQ(t.rowText(0).toStdString(), "bg=11;rgb:ffff/ffff/ffff size=8;5;60.");
    t.terminate();
}

// The recordings' pane: a program run with the engine as its terminal is answered as the drawer
// answers (white background, the 24 x 80 size), gets the keys it is sent, and every byte it
// prints lands in the recording unchanged.
TEST(ScreensAndReports, TheRecordingPaneAnswersAsTheDrawerAndKeepsEveryByte)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("pane.typescript"));
    const QString script = QStringLiteral(
        "stty -echo; printf '\\033]11;?\\033\\\\'; IFS= read -r -d '\\' bg; printf '\\033[18t'; IFS= read -r -d t size;"
        "bg=${bg%?}; printf 'bg=%s size=%s.\\n' \"${bg#??}\" \"${size#??}\"; IFS= read -r line; printf 'got %s\\n' \"$line\"");
    QProcess pane;
    QByteArray said;
    QObject::connect(&pane, &QProcess::readyReadStandardOutput, [&] { said += pane.readAllStandardOutput(); });
    pane.start(QStringLiteral(ENGINE_PANE_HELPER),
               {out, QStringLiteral("--"), QStringLiteral("/bin/bash"), QStringLiteral("--noprofile"),
                QStringLiteral("--norc"), QStringLiteral("-c"), script});
    ASSERT_TRUE(pane.waitForStarted());
    const auto screen = [&] {
        said.clear();
        pane.write("screen?\n");
        const bool answered = QTest::qWaitFor([&] { return said.contains("screen "); }, testing_support::kPatienceMs);
        return answered ? said.mid(said.indexOf("screen ")) : QByteArray();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen().contains("size="); }, testing_support::kPatienceMs));
    pane.write("text " + QByteArray("h\xc3\xa9llo").toHex() + "\nkey Enter\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return said.contains("ended 0 0"); }, testing_support::kPatienceMs))
        << said.toStdString();
    EXPECT_TRUE(screen().contains("got h\xc3\xa9llo")) << said.toStdString();
    pane.write("quit\n");
    ASSERT_TRUE(pane.waitForFinished(testing_support::kPatienceMs));
    EXPECT_EQ(pane.exitCode(), 0);

    QFile recording(out);
    ASSERT_TRUE(recording.open(QIODevice::ReadOnly));
    EXPECT_EQ(recording.readAll().toStdString(),
              "\x1b]11;?\x1b\\\x1b[18tbg=11;rgb:ffff/ffff/ffff size=8;24;80.\r\ngot h\xc3\xa9llo\r\n");
}

// What Codex printed as it started, replayed: both its questions are answered, in its own form.
TEST(ScreensAndReports, CodexsRecordedQuestionsAreAnswered)
{
    QFile recording(QStringLiteral(ENGINE_RECORDINGS_DIR "/codex.typescript"));
    ASSERT_TRUE(recording.open(QIODevice::ReadOnly));
    TerminalSurface t(24, 80);
    t.setReportedColors(Qt::black, Qt::white);
    QByteArray input;
    t.inputHook = [&](const QByteArray &b) { input += b; };
    t.feed(recording.readAll());
    EXPECT_TRUE(input.contains("\x1b]10;rgb:0000/0000/0000\x1b\\")) << input.toStdString();
    EXPECT_TRUE(input.contains("\x1b]11;rgb:ffff/ffff/ffff\x1b\\")) << input.toStdString();
}

// Codex asks for the terminal's colours as it starts and draws its message band from the answer:
// on the drawer's white, a light band, not the dark grey it falls back to. (The real program, in a
// network of its own with nothing but loopback, when it is installed for the tests.)
TEST(ScreensAndReports, CodexDrawsItsMessageBandFromTheDrawersColours)
{
    const QString bin = qEnvironmentVariableIsSet("ORVANTA_CLIENTS_BIN")
                            ? qEnvironmentVariable("ORVANTA_CLIENTS_BIN")
                            : QStringLiteral(ENGINE_RECORDINGS_DIR "/../../../clients/node_modules/.bin");
    const QString codex = QDir(bin).absoluteFilePath(QStringLiteral("codex"));
    if (!QFileInfo(codex).isExecutable())
        GTEST_SKIP() << "no codex in " << bin.toStdString();
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/orvanta-codex-XXXXXX"));
    QDir(home.path()).mkpath(QStringLiteral(".codex"));
    QDir(home.path()).mkpath(QStringLiteral("project"));
    const QString project = home.filePath(QStringLiteral("project"));
    {
        QFile config(home.filePath(QStringLiteral(".codex/config.toml")));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("model = \"gpt-5.5\"\nmodel_provider = \"loopback\"\n"
                                    "check_for_update_on_startup = false\n[analytics]\nenabled = false\n\n"
                                    "[projects.\"%1\"]\ntrust_level = \"trusted\"\n\n"
                                    "[model_providers.loopback]\nname = \"loopback\"\n"
                                    "base_url = \"http://127.0.0.1:9/v1\"\nenv_key = \"LOOPBACK_KEY\"\n"
                                    "wire_api = \"responses\"\n")
                         .arg(project)
                         .toUtf8());
    }
    const QStringList env{"HOME=" + home.path(), "CODEX_HOME=" + home.filePath(QStringLiteral(".codex")),
                          "PATH=" + bin + ":/usr/bin:/bin", QStringLiteral("LANG=C.UTF-8"),
                          QStringLiteral("TERM=xterm-256color"), QStringLiteral("COLORTERM=truecolor"),
                          QStringLiteral("LOOPBACK_KEY=sk-loopback")};
    // The band's colour on the row Codex asks for input on, run with the given default colours.
    const auto band = [&](const QColor &text, const QColor &paper) -> std::optional<QColor> {
        TerminalSurface t(24, 80);
        t.setReportedColors(text, paper);
        // A network namespace of its own: the program reaches nothing beyond this machine.
        if (!t.start(QStringLiteral("/usr/bin/unshare"), {"-rn", "--", codex}, env, project))
            return std::nullopt;
        const auto inputRow = [&] {
            for (int row = 0; row < t.rows(); ++row) {
                if (t.rowText(row).contains(QStringLiteral("Ask Codex")))
                    return row;
            }
            return -1;
        };
        const int row =
            QTest::qWaitFor([&] { return inputRow() >= 0 || !t.isRunning(); }, testing_support::kPatienceMs)
                ? inputRow()
                : -1;
        const TerminalCell cell = t.cellAt(row, 0);
        t.terminate();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !t.isRunning(); }, testing_support::kPatienceMs)) << "Codex ends";
        if (row < 0) {
            ADD_FAILURE() << "Codex did not ask for input:\n" << t.screenText().toStdString();
            return std::nullopt;
        }
        if (cell.background.isDefault()) {
            ADD_FAILURE() << "no band: Codex did not take the colours as known";
            return std::nullopt;
        }
        return terminalColor(cell.background, paper);
    };
    if (QProcess::execute(QStringLiteral("/usr/bin/unshare"), {"-rn", "--", "/bin/true"}) != 0)
        GTEST_SKIP() << "no network namespace of its own can be made here";
    const std::optional<QColor> onWhite = band(Qt::black, Qt::white);
    ASSERT_TRUE(onWhite);
    EXPECT_GT(onWhite->lightness(), 200) << onWhite->name().toStdString() << " on white";
    const std::optional<QColor> onDark = band(QColor(0xee, 0xee, 0xee), QColor(0x10, 0x10, 0x10));
    ASSERT_TRUE(onDark);
    EXPECT_LT(onDark->lightness(), 100) << onDark->name().toStdString() << " on dark grey";
}

// A user's view of it: a shell printed 40 lines, vim took the screen, the drawer was made
// shorter, vim quit. Every line is still there, in order, on the screen or in the scrollback.
TEST(ScreensAndReports, LinesPrintedBeforeVimSurviveShrinkingWhileItRuns)
{
    if (!QFileInfo(QStringLiteral("/usr/bin/vim")).isExecutable())
        GTEST_SKIP() << "no vim";
    const QStringList env{QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("LANG=C.UTF-8"),
                          QStringLiteral("TERM=xterm-256color"), "HOME=" + QDir::tempPath()};
    TerminalSurface t(24, 80);
    const QString script = QStringLiteral("seq 1 40; printf '$ prompt'; vim -u NONE -i NONE -N; printf ' back'; read x");
    ASSERT_TRUE(t.start("/bin/bash", {"--noprofile", "--norc", "-c", script}, env, QString()));
    const int patience = testing_support::kPatienceMs;
    ASSERT_TRUE(QTest::qWaitFor([&] { return t.altScreen() && t.rowText(1).startsWith('~'); }, patience))
        << t.screenText().toStdString();
    t.resize(12, 80);
    // vim draws itself anew at the new size: its last rows are its own again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return t.rowText(10).startsWith('~'); }, patience)) << t.screenText().toStdString();
    t.sendText(QStringLiteral(":q\r"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !t.altScreen() && t.screenText().contains("back"); }, patience))
        << t.screenText().toStdString();
    QStringList all = t.scrollbackLines();
    all += t.screenText().split('\n');
    const qsizetype first = all.indexOf(QStringLiteral("1"));
    ASSERT_GE(first, 0) << all.join('|').toStdString();
    for (int i = 1; i <= 40; ++i)
        ASSERT_EQ(all.value(first + i - 1).toStdString(), std::to_string(i)) << all.join('|').toStdString();
    EXPECT_EQ(all.value(first + 40).toStdString(), "$ prompt back");
    EXPECT_EQ(t.rowText(t.cursor().y()).toStdString(), "$ prompt back") << "the cursor is back on the prompt";
    t.terminate();
}

} // namespace
