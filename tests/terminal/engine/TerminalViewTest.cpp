// The view offscreen: keys, selection, clipboard, the mouse and focus reports, painting.

#include "terminal/TerminalSurface.h"
#include "support/Patience.h"
#include "terminal/views/TerminalView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QRawFont>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

QByteArray operator""_b(const char *s, size_t n)
{
    return QByteArray(s, qsizetype(n));
}

struct KeyCase {
    const char *name;
    int key;
    Qt::KeyboardModifiers modifiers;
    QByteArray expected;
    QByteArray setup = {};
};

void PrintTo(const KeyCase &c, std::ostream *os)
{
    *os << c.name;
}

class ViewFixture {
public:
    ViewFixture()
    {
        view.resize(view.cellSize().width() * 40, view.cellSize().height() * 10);
        view.show();
        view.activateWindow();
        view.setFocus();
        view.surface()->inputHook = [this](const QByteArray &b) { input += b; };
    }
    TerminalView view;
    QByteArray input;
};

// Whether the view has taken in everything the surface drew (its repaint timer has run).
bool caughtUp(const TerminalView &view)
{
    return QTest::qWaitFor([&] { return !view.surface()->screen().hasDamage(); }, testing_support::kPatienceMs);
}

// Waits until the view has taken in all output, then paints what is still due now, so that
// paints counted afterwards are for what comes next.
void settle(TerminalView &view)
{
    ASSERT_TRUE(caughtUp(view));
    view.repaint();
}

class KeyMapping : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyMapping, KeySendsTheBytes)
{
    const KeyCase &c = GetParam();
    ViewFixture f;
    f.view.surface()->feed(c.setup);
    QTest::keyClick(&f.view, Qt::Key(c.key), c.modifiers);
    EXPECT_EQ(f.input, c.expected) << "got " << f.input.toHex(' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    View, KeyMapping,
    testing::Values(
        KeyCase{"letter", Qt::Key_A, Qt::NoModifier, "a"},
        KeyCase{"up", Qt::Key_Up, Qt::NoModifier, "\x1b[A"}, KeyCase{"down", Qt::Key_Down, Qt::NoModifier, "\x1b[B"},
        KeyCase{"right", Qt::Key_Right, Qt::NoModifier, "\x1b[C"},
        KeyCase{"left", Qt::Key_Left, Qt::NoModifier, "\x1b[D"},
        KeyCase{"upApplicationMode", Qt::Key_Up, Qt::NoModifier, "\x1bOA", "\x1b[?1h"},
        KeyCase{"leftApplicationMode", Qt::Key_Left, Qt::NoModifier, "\x1bOD", "\x1b[?1h"},
        KeyCase{"ctrlRight", Qt::Key_Right, Qt::ControlModifier, "\x1b[1;5C"},
        KeyCase{"home", Qt::Key_Home, Qt::NoModifier, "\x1b[H"}, KeyCase{"end", Qt::Key_End, Qt::NoModifier, "\x1b[F"},
        KeyCase{"pageUp", Qt::Key_PageUp, Qt::NoModifier, "\x1b[5~"},
        KeyCase{"pageDown", Qt::Key_PageDown, Qt::NoModifier, "\x1b[6~"},
        KeyCase{"insert", Qt::Key_Insert, Qt::NoModifier, "\x1b[2~"},
        KeyCase{"delete", Qt::Key_Delete, Qt::NoModifier, "\x1b[3~"},
        KeyCase{"f1", Qt::Key_F1, Qt::NoModifier, "\x1bOP"}, KeyCase{"f4", Qt::Key_F4, Qt::NoModifier, "\x1bOS"},
        KeyCase{"f5", Qt::Key_F5, Qt::NoModifier, "\x1b[15~"}, KeyCase{"f12", Qt::Key_F12, Qt::NoModifier, "\x1b[24~"},
        KeyCase{"tab", Qt::Key_Tab, Qt::NoModifier, "\t"}, KeyCase{"backtab", Qt::Key_Backtab, Qt::ShiftModifier, "\x1b[Z"},
        KeyCase{"backspace", Qt::Key_Backspace, Qt::NoModifier, "\x7f"},
        KeyCase{"enter", Qt::Key_Return, Qt::NoModifier, "\r"},
        KeyCase{"keypadEnter", Qt::Key_Enter, Qt::KeypadModifier, "\r"},
        KeyCase{"escape", Qt::Key_Escape, Qt::NoModifier, "\x1b"},
        KeyCase{"ctrlC", Qt::Key_C, Qt::ControlModifier, "\x03"},
        KeyCase{"ctrlA", Qt::Key_A, Qt::ControlModifier, "\x01"},
        KeyCase{"ctrlD", Qt::Key_D, Qt::ControlModifier, "\x04"},
        KeyCase{"ctrlBracket", Qt::Key_BracketLeft, Qt::ControlModifier, "\x1b"},
        KeyCase{"ctrlSpace", Qt::Key_Space, Qt::ControlModifier, QByteArray(1, '\0')},
        KeyCase{"altX", Qt::Key_X, Qt::AltModifier, "\x1bx"},
        KeyCase{"altCtrlA", Qt::Key_A, Qt::AltModifier | Qt::ControlModifier, "\x1b\x01"},
        KeyCase{"shiftAlone", Qt::Key_Shift, Qt::ShiftModifier, ""}));

TEST(View, TypedTextFromTheKeyboardIsUtf8)
{
    ViewFixture f;
    QTest::keyClicks(&f.view, "Ls -l");
    QKeyEvent e(QEvent::KeyPress, 0, Qt::NoModifier, QString::fromUtf8("\xc3\xa9"));
    QApplication::sendEvent(&f.view, &e);
    EXPECT_EQ(f.input, "Ls -l\xc3\xa9"_b);
}

TEST(View, ControlKeysGoToTheProgramOtherShortcutsToTheWindow)
{
    ViewFixture f;
    int toggles = 0, interrupts = 0;
    auto *toggle = new QAction(&f.view);
    toggle->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_QuoteLeft));
    toggle->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(toggle, &QAction::triggered, [&] { ++toggles; });
    f.view.addAction(toggle);
    auto *stealer = new QAction(&f.view);
    stealer->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
    stealer->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(stealer, &QAction::triggered, [&] { ++interrupts; });
    f.view.addAction(stealer);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.view, testing_support::kPatienceMs));

    QTest::keyClick(&f.view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(f.input, "\x03"_b);
    EXPECT_EQ(interrupts, 0);
    QTest::keyClick(&f.view, Qt::Key_QuoteLeft, Qt::ControlModifier);
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(f.input, "\x03"_b);
}

TEST(View, TheWidgetSizeDecidesRowsAndColumns)
{
    ViewFixture f;
    EXPECT_EQ(f.view.surface()->rows(), 10);
    EXPECT_EQ(f.view.surface()->cols(), 40);
    f.view.resize(f.view.cellSize().width() * 33 + 3, f.view.cellSize().height() * 7 + 2);
    EXPECT_EQ(f.view.surface()->rows(), 7);
    EXPECT_EQ(f.view.surface()->cols(), 33);
}

TEST(View, SelectionAndCopyPutTheTextOnTheClipboard)
{
    ViewFixture f;
    f.view.surface()->feed("first line here\r\nsecond line\r\n"_b);
    const QSize cell = f.view.cellSize();
    const auto at = [&](int row, int col) { return QPoint(col * cell.width() + 1, row * cell.height() + cell.height() / 2); };
    QTest::mousePress(&f.view, Qt::LeftButton, Qt::NoModifier, at(0, 6));
    QTest::mouseMove(&f.view, at(1, 6));
    QTest::mouseRelease(&f.view, Qt::LeftButton, Qt::NoModifier, at(1, 6));
    ASSERT_TRUE(f.view.hasSelection());
    EXPECT_EQ(f.view.selectedText(), "line here\nsecond");
    const QImage shot = f.view.grab().toImage();
    shot.save(QDir::current().filePath("terminal_view_selection.png"));
    // Selected cells are drawn inverted: ink paper.
    EXPECT_EQ(shot.pixelColor(7 * cell.width() + 1, 1), QColor(Qt::black));
    EXPECT_EQ(shot.pixelColor(5 * cell.width() + 1, 1), QColor(Qt::white));
    EXPECT_EQ(shot.pixelColor(20 * cell.width() + 1, 1), QColor(Qt::black)) << "to the end of the first line";
    EXPECT_EQ(shot.pixelColor(3 * cell.width() + 1, cell.height() + 1), QColor(Qt::black));
    EXPECT_EQ(shot.pixelColor(6 * cell.width() + 1, cell.height() + 1), QColor(Qt::white));
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(&f.view, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "line here\nsecond");
    EXPECT_TRUE(f.input.isEmpty()) << "the copy key is not sent to the program";

    QGuiApplication::clipboard()->clear();
    f.view.copyAction()->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "line here\nsecond");

    // A double click selects a word.
    QTest::mouseDClick(&f.view, Qt::LeftButton, Qt::NoModifier, at(1, 8));
    EXPECT_EQ(f.view.selectedText(), "line");

    // The selection stays on its text while output scrolls it up.
    f.view.surface()->feed("\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n"_b);
    ASSERT_TRUE(caughtUp(f.view));
    EXPECT_EQ(f.view.selectedText(), "line");
}

TEST(View, PasteSendsTheClipboardBracketedWhenAsked)
{
    ViewFixture f;
    QGuiApplication::clipboard()->setText("echo one\necho two");
    QTest::keyClick(&f.view, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(f.input, "echo one\recho two"_b);
    f.input.clear();
    f.view.surface()->feed("\x1b[?2004h"_b);
    f.view.pasteAction()->trigger();
    EXPECT_EQ(f.input, "\x1b[200~echo one\recho two\x1b[201~"_b);
}

TEST(View, ScrollbackByWheelAndShiftPageKeysAndTypingReturns)
{
    ViewFixture f;
    for (int i = 0; i < 100; ++i)
        f.view.surface()->feed("line " + QByteArray::number(i) + "\r\n");
    // Scrolled back only once the view has seen the output, so that the lines it moved up are
    // not counted against the scrolled-back position.
    ASSERT_TRUE(caughtUp(f.view));
    EXPECT_EQ(f.view.scrollOffset(), 0);
    QTest::keyClick(&f.view, Qt::Key_PageUp, Qt::ShiftModifier);
    EXPECT_EQ(f.view.scrollOffset(), 9);
    EXPECT_TRUE(f.input.isEmpty());
    QWheelEvent wheel(QPointF(10, 10), f.view.mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 240), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&f.view, &wheel);
    EXPECT_EQ(f.view.scrollOffset(), 15);
    // New output keeps the scrolled-back view on the same lines.
    f.view.surface()->feed("more\r\nmore\r\n"_b);
    ASSERT_TRUE(caughtUp(f.view));
    EXPECT_EQ(f.view.scrollOffset(), 17);
    QTest::keyClick(&f.view, Qt::Key_PageDown, Qt::ShiftModifier);
    EXPECT_EQ(f.view.scrollOffset(), 8);
    QTest::keyClick(&f.view, Qt::Key_X);
    EXPECT_EQ(f.view.scrollOffset(), 0) << "typing goes back to the live screen";
    f.view.setScrollOffset(100000);
    EXPECT_EQ(f.view.scrollOffset(), f.view.surface()->screen().scrollbackCount());
}

// The middle of a cell of the view.
QPointF cellPoint(const TerminalView &view, int row, int col)
{
    return QPointF((col + 0.5) * view.cellSize().width(), (row + 0.5) * view.cellSize().height());
}

void mouse(TerminalView &view, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held, int row, int col,
           Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    const QPointF at = cellPoint(view, row, col);
    QMouseEvent e(type, at, view.mapToGlobal(at), button, held, modifiers);
    QApplication::sendEvent(&view, &e);
}

void wheel(TerminalView &view, int steps, int row = 0, int col = 0, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    const QPointF at = cellPoint(view, row, col);
    QWheelEvent e(at, view.mapToGlobal(at), QPoint(), QPoint(0, 120 * steps), Qt::NoButton, modifiers,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &e);
}

TEST(View, AProgramThatAskedForTheMouseGetsClicksDragsAndTheWheel)
{
    ViewFixture f;
    f.view.surface()->feed("some text here\r\n\x1b[?1002h\x1b[?1006h"_b);
    mouse(f.view, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, 0, 2);
    EXPECT_EQ(f.input, "\x1b[<0;3;1M"_b);
    f.input.clear();
    {
        // Within the same cell nothing is reported.
        const QPointF inside = cellPoint(f.view, 0, 2) + QPointF(1, 1);
        QMouseEvent e(QEvent::MouseMove, inside, f.view.mapToGlobal(inside), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&f.view, &e);
        EXPECT_TRUE(f.input.isEmpty());
    }
    mouse(f.view, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, 1, 6);
    mouse(f.view, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, 1, 6);
    EXPECT_EQ(f.input, "\x1b[<32;7;2M\x1b[<0;7;2m"_b);
    EXPECT_FALSE(f.view.hasSelection()) << "the program's drag selects nothing";
    f.input.clear();
    mouse(f.view, QEvent::MouseMove, Qt::NoButton, Qt::NoButton, 3, 3);
    EXPECT_TRUE(f.input.isEmpty()) << "motion without a button is a drag in no mode but 1003";
    mouse(f.view, QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, 2, 0, Qt::ControlModifier);
    mouse(f.view, QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, 2, 0, Qt::ControlModifier);
    EXPECT_EQ(f.input, "\x1b[<18;1;3M\x1b[<18;1;3m"_b);
    f.input.clear();
    // A drag past the view reports the edge.
    mouse(f.view, QEvent::MouseButtonPress, Qt::MiddleButton, Qt::MiddleButton, 0, 0);
    {
        const QPointF outside(-30, f.view.height() + 40);
        QMouseEvent e(QEvent::MouseMove, outside, f.view.mapToGlobal(outside), Qt::NoButton, Qt::MiddleButton,
                      Qt::NoModifier);
        QApplication::sendEvent(&f.view, &e);
    }
    mouse(f.view, QEvent::MouseButtonRelease, Qt::MiddleButton, Qt::NoButton, 9, 0);
    EXPECT_EQ(f.input, "\x1b[<1;1;1M\x1b[<33;1;10M\x1b[<1;1;10m"_b) << "and the middle button pastes nothing";
    f.input.clear();
    // A double click is two presses. (The events a window gets for one, in their order.)
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                                    QEvent::MouseButtonRelease})
        mouse(f.view, type, Qt::LeftButton, type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, 4, 4);
    EXPECT_EQ(f.input, "\x1b[<0;5;5M\x1b[<0;5;5m\x1b[<0;5;5M\x1b[<0;5;5m"_b);
    f.input.clear();
    wheel(f.view, 2, 5, 1);
    wheel(f.view, -1, 5, 1, Qt::AltModifier);
    EXPECT_EQ(f.input, "\x1b[<64;2;6M\x1b[<64;2;6M\x1b[<73;2;6M"_b);
    f.input.clear();

    // With Shift held the mouse selects, as in any terminal.
    mouse(f.view, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, 0, 0, Qt::ShiftModifier);
    mouse(f.view, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, 0, 8, Qt::ShiftModifier);
    mouse(f.view, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, 0, 8, Qt::ShiftModifier);
    EXPECT_TRUE(f.input.isEmpty());
    EXPECT_EQ(f.view.selectedText(), "ome text") << "from the first cell's right half to the ninth's";

    // The default form, and the program's mode turned off again.
    f.view.surface()->feed("\x1b[?1006l\x1b[?1000h"_b);
    QTest::mouseClick(&f.view, Qt::LeftButton, Qt::NoModifier, cellPoint(f.view, 1, 1).toPoint());
    EXPECT_EQ(f.input, "\x1b[M \"\"\x1b[M#\"\""_b);
    f.input.clear();
    f.view.surface()->feed("\x1b[?1000l"_b);
    QTest::mouseClick(&f.view, Qt::LeftButton, Qt::NoModifier, cellPoint(f.view, 1, 1).toPoint());
    wheel(f.view, 1);
    EXPECT_TRUE(f.input.isEmpty());
}

// The right button is the program's: the view's own menu (copy, paste) needs Shift.
TEST(View, TheContextMenuOpensOnlyWhereTheMouseIsTheViews)
{
    ViewFixture f;
    const auto menuOpens = [&](Qt::KeyboardModifiers modifiers) {
        bool opened = false;
        QObject guard;
        // Closes the menu from inside its own event loop, should it open.
        QTimer::singleShot(0, &guard, [&] {
            if (QWidget *popup = QApplication::activePopupWidget()) {
                opened = true;
                popup->close();
            }
        });
        const QPointF at = cellPoint(f.view, 1, 1);
        QContextMenuEvent e(QContextMenuEvent::Mouse, at.toPoint(), f.view.mapToGlobal(at).toPoint(), modifiers);
        QApplication::sendEvent(&f.view, &e);
        QCoreApplication::processEvents();
        return opened;
    };
    EXPECT_TRUE(menuOpens(Qt::NoModifier));
    f.view.surface()->feed("\x1b[?1000h"_b);
    EXPECT_FALSE(menuOpens(Qt::NoModifier));
    EXPECT_TRUE(menuOpens(Qt::ShiftModifier));
}

// A real program that asks for the mouse: vim with mouse=a (in SGR form, which vim asks for).
TEST(View, InVimWithTheMouseClicksMoveTheCursorTheWheelScrollsADragSelects)
{
    const QString vim = QStringLiteral("/usr/bin/vim");
    ASSERT_TRUE(QFile::exists(vim)) << "vim is installed by scripts/setup";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile text(dir.filePath("text.txt"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    for (int i = 1; i <= 60; ++i)
        text.write("line " + QByteArray::number(i) + " of the text\n");
    text.close();

    ViewFixture f;
    TerminalSurface *t = f.view.surface();
    const QStringList env{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + dir.path()};
    ASSERT_TRUE(t->start(vim,
                         {"-u", "NONE", "-i", "NONE", "-N", "-n", "-c",
                          QStringLiteral("set mouse=a ttymouse=sgr scrolloff=0"), text.fileName()},
                         env, dir.path()));
    const auto waitFor = [&](auto condition) { return QTest::qWaitFor(condition, testing_support::kPatienceMs); };
    ASSERT_TRUE(waitFor([&] { return t->rowText(0) == "line 1 of the text" && t->reportsMouse(); }))
        << t->screenText().toStdString();

    QTest::mouseClick(&f.view, Qt::LeftButton, Qt::NoModifier, cellPoint(f.view, 4, 7).toPoint());
    ASSERT_TRUE(waitFor([&] { return t->cursor() == QPoint(7, 4); }))
        << "the cursor is at " << t->cursor().y() << "," << t->cursor().x();

    wheel(f.view, -1, 2, 2);
    ASSERT_TRUE(waitFor([&] { return t->rowText(0) == "line 4 of the text"; })) << t->screenText().toStdString();

    mouse(f.view, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, 1, 0);
    mouse(f.view, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, 2, 1);
    mouse(f.view, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, 2, 5);
    mouse(f.view, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, 2, 5);
    ASSERT_TRUE(waitFor([&] { return t->rowText(t->rows() - 1).contains("VISUAL") && t->cursor() == QPoint(5, 2); }))
        << t->screenText().toStdString();
    EXPECT_FALSE(f.view.hasSelection()) << "the drag was vim's";
    t->terminate();
}

// The default form through a pseudo-terminal: a script turns on mode 1000 and shows the bytes
// a click made it read.
TEST(View, AProgramReadsAClickInTheDefaultForm)
{
    ViewFixture f;
    TerminalSurface *t = f.view.surface();
    const QStringList env{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    ASSERT_TRUE(t->start("/bin/bash",
                         {"--noprofile", "--norc", "-c",
                          "stty raw -echo; printf '\\033[?1000hready\\r\\n'; head -c 12 | od -An -tx1; sleep 5"},
                         env, QString()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->reportsMouse() && t->rowText(0) == "ready"; },
                                testing_support::kPatienceMs));
    QTest::mouseClick(&f.view, Qt::RightButton, Qt::NoModifier, cellPoint(f.view, 4, 7).toPoint());
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->rowText(1).trimmed() == "1b 5b 4d 22 28 25 1b 5b 4d 23 28 25"; },
                                testing_support::kPatienceMs))
        << t->screenText().toStdString();
    t->terminate();
}

TEST(View, AnyMotionIsReportedToAProgramThatAskedForIt)
{
    ViewFixture f;
    f.view.surface()->feed("\x1b[?1003h"_b);
    mouse(f.view, QEvent::MouseMove, Qt::NoButton, Qt::NoButton, 2, 3);
    mouse(f.view, QEvent::MouseMove, Qt::NoButton, Qt::NoButton, 2, 3);
    mouse(f.view, QEvent::MouseMove, Qt::NoButton, Qt::NoButton, 2, 4, Qt::ControlModifier);
    EXPECT_EQ(f.input, "\x1b[MC$#\x1b[MS%#"_b);
}

TEST(View, TheWheelOnTheAlternateScreenOfAProgramWithoutTheMouseSendsCursorKeys)
{
    ViewFixture f;
    for (int i = 0; i < 30; ++i)
        f.view.surface()->feed("line\r\n"_b);
    ASSERT_TRUE(caughtUp(f.view));
    f.view.surface()->feed("\x1b[?1049h"_b);
    wheel(f.view, 1);
    EXPECT_EQ(f.input, "\x1b[A\x1b[A\x1b[A"_b);
    f.input.clear();
    f.view.surface()->feed("\x1b[?1h"_b); // application cursor keys
    wheel(f.view, -2);
    EXPECT_EQ(f.input, QByteArray("\x1bOB").repeated(6));
    EXPECT_EQ(f.view.scrollOffset(), 0);
    f.input.clear();
    f.view.surface()->feed("\x1b[?1000h"_b);
    wheel(f.view, 1);
    EXPECT_EQ(f.input, "\x1b[M`!!"_b) << "a program that asked for the mouse gets the wheel";
    f.input.clear();
    f.view.surface()->feed("\x1b[?1000l\x1b[?1049l"_b);
    wheel(f.view, 1);
    EXPECT_TRUE(f.input.isEmpty()) << "the main screen's wheel scrolls back";
    EXPECT_EQ(f.view.scrollOffset(), 3);
    // Scrolled back, the wheel stays the view's even for a program that asked for the mouse.
    f.view.surface()->feed("\x1b[?1000h"_b);
    wheel(f.view, 1);
    EXPECT_EQ(f.view.scrollOffset(), 6);
    EXPECT_TRUE(f.input.isEmpty());
}

TEST(View, FocusIsReportedToAProgramThatAskedForIt)
{
    ViewFixture f;
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.view.hasFocus(); }, testing_support::kPatienceMs));
    f.view.clearFocus();
    f.view.setFocus();
    EXPECT_TRUE(f.input.isEmpty());
    f.view.surface()->feed("\x1b[?1004h"_b);
    f.view.clearFocus();
    EXPECT_EQ(f.input, "\x1b[O"_b);
    f.view.setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.input == "\x1b[O\x1b[I"_b; }, testing_support::kPatienceMs))
        << f.input.toStdString();
}

class CountingView : public TerminalView {
public:
    using TerminalView::TerminalView;
    int paints = 0;
    QRegion lastRegion;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        ++paints;
        lastRegion = event->region();
        TerminalView::paintEvent(event);
    }
};

TEST(View, RepaintsAreCoalescedAndLimitedToDamagedRows)
{
    CountingView view;
    view.resize(view.cellSize().width() * 40, view.cellSize().height() * 10);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, testing_support::kPatienceMs));
    ASSERT_NO_FATAL_FAILURE(settle(view));
    view.paints = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 500; ++i) {
        view.surface()->feed("x");
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.paints >= 1 && !view.surface()->screen().hasDamage(); }, testing_support::kPatienceMs));
    // At most one paint per frame time (16 ms) while the bytes came, however long they took.
    const qint64 frames = clock.elapsed() / 16 + 2;
    EXPECT_GE(view.paints, 1);
    EXPECT_LE(view.paints, std::max<qint64>(20, frames)) << "not one paint per byte";
    EXPECT_LT(view.paints, 100) << "not one paint per byte";
    ASSERT_NO_FATAL_FAILURE(settle(view));
    view.paints = 0;
    view.surface()->feed("\x1b[5;3Hy"_b);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.paints >= 1 && !view.surface()->screen().hasDamage(); }, testing_support::kPatienceMs));
    QCoreApplication::processEvents(); // a second paint already asked for would come now
    EXPECT_EQ(view.paints, 1);
    int height = 0;
    for (const QRect &r : view.lastRegion)
        height += r.height();
    EXPECT_LE(height, 2 * view.cellSize().height()) << "only the changed row and the cursor's old row";
}

// Frames in a flood wait for the GUI thread's share of work (TerminalFramePacing): the screen still
// moves while a child floods it, and the frame held back when its output ends shows the end.
TEST(View, AFloodFromAChildIsPaintedWhileItLastsAndItsEndIsShown)
{
    class ScreenView : public TerminalView {
    public:
        using TerminalView::TerminalView;
        int paintsBeforeEnd = 0;
        bool endPainted = false;

    protected:
        void paintEvent(QPaintEvent *event) override
        {
            TerminalView::paintEvent(event);
            if (surface()->screenText().contains(QStringLiteral("flood ends")))
                endPainted = true;
            else
                ++paintsBeforeEnd;
        }
    };
    ScreenView view;
    view.resize(view.cellSize().width() * 80, view.cellSize().height() * 24);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, testing_support::kPatienceMs));
    bool finished = false;
    QObject::connect(view.surface(), &TerminalSurface::finished, &view, [&] { finished = true; });
    const QStringList env{QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("LANG=C.UTF-8")};
    // About 7 MB of short lines, as fast as the terminal takes them.
    ASSERT_TRUE(view.surface()->start("/bin/sh", {"-c", "seq 1 1000000; echo flood ends"}, env, QString()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.endPainted; }, testing_support::kPatienceMs)) << "the last frame shows the end";
    EXPECT_GE(view.paintsBeforeEnd, 1) << "frames while the flood lasted";
    EXPECT_TRUE(view.surface()->screenText().contains(QStringLiteral("1000000")));
}

TEST(View, PaintsColoursAndAttributes)
{
    TerminalView view;
    view.setBackgroundColor(Qt::white);
    view.setTextColor(Qt::black);
    view.setCaretColor(Qt::black);
    view.resize(view.cellSize().width() * 40, view.cellSize().height() * 8);
    view.show();
    TerminalSurface *t = view.surface();
    t->feed("plain \x1b[1mbold\x1b[0m \x1b[4munder\x1b[0m \x1b[3mitalic\x1b[0m \x1b[7minverse\x1b[0m\r\n"_b);
    t->feed("\x1b[31mred \x1b[32mgreen \x1b[34mblue\x1b[0m \x1b[38;5;208m208\x1b[0m \x1b[38;2;128;0;128mrgb\x1b[0m\r\n"_b);
    t->feed("\x1b[41m    \x1b[42m    \x1b[44m    \x1b[48;5;226m    \x1b[48;2;0;128;128m    \x1b[0m\r\n"_b);
    t->feed("wide \xe4\xb8\xad\xe6\x96\x87 marks e\xcc\x81\r\n$ "_b);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.hasFocus(); }, testing_support::kPatienceMs)) << "the caret is solid in a focused view";
    const QImage image = view.grab().toImage();
    image.save(QDir::current().filePath("terminal_view.png"));
    const QSize cell = view.cellSize();
    const auto centre = [&](int row, int col) {
        return image.pixelColor(col * cell.width() + cell.width() / 2, row * cell.height() + cell.height() / 2);
    };
    EXPECT_EQ(centre(2, 1), QColor(0xcd, 0, 0)) << "red background";
    EXPECT_EQ(centre(2, 5), QColor(0, 0xcd, 0));
    EXPECT_EQ(centre(2, 9), QColor(0, 0, 0xee));
    EXPECT_EQ(centre(2, 13), QColor(0xff, 0xff, 0));
    EXPECT_EQ(centre(2, 17), QColor(0, 128, 128));
    EXPECT_EQ(centre(2, 25), QColor(Qt::white)) << "paper";
    EXPECT_EQ(centre(4, 2), QColor(Qt::black)) << "the caret";
    // The inverse word has black paper.
    for (int col = 24; col < 31; ++col)
        EXPECT_EQ(image.pixelColor(col * cell.width() + 1, 1), QColor(Qt::black)) << col;
    EXPECT_EQ(image.pixelColor(31 * cell.width() + 1, 1), QColor(Qt::white));
    // Red text leaves red pixels in its cells.
    bool redInk = false;
    for (int x = 0; x < 3 * cell.width(); ++x)
        for (int y = cell.height(); y < 2 * cell.height(); ++y) {
            const QColor c = image.pixelColor(x, y);
            redInk |= c.red() > 150 && c.green() < 80 && c.blue() < 80;
        }
    EXPECT_TRUE(redInk);
}


// Pixels of one kind of ink in an area: reddish, greenish, bluish or grey (of black on white).
struct InkCount {
    int red = 0, green = 0, blue = 0, grey = 0, white = 0;
};

InkCount inkCount(const QImage &image, const QRect &area, const QColor &paper)
{
    InkCount n;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c == paper)
                continue;
            const int r = c.red(), g = c.green(), b = c.blue();
            if (r > g + 60 && r > b + 60)
                ++n.red;
            else if (g > r + 60 && g > b + 60)
                ++n.green;
            else if (b > r + 60 && b > g + 60)
                ++n.blue;
            else if (r > 200 && g > 200 && b > 200)
                ++n.white;
            else if (std::abs(r - g) < 12 && std::abs(g - b) < 12)
                ++n.grey;
        }
    }
    return n;
}

TEST(View, ACharacterDrawnBeforeIsDrawnAnewInAnotherColourOrLook)
{
    TerminalView view;
    view.setBackgroundColor(Qt::white);
    view.setTextColor(Qt::black);
    view.resize(view.cellSize().width() * 20, view.cellSize().height() * 6);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, testing_support::kPatienceMs));
    TerminalSurface *t = view.surface();
    // "e" and a combining acute: a grapheme the view draws in a cell of its own, the same text on
    // every row, each row in another colour or look.
    const QByteArray e = "e\xcc\x81";
    t->feed("\x1b[31m" + e + "\x1b[0m\r\n\x1b[34m" + e + "\x1b[0m\r\n" + e + "\r\n\x1b[4m" + e +
            "\x1b[0m\r\n\x1b[?25l");
    const QSize cell = view.cellSize();
    const auto cellArea = [&](int row) { return QRect(0, row * cell.height(), cell.width(), cell.height()); };

    QImage image = view.grab().toImage();
    const InkCount red = inkCount(image, cellArea(0), Qt::white);
    const InkCount blue = inkCount(image, cellArea(1), Qt::white);
    const InkCount plain = inkCount(image, cellArea(2), Qt::white);
    const InkCount underlined = inkCount(image, cellArea(3), Qt::white);
    EXPECT_GT(red.red, 0);
    EXPECT_EQ(red.blue + red.grey, 0);
    EXPECT_GT(blue.blue, 0) << "not the red one drawn before";
    EXPECT_EQ(blue.red + blue.grey, 0);
    EXPECT_GT(plain.grey, 0);
    EXPECT_EQ(plain.red + plain.blue, 0);
    EXPECT_GE(underlined.grey, plain.grey + cell.width() / 2) << "underlined, not the plain one drawn before";

    // The default ink changes: the plain one is drawn in the new ink.
    view.setTextColor(QColor(0, 160, 0));
    image = view.grab().toImage();
    const InkCount green = inkCount(image, cellArea(2), Qt::white);
    EXPECT_GT(green.green, 0);
    EXPECT_EQ(green.grey, 0) << "not the black one drawn before";

    // Selected: paper ink on text-coloured paper.
    const auto at = [&](int row, int col) { return QPoint(col * cell.width(), row * cell.height() + cell.height() / 2); };
    QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, at(2, 0));
    QTest::mouseMove(&view, at(2, 1));
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, at(2, 1));
    ASSERT_EQ(view.selectedText(), QString::fromUtf8(e));
    image = view.grab().toImage();
    const InkCount selected = inkCount(image, cellArea(2), QColor(0, 160, 0));
    EXPECT_GT(selected.white, 0) << "drawn in the paper's colour";
}
} // namespace

namespace {

// Where an area holds ink, and whether some of it is the glyph's own colour rather than the
// pen's: the pen is pure red, so a missing-glyph box or any outline glyph is red blended with the
// white paper (red 255, green = blue), while a colour emoji brings colours of its own.
struct Ink {
    int left = INT_MAX;
    int right = -1; // pixel columns, inclusive
    bool ownColour = false;
};

Ink inkIn(const QImage &image, const QRect &area)
{
    Ink ink;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c == QColor(Qt::white))
                continue;
            ink.left = std::min(ink.left, x);
            ink.right = std::max(ink.right, x);
            if (c.red() < 240 || std::abs(c.green() - c.blue()) > 12)
                ink.ownColour = true;
        }
    }
    return ink;
}

TEST(View, AnEmojiSequenceIsDrawnAsOneClusterInTheCellsTheTerminalGaveIt)
{
    ASSERT_TRUE(QFontDatabase::families().contains(QStringLiteral("Noto Color Emoji")))
        << "the emoji font (fonts-noto-color-emoji, installed by scripts/setup) is missing";
    TerminalView view;
    view.setBackgroundColor(Qt::white);
    view.setTextColor(QColor(255, 0, 0));
    view.resize(view.cellSize().width() * 20, view.cellSize().height() * 4);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, testing_support::kPatienceMs));
    TerminalSurface *t = view.surface();
    // man ZWJ woman ZWJ girl: one grapheme; the emulator gives each person two cells.
    const QByteArray family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
    t->feed("ab" + family + "cd\r\n" + "\xf0\x9f\x98\x80 x\r\n\x1b[?25l");
    int span = 2;
    while (span < 20 && t->cellAt(0, span).text != QLatin1String("c"))
        ++span;
    ASSERT_LT(span, 20) << t->rowText(0).toStdString();
    const int width = span - 2; // the cells the emulator gave the sequence
    const QImage image = view.grab().toImage();
    image.scaled(image.size() * 4).save(QDir::current().filePath("terminal_view_emoji.png")); // to look at
    const QSize cell = view.cellSize();

    const Ink cluster = inkIn(image, QRect(2 * cell.width(), 0, width * cell.width(), cell.height()));
    EXPECT_TRUE(cluster.ownColour) << "drawn with the emoji font the system falls back to, not as missing-glyph boxes";
    // Joined into one glyph and kept in its cells: the ink does not spread over all of them as
    // three people side by side would, and does not reach into the neighbours' cells.
    EXPECT_LT(cluster.right - cluster.left, (width / 2 + 1) * cell.width())
        << "one joined glyph, not " << width / 2 << " people side by side";
    const Ink before = inkIn(image, QRect(0, 0, 2 * cell.width(), cell.height()));
    const Ink after = inkIn(image, QRect(span * cell.width(), 0, 2 * cell.width(), cell.height()));
    EXPECT_LE(before.right, 2 * cell.width() - 1) << "nothing drawn over the cells before it";
    EXPECT_FALSE(after.ownColour) << "nothing drawn over the cells after it";

    // A single emoji is drawn in its two cells.
    const Ink smile = inkIn(image, QRect(0, cell.height(), 2 * cell.width(), cell.height()));
    EXPECT_GE(smile.right, 0);
}

// A character the terminal's font lacks (Claude Code prints "⏵⏵ auto mode on") is drawn from a
// font the system falls back to, kept to its own cell, and the text after it stays on the grid.
// (Qt's font merging does this for the runs the view draws; a character that no installed font
// has is the missing-glyph box.)
TEST(View, ACharacterTheFontLacksIsDrawnFromAFallbackFontInItsCell)
{
    const QRawFont mainFont = QRawFont::fromFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    const auto someFontHas = [](char32_t ch) {
        const QStringList families = QFontDatabase::families();
        return std::any_of(families.begin(), families.end(), [ch](const QString &family) {
            return QRawFont::fromFont(QFont(family)).supportsCharacter(uint(ch));
        });
    };
    // The play sign where an installed font has it, else a chess knight or a flag (DejaVu Sans,
    // installed by scripts/setup, has them; the usual terminal fonts do not).
    char32_t sign = 0;
    for (const char32_t candidate : {U'\u23F5', U'\u2691', U'\u265E'}) {
        if (!mainFont.supportsCharacter(uint(candidate)) && someFontHas(candidate)) {
            sign = candidate;
            break;
        }
    }
    if (!sign)
        GTEST_SKIP() << "no candidate that the terminal's font lacks and another font has";
    const QByteArray glyph = QString::fromUcs4(&sign, 1).toUtf8();

    TerminalView view;
    view.setBackgroundColor(Qt::white);
    view.setTextColor(Qt::black);
    view.resize(view.cellSize().width() * 20, view.cellSize().height() * 4);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, testing_support::kPatienceMs));
    TerminalSurface *t = view.surface();
    // The same text after two signs, put at the same column by moving the cursor, and a character
    // no font has.
    t->feed(glyph + glyph + " auto mode on\r\n\x1b[3Cauto mode on\r\n\xee\x80\x80\r\n\x1b[?25l"_b);
    ASSERT_TRUE(caughtUp(view));
    ASSERT_EQ(t->cellAt(0, 0).width, 1) << "the emulator gives the sign one cell";
    const QImage image = view.grab().toImage();
    image.scaled(image.size() * 4).save(QDir::current().filePath("terminal_view_fallback.png")); // to look at
    const QSize cell = view.cellSize();
    const QRect boxCell(0, 2 * cell.height(), cell.width(), cell.height());

    for (int col = 0; col < 2; ++col) {
        const QRect area(col * cell.width(), 0, cell.width(), cell.height());
        const InkCount ink = inkCount(image, area, Qt::white);
        EXPECT_GT(ink.grey, 3) << "ink in the sign's cell " << col;
        EXPECT_NE(image.copy(area), image.copy(boxCell)) << "drawn from a fallback font, not as the missing-glyph box";
    }
    const InkCount gap = inkCount(image, QRect(2 * cell.width(), 0, cell.width(), cell.height()), Qt::white);
    EXPECT_EQ(gap.grey + gap.red + gap.green + gap.blue, 0) << "nothing spills into the blank after the signs";
    // The text after the signs is where the cursor put it on the next line, to the pixel.
    // Where each cell's ink begins (anti-aliasing may differ by a shade, the grid may not).
    const auto inkedColumns = [&](int row) {
        QList<int> columns;
        for (int col = 3; col < 16; ++col) {
            int first = -1;
            for (int x = col * cell.width(); x < (col + 1) * cell.width() && first < 0; ++x) {
                for (int y = row * cell.height(); y < (row + 1) * cell.height(); ++y) {
                    if (image.pixelColor(x, y) != QColor(Qt::white)) {
                        first = x;
                        break;
                    }
                }
            }
            columns.append(first);
        }
        return columns;
    };
    EXPECT_EQ(inkedColumns(0), inkedColumns(1)) << "the text stays on the grid";
}

} // namespace
