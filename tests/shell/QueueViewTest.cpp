// The queue screen: row order, ages, the header count, the empty state and the tap to the item.

#include "support/ShellProbes.h"
#include "support/ViewTesting.h"
#include "support/Patience.h"

#include "shell/AppState.h"
#include "shell/views/QueueRow.h"
#include "shell/views/QueueView.h"
#include "ui/LabelText.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace view_testing;
using shell_probes::queueRows;

namespace {

// Fixed time returned by the test clock; raised() counts ages back from it.
const QDateTime kNow(QDate(2026, 3, 1), QTime(12, 0, 0), Qt::UTC);

// Builds a minimal interrupt: runName "run <id>" and raisedAt secondsAgo before kNow; a negative
// secondsAgo puts it in the future.
Interrupt raised(const QString &id, qint64 secondsAgo, InterruptKind kind = InterruptKind::approval)
{
    Interrupt i;
    i.id = id;
    i.runId = "run-" + id;
    i.runName = "run " + id;
    i.kind = kind;
    i.prompt = "?";
    i.raisedAt = kNow.addSecs(-secondsAgo);
    return i;
}

class QueueViewTest : public ::testing::Test {
protected:
    // Clears stored settings before each test so values saved by an earlier test cannot change the
    // view.
    void SetUp() override { QSettings().clear(); }
    QDateTime now = kNow;
    // The clock returns the member now, so a test moves the view's time by assigning now and then
    // calling tick or waiting.
    QueueView::Clock clock()
    {
        return [this] { return now; };
    }
    // The qualified call reads the text stored in the QLabel base.
    static QString count(const QueueView *view) { return child<LabelText>(view, "countLabel")->QLabel::text(); }
    /// "Queue is empty." is the page on show.
    static bool showsEmptyText(const QueueView *view) { return shownIn(child<QLabel>(view, "emptyText"), view); }
    static QScrollArea *scrollArea(const QueueView *view) { return child<QScrollArea>(view, "queueScroll"); }
};

TEST(QueueViewDuration, FormatsAges)
{
    // Under a minute shows seconds; minutes are truncated, so 119 s is "1m"; from an hour on it is
    // hours and minutes, never days: 90061 s is 25 h 1 m 1 s, shown "25h 1m".
    const QList<std::pair<qint64, QString>> cases{
        {0, "0s"},   {59, "59s"},     {60, "1m"},      {119, "1m"},       {3599, "59m"},
        {3600, "1h 0m"}, {3661, "1h 1m"}, {90061, "25h 1m"}, {96'000 + 3540, "27h 39m"},
    };
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(QueueView::duration(seconds), text) << seconds;
}

TEST(QueueViewOrder, OldestFirstAndEqualTimesKeepSnapshotOrder)
{
    const QList<Interrupt> snapshot{raised("c", 10), raised("a", 300), raised("b1", 100), raised("b2", 100),
                                    raised("future", -30)};
    QStringList ids;
    // rowOrder gives indices into the snapshot, so the test maps them back to ids.
    for (const qsizetype i : QueueView::rowOrder(snapshot))
        ids.append(snapshot.at(i).id);
    // Oldest first: a (300 s), then b1 and b2 (100 s) in snapshot order, then c (10 s), then the
    // future one (-30 s).
    EXPECT_EQ(ids, QStringList({"a", "b1", "b2", "c", "future"}));
}

TEST(QueueViewOrder, EveryInterruptOnceInRowOrderWhateverTheSnapshotOrder)
{
    // Ages in seconds, in snapshot order, and the ids expected in row order.
    const std::vector<std::pair<std::vector<qint64>, QStringList>> cases{
        {{}, {}},
        {{5}, {"0"}},
        {{30, 20, 10}, {"0", "1", "2"}},          // already oldest first
        {{10, 20, 30}, {"2", "1", "0"}},          // newest first
        {{20, 20, 20, 20}, {"0", "1", "2", "3"}}, // all at once: snapshot order
        {{20, 30, 20, 30, 10}, {"1", "3", "0", "2", "4"}},
    };
    // Each interrupt is named by its snapshot position, so an expected list reads as positions in
    // row order.
    for (const auto &[ages, expected] : cases) {
        QList<Interrupt> snapshot;
        for (size_t i = 0; i < ages.size(); ++i)
            snapshot.append(raised(QString::number(i), ages[i]));
        QStringList ids;
        for (const qsizetype i : QueueView::rowOrder(snapshot))
            ids.append(snapshot.at(i).id);
        EXPECT_EQ(ids, expected) << expected.join(',').toStdString();
    }
}

TEST(QueueViewStatus, KindMarkAndAge)
{
    Interrupt withAction = raised("x", 59, InterruptKind::question);
    // An actionSlug that is present, even empty, adds the arrow mark.
    withAction.actionSlug = QString(""); // any value marks it, the empty text too
    EXPECT_EQ(QueueView::statusLine(withAction, kNow), QStringLiteral("QUESTION \u2197   59s"));
    // An actionToolkit alone adds no mark.
    Interrupt toolkitOnly = raised("y", 3600, InterruptKind::choice);
    toolkitOnly.actionToolkit = QStringLiteral("github");
    EXPECT_EQ(QueueView::statusLine(toolkitOnly, kNow), "CHOICE   1h 0m");
    // 59.9 s is still 59s; a time ahead of the clock shows 0s.
    Interrupt fraction = raised("z", 0);
    // 59.9 s is truncated, not rounded, to 59s.
    fraction.raisedAt = kNow.addMSecs(-59'900);
    EXPECT_EQ(QueueView::statusLine(fraction, kNow), "APPROVAL   59s");
    // An age below zero shows as 0s.
    EXPECT_EQ(QueueView::statusLine(raised("f", -30), kNow), "APPROVAL   0s");
}

TEST_F(QueueViewTest, ShowsRowsOldestFirstWithTickingAges)
{
    AppState app;
    Interrupt real = raised("deploy", 3661, InterruptKind::approval);
    real.actionSlug = QStringLiteral("GITHUB_DELETE_A_REFERENCE");
    // Snapshot order is triage, deploy, later; rows must come out deploy, triage, later by age.
    app.setSnapshot(Snapshot{1, 2, {raised("triage", 40, InterruptKind::question), real,
                                   raised("later", -5, InterruptKind::choice)},
                             std::nullopt, std::nullopt});
    auto *view = new QueueView(&app, clock());
    Frame frame(view);
    EXPECT_EQ(count(view), "NEEDS INPUT 3");
    EXPECT_FALSE(showsEmptyText(view));
    ASSERT_EQ(queueRows(view).size(), 3);
    EXPECT_EQ(queueRows(view).at(0)->runName(), "run deploy");
    EXPECT_EQ(queueRows(view).at(0)->statusLine(), QStringLiteral("APPROVAL \u2197   1h 1m"));
    EXPECT_EQ(queueRows(view).at(1)->statusLine(), "QUESTION   40s");
    EXPECT_EQ(queueRows(view).at(2)->statusLine(), "CHOICE   0s");
    // Saves a picture of the window under the name "queue".
    savePicture(frame.window.get(), "queue");

    now = kNow.addSecs(20);
    // tick recomputes ages from the clock: 40 + 20 = 60 s shows "1m", and -5 + 20 = 15 s shows
    // "15s".
    view->tick();
    EXPECT_EQ(queueRows(view).at(1)->statusLine(), "QUESTION   1m");
    EXPECT_EQ(queueRows(view).at(2)->statusLine(), "CHOICE   15s");

    // A new snapshot re-sorts; the header counts every interrupt.
    app.setSnapshot(Snapshot{1, 2, {raised("old", 5000)}, std::nullopt, std::nullopt});
    ASSERT_EQ(queueRows(view).size(), 1);
    EXPECT_EQ(count(view), "NEEDS INPUT 1");
}

TEST_F(QueueViewTest, ANewSnapshotKeepsTheRowsOfInterruptsStillWaiting)
{
    AppState app;
    app.setSnapshot(Snapshot{0, 0, {raised("a", 10), raised("b", 20)}, std::nullopt, std::nullopt});
    auto *view = new QueueView(&app, clock());
    Frame frame(view);
    // b (20 s) is older than a (10 s), so a is the second row.
    QueueRow *a = queueRows(view).at(1);
    ASSERT_EQ(a->runName(), "run a");
    app.setSnapshot(Snapshot{0, 0, {raised("c", 30), raised("a", 10)}, std::nullopt, std::nullopt});
    ASSERT_EQ(queueRows(view).size(), 2);
    EXPECT_EQ(queueRows(view).at(0)->runName(), "run c");
    // The same widget pointer: a's row is kept, not rebuilt, when a stays in the queue.
    EXPECT_EQ(queueRows(view).at(1), a);
    // Lets the layout place the rows before their y positions are compared.
    QCoreApplication::processEvents();
    EXPECT_LT(queueRows(view).at(0)->y(), a->y());
    QTest::mouseClick(queueRows(view).at(0), Qt::LeftButton);
    EXPECT_EQ(app.selectedInterruptId(), QString("c"));
}

TEST_F(QueueViewTest, TheTimerAdvancesAgesEverySecond)
{
    AppState app;
    app.setSnapshot(Snapshot{0, 0, {raised("a", 10)}, std::nullopt, std::nullopt});
    auto *view = new QueueView(&app, clock());
    Frame frame(view);
    now = kNow.addSecs(5);
    // No tick call here: only the view's own timer can turn 10 + 5 into "15s" before the wait runs
    // out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return queueRows(view).first()->statusLine() == "APPROVAL   15s"; }, testing_support::kPatienceMs));
}

TEST_F(QueueViewTest, AnEmptyQueueSaysSo)
{
    AppState app;
    auto *view = new QueueView(&app, clock());
    Frame frame(view);
    EXPECT_TRUE(showsEmptyText(view));
    EXPECT_TRUE(queueRows(view).isEmpty());
    EXPECT_EQ(count(view), "NEEDS INPUT 0");
    EXPECT_TRUE(visibleTexts(frame.window.get()).contains("Queue is empty."));
    savePicture(frame.window.get(), "queue-empty");
}

TEST_F(QueueViewTest, ATapSelectsAndOpensTheItemAndBackGoesHome)
{
    AppState app;
    app.setSnapshot(Snapshot{0, 0, {raised("a", 10), raised("b", 20)}, std::nullopt, std::nullopt});
    app.setScreen(Screen::queue);
    auto *view = new QueueView(&app, clock());
    Frame frame(view);
    // Row 0 is b, the older one; the tap selects it and switches to the item screen.
    QTest::mouseClick(queueRows(view).at(0), Qt::LeftButton);
    EXPECT_EQ(app.selectedInterruptId(), QString("b"));
    EXPECT_EQ(app.screen(), Screen::item);

    app.setScreen(Screen::queue);
    // Back from the queue screen goes home.
    QTest::mouseClick(child<QAbstractButton>(view, "backButton"), Qt::LeftButton);
    EXPECT_EQ(app.screen(), Screen::home);
}

// Ages 100000 - i make n0 the oldest, so row order equals index order; extraNewest interrupts are
// younger still and sort to the end.
Snapshot manyWaiting(int count, int extraNewest = 0)
{
    Snapshot snapshot;
    for (int i = 0; i < count + extraNewest; ++i)
        snapshot.interrupts.append(raised(QStringLiteral("n%1").arg(i), 100'000 - i));
    return snapshot;
}

TEST_F(QueueViewTest, ALongQueueLaysOutOnlyTheRowsInViewAndCountsThemAll)
{
    AppState app;
    app.setSnapshot(manyWaiting(5000));
    auto *view = new QueueView(&app, clock());
    Frame frame(view);
    EXPECT_EQ(count(view), "NEEDS INPUT 5000");
    ASSERT_FALSE(queueRows(view).isEmpty());
    // Only the rows inside the window exist as widgets, far fewer than 5000.
    EXPECT_LT(queueRows(view).size(), 40);
    EXPECT_EQ(queueRows(view).first()->runName(), "run n0");
    // findChildren finds every QueueRow under the view, so equal counts mean no row widget exists
    // outside the list queueRows reports.
    EXPECT_EQ(view->findChildren<QueueRow *>().size(), queueRows(view).size() + 0) << "no rows beyond the window";
    // The list has room for every row at the pitch of those laid out.
    {
        const QList<QueueRow *> rows = queueRows(view);
        ASSERT_GE(rows.size(), 2);
        // Pitch is the distance between consecutive row tops; spacing is the gap left after a
        // row's height.
        const int pitch = rows.at(1)->y() - rows.at(0)->y();
        const int spacing = pitch - rows.at(0)->height();
        // Height reserved for all 5000 rows: first row's top plus 5000 pitches, less the gap that
        // would follow the last row.
        EXPECT_EQ(child<QWidget>(view, "queueList")->minimumHeight(), rows.at(0)->y() + 5000 * pitch - spacing);
    }

    // Scrolled to the end, the newest rows are there, in place, and a tap opens the right one.
    QScrollBar *bar = scrollArea(view)->verticalScrollBar();
    // The scroll range stays zero until layout has run.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }, testing_support::kPatienceMs));
    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();
    EXPECT_LT(queueRows(view).size(), 40);
    QueueRow *last = queueRows(view).last();
    EXPECT_EQ(last->runName(), "run n4999");
    // The viewport's rectangle in list coordinates: its top is the scroll value.
    const QRect inView(QPoint(0, bar->value()), scrollArea(view)->viewport()->size());
    EXPECT_TRUE(inView.contains(last->geometry())) << last->geometry().y() << " " << bar->value();
    QTest::mouseClick(last, Qt::LeftButton);
    EXPECT_EQ(app.selectedInterruptId(), QString("n4999"));
    // After the jump the row widgets stay few; those of the old window are not all kept.
    EXPECT_LE(view->findChildren<QueueRow *>().size(), 60);
}

TEST_F(QueueViewTest, AChangeOutOfViewTouchesNoRowAndKeepsTheScrollPosition)
{
    AppState app;
    app.setSnapshot(manyWaiting(1000));
    auto *view = new QueueView(&app, clock());
    Frame frame(view);
    QScrollBar *bar = scrollArea(view)->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }, testing_support::kPatienceMs));
    // Half way down, so the list's first rows and its end both lie out of view.
    bar->setValue(bar->maximum() / 2);
    QCoreApplication::processEvents();
    const int position = bar->value();
    const QList<QueueRow *> before = queueRows(view);
    QList<QRect> places;
    for (QueueRow *row : before)
        places.append(row->geometry());

    // One more interrupt, raised last: it goes to the end of the list, far out of view.
    app.setSnapshot(manyWaiting(1000, 1));
    QCoreApplication::processEvents();
    EXPECT_EQ(count(view), "NEEDS INPUT 1001");
    EXPECT_EQ(bar->value(), position);
    // Same widgets in the same places: nothing in view was rebuilt or moved.
    EXPECT_EQ(queueRows(view), before);
    for (qsizetype i = 0; i < before.size(); ++i)
        EXPECT_EQ(before.at(i)->geometry(), places.at(i));

    // The first row answered: rows below it move up by one, each keeping its widget.
    Snapshot answered = manyWaiting(1000, 1);
    // Drops n0, the oldest, which sits above the rows in view.
    answered.interrupts.removeFirst();
    const QString secondVisible = queueRows(view).at(1)->interruptId();
    QueueRow *secondRow = queueRows(view).at(1);
    app.setSnapshot(answered);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), position);
    EXPECT_TRUE(queueRows(view).contains(secondRow));
    EXPECT_EQ(secondRow->interruptId(), secondVisible);
    // places.at(1).y() minus one pitch is places.at(0).y(): the row takes the place the first
    // visible row had, while the scroll value stays.
    EXPECT_EQ(secondRow->geometry().y(), places.at(1).y() - (places.at(1).y() - places.at(0).y()));
}

} // namespace
