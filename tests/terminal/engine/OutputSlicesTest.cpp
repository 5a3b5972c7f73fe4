// Costly output in slices: the engine stops a block where its budget of cells runs out and goes
// on from there in a later turn of the event loop, drawing exactly what it would have drawn at
// once; the output hook still gets each block whole, after it has been drawn; while a block waits,
// the child is held back.

#include "terminal/engine/TerminalScreen.h"
#include "terminal/engine/TerminalState.h"
#include "terminal/TerminalSurface.h"
#include "terminal/views/TerminalView.h"
#include "support/Patience.h"

#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const QStringList kEnv{QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("LANG=C.UTF-8")};

QByteArray times(const QByteArray &bytes, int n)
{
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out += bytes;
    return out;
}

// Everything a screen shows: each visible cell, the scrollback's text.
std::string picture(const TerminalScreen &screen)
{
    std::string out;
    for (int row = 0; row < screen.rows(); ++row) {
        const TerminalScreen::Line &line = screen.line(row);
        for (size_t col = 0; col < line.size(); ++col) {
            const TerminalScreen::Cell &c = line[col];
            out += std::to_string(quint32(c.ch)) + '/' + std::to_string(c.fg.toRgb(0x000000)) + '/' +
                   std::to_string(c.bg.toRgb(0xffffff)) + '/' + std::to_string(c.attrs) + '/' +
                   std::to_string(c.width) + ' ';
        }
        out += '\n';
    }
    for (int line = -screen.scrollbackCount(); line < 0; ++line)
        out += screen.lineText(line).toStdString() + '\n';
    return out;
}

struct Drawn {
    std::string picture;
    int row = 0, col = 0;
    QByteArray replies;
};

// The input written at once, or with `budget` in as many calls as it takes.
Drawn draw(const QByteArray &input, int rows, int cols, quint64 budget, int *calls = nullptr)
{
    TerminalScreen screen(rows, cols);
    TerminalState state(screen);
    Drawn d;
    if (budget == TerminalState::kUnbounded) {
        state.write(input.constData(), input.size());
    } else {
        qsizetype at = 0;
        int n = 0;
        while (at < input.size()) {
            const qsizetype taken = state.write(input.constData() + at, input.size() - at, budget);
            EXPECT_GT(taken, 0) << "every call makes progress";
            if (taken <= 0)
                break;
            at += taken;
            ++n;
        }
        if (calls)
            *calls = n;
    }
    d.picture = picture(screen);
    d.row = state.cursorRow();
    d.col = state.cursorCol();
    d.replies = state.takeReplies();
    return d;
}

struct SliceCase {
    const char *name;
    QByteArray input;
    int rows = 24, cols = 80;
};

std::vector<SliceCase> sliceCases()
{
    std::vector<SliceCase> cases = {
        {"alignment tests", times("\x1b#8", 20) + "\x1b[5;5Hx"},
        {"coloured erases", times("\x1b[41m\x1b[2J\x1b[42m\x1b[1J\x1b[44m\x1b[0K", 20) + "\x1b[0mend"},
        {"text within narrow margins",
         "\x1b[?69h\x1b[3;5s\x1b[2;20r\x1b[5;3H" + times("abcdefghij\xe4\xb8\xad\xcc\x81", 300) + "\x1b[?69l"},
        {"sequences, strings and characters split everywhere",
         times("\x1b]0;a title\x07\x1b[38;2;1;2;3mx\xf0\x9f\x98\x80y\x1b[6n\x1bP$qm\x1b\\\x1b[2J\x1b[3L", 50)},
        {"the alternate screen and scrolls",
         times("\x1b[?1049h\x1b[41m\x1b[2Jq\x1b[5S\x1b[?1049lline\r\n\x1b[3T", 40)},
        {"a string ended by an escape", times("\x1b]2;t\x1b" "7\x1b#8\x1b" "8", 30)},
    };
    const QDir dir(QStringLiteral(ENGINE_RECORDINGS_DIR));
    for (const QString &name : dir.entryList({QStringLiteral("*.typescript")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            cases.push_back({"a recording", file.readAll(), 43, 186});
    }
    return cases;
}

TEST(OutputSlices, AWriteStoppedByItsBudgetAndResumedDrawsWhatAWholeWriteDraws)
{
    const std::vector<SliceCase> cases = sliceCases();
    ASSERT_GE(cases.size(), 10u) << "the recordings in " << ENGINE_RECORDINGS_DIR;
    for (const SliceCase &c : cases) {
        const Drawn whole = draw(c.input, c.rows, c.cols, TerminalState::kUnbounded);
        for (const quint64 budget : {quint64(1), quint64(97), quint64(5000)}) {
            int calls = 0;
            const Drawn sliced = draw(c.input, c.rows, c.cols, budget, &calls);
            EXPECT_EQ(sliced.picture, whole.picture) << c.name << ", budget " << budget;
            EXPECT_EQ(sliced.row, whole.row) << c.name << ", budget " << budget;
            EXPECT_EQ(sliced.col, whole.col) << c.name << ", budget " << budget;
            EXPECT_EQ(sliced.replies, whole.replies) << c.name << ", budget " << budget;
            if (budget == 1 && std::string(c.name) != "a recording") {
                EXPECT_GT(calls, 10) << c.name << ": costly input is stopped by a small budget";
            }
        }
    }
}

TEST(OutputSlices, TheBudgetBoundsTheWorkOfOneWrite)
{
    // At 1000 x 1000 each alignment test or whole-screen erase touches a million cells.
    TerminalScreen screen(1000, 1000);
    TerminalState state(screen);
    const QByteArray input = times("\x1b#8\x1b[41m\x1b[2J", 10);
    const quint64 budget = 2'000'000;
    const quint64 before = state.workDone();
    const qsizetype taken = state.write(input.constData(), input.size(), budget);
    const quint64 spent = state.workDone() - before;
    EXPECT_LT(taken, input.size());
    EXPECT_GE(spent, budget);
    EXPECT_LE(spent, budget + 1'000'000) << "over by one sequence at most";
}

// A child prints what costs tens of millions of cells in one block: the surface draws it over many
// turns, serves what waits in the event loop between them, and hands the block on once, whole,
// when all of it is drawn; then the child's end is reported.
TEST(OutputSlices, ACostlyBlockIsDrawnOverSeveralTurnsWithEventsServedBetween)
{
    QTemporaryDir dir;
    QFile file(dir.filePath("costly"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray data = times("\x1b#8", 24) + times("\x1b[41m\x1b[2J\x1b[42m\x1b[2J", 6) + "\x1b[0m\x1b[Hmark";
    file.write(data);
    file.close();

    TerminalSurface t(1000, 1000);
    QByteArray handedOn;
    int hooks = 0;
    QString rowAtHook;
    int slicesBeforeHook = 0;
    int eventsBetweenSlices = 0;
    bool finished = false;
    bool finishedAfterHook = false;
    t.outputHook = [&](const QByteArray &block) {
        handedOn += block;
        ++hooks;
        rowAtHook = t.rowText(0).left(4);
    };
    QObject::connect(&t, &TerminalSurface::damaged, &t, [&] {
        if (hooks > 0 || !t.outputWaiting())
            return;
        ++slicesBeforeHook;
        // An event queued now, as a key pressed during the flood would be, is served before the
        // block is done.
        QTimer::singleShot(0, &t, [&] {
            if (hooks == 0)
                ++eventsBetweenSlices;
        });
    });
    QObject::connect(&t, &TerminalSurface::finished, &t, [&] {
        finished = true;
        finishedAfterHook = handedOn == data;
    });
    ASSERT_TRUE(t.start("/bin/cat", {file.fileName()}, kEnv, QString(), 1000, 1000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, testing_support::kPatienceMs * 3));
    EXPECT_EQ(handedOn, data);
    EXPECT_EQ(rowAtHook, QStringLiteral("mark")) << "the hook comes after the block is drawn";
    EXPECT_GE(slicesBeforeHook, 2) << "drawn in several turns";
    EXPECT_GE(eventsBetweenSlices, 1) << "events are served between the turns";
    EXPECT_TRUE(finishedAfterHook) << "the end comes after the output";
    EXPECT_FALSE(t.outputWaiting());
}

// In the view: a key typed while a flood is drawn reaches the child before the flood's block is
// done, and the view paints the slices as they come.
TEST(OutputSlices, AKeyTypedDuringACostlyBlockIsSentBeforeTheBlockIsDone)
{
    TerminalView view;
    // About the largest drawer: each alignment test touches some 15,000 cells.
    view.resize(view.cellSize().width() * 240, view.cellSize().height() * 63);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, testing_support::kPatienceMs));
    TerminalSurface *t = view.surface();
    ASSERT_EQ(t->cols(), 240);

    QTemporaryDir dir;
    QFile file(dir.filePath("costly"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray data = times("\x1b#8\x1b[44m\x1b[2J", 2000) + "\x1b[0m\x1b[Hmark";
    file.write(data);
    file.close();

    QByteArray typedBeforeDone;
    bool done = false;
    bool keyPosted = false;
    int paints = 0;
    t->inputHook = [&](const QByteArray &bytes) {
        if (!done)
            typedBeforeDone += bytes;
    };
    QByteArray handedOn;
    t->outputHook = [&](const QByteArray &block) {
        handedOn += block;
        done = handedOn.contains(data); // what comes after it (an echo) does not matter
    };
    QObject::connect(t, &TerminalSurface::damaged, &view, [&] {
        if (!keyPosted && t->outputWaiting()) {
            keyPosted = true;
            QCoreApplication::postEvent(&view, new QKeyEvent(QEvent::KeyPress, Qt::Key_Z, Qt::NoModifier, "z"));
        }
    });
    struct PaintCounter : QObject {
        int *paints;
        explicit PaintCounter(int *p) : paints(p) {}
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint)
                ++*paints;
            return false;
        }
    } counter(&paints);
    view.installEventFilter(&counter);
    paints = 0;
    // The child reads nothing: what is typed waits in its terminal, unechoed.
    ASSERT_TRUE(t->start("/bin/sh", {"-c", "stty -echo; cat \"$0\"; sleep 30", file.fileName()}, kEnv, QString(), 63,
                         240));
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, testing_support::kPatienceMs * 3));
    EXPECT_TRUE(keyPosted);
    EXPECT_EQ(typedBeforeDone, "z") << "the key was handled between two slices of the block";
    EXPECT_GE(paints, 2) << "painted while the block was drawn";
    t->terminate();
}

// While output waits to be drawn the child is not read: a child that prints far more costly
// output than a turn can draw blocks on its writes rather than filling memory.
TEST(OutputSlices, WhileOutputWaitsTheChildIsHeldBack)
{
    QTemporaryDir dir;
    QFile file(dir.filePath("flood"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Two megabytes of alignment tests: days of work at this size, far more than the terminal
    // reads ahead.
    file.write(times("\x1b#8", 700'000));
    file.close();
    const QString marker = dir.filePath("written");

    auto t = std::make_unique<TerminalSurface>(1000, 1000);
    int slices = 0;
    QObject::connect(t.get(), &TerminalSurface::damaged, t.get(), [&] { ++slices; });
    ASSERT_TRUE(t->start("/bin/sh", {"-c", "cat \"$0\"; touch \"$1\"; sleep 60", file.fileName(), marker}, kEnv,
                         QString(), 1000, 1000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return slices >= 5; }, testing_support::kPatienceMs));
    EXPECT_TRUE(t->outputWaiting());
    EXPECT_FALSE(QTest::qWaitFor([&] { return QFile::exists(marker); }, 500))
        << "the child could write everything: its output is read while earlier output waits";
    t->terminate();
    t.reset(); // with output still waiting
}

} // namespace
