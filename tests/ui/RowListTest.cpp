// The long list: rows are made as they come into view, never all at once, rows far out of view
// are dropped and made again when they come back, and a reset drops what was made.

#include "ui/RowList.h"

#include "support/Await.h"
#include "support/Quiet.h"
#include "support/Patience.h"
#include "ui/ErrorCard.h"

#include <QApplication>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <optional>

namespace {

QWidget *numberedRow(int index, QWidget *parent)
{
    auto *label = new QLabel(QStringLiteral("ROW %1").arg(index), parent);
    label->setFixedHeight(20);
    return label;
}

/// A list in a scroll area a few rows tall, as a sheet holds one.
struct InASheet {
    QScrollArea area;
    RowList *list = new RowList(4);
    InASheet()
    {
        area.setWidget(list);
        area.setWidgetResizable(true);
        area.resize(300, 200);
        area.show();
    }
};

TEST(RowList, MakesOnlyTheRowsNearTheViewWhateverTheCount)
{
    for (const int count : {0, 3, RowList::BatchRows, 20000}) {
        InASheet sheet;
        sheet.list->reset(count, numberedRow);
        if (count > 0) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.list->rowAt(0)->isVisible(); }, testing_support::kPatienceMs)) << count;
        }
        // The rows that fill the view and a screen below it, in pages (a small first page while
        // the rows' cost is unknown, then pages sized by it), and no more while the view stays
        // where it is.
        EXPECT_TRUE(testing_support::holdsThroughout(
            [&] { return sheet.list->made() <= qMin(count, 2 * RowList::BatchRows); }, 300)) << count;
        const int made = sheet.list->made();
        EXPECT_EQ(made > 0, count > 0) << count;
        auto *more = sheet.list->findChild<QLabel *>(QStringLiteral("moreRows"));
        ASSERT_NE(more, nullptr);
        EXPECT_EQ(more->isVisible(), count > made) << count;
        if (count > made) {
            EXPECT_EQ(more->text(), QStringLiteral("%1 MORE ROWS BELOW").arg(count - made));
        }
    }
}

TEST(RowList, ScrollingToTheEndMakesTheNextRowsUntilAllAreMade)
{
    InASheet sheet;
    const int count = 3 * RowList::BatchRows + 7;
    QHash<int, int> made;
    sheet.list->reset(count, [&](int index, QWidget *parent) {
        ++made[index];
        return numberedRow(index, parent);
    });
    QScrollBar *bar = sheet.area.verticalScrollBar();
    while (sheet.list->made() < count) {
        const int before = sheet.list->made();
        // As a user does: scrolls to the end of what is there once it is laid out.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            bar->setValue(bar->maximum());
            return sheet.list->made() > before;
        }, testing_support::kPatienceMs)) << before;
        EXPECT_LE(sheet.list->made() - before, RowList::BatchRows);
    }
    EXPECT_EQ(sheet.list->made(), count);
    EXPECT_FALSE(sheet.list->findChild<QLabel *>(QStringLiteral("moreRows"))->isVisible());
    // In order, each once (scrolled only down, no row was made again).
    EXPECT_EQ(made.size(), count);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(made.value(i), 1) << i;
        if (QWidget *row = sheet.list->rowAt(i)) {
            EXPECT_EQ(static_cast<QLabel *>(row)->text(), QStringLiteral("ROW %1").arg(i));
        }
    }
}

TEST(RowList, WithoutAScrollAreaEveryRowIsMadeInBatches)
{
    QWidget window;
    auto *list = new RowList(0, &window);
    (new QVBoxLayout(&window))->addWidget(list);
    window.show();
    list->reset(5 * RowList::BatchRows, numberedRow);
    EXPECT_LE(list->made(), RowList::BatchRows);
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->made() == 5 * RowList::BatchRows; }, testing_support::kPatienceMs));
}

TEST(RowList, AResetDropsTheMadeRowsAndMakeUpToBringsOneRowIn)
{
    InASheet sheet;
    sheet.list->reset(500, numberedRow);
    QPointer<QWidget> first = sheet.list->rowAt(0);
    sheet.list->reset(2, [](int index, QWidget *parent) {
        return new QLabel(QStringLiteral("NEW %1").arg(index), parent);
    });
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(sheet.list->made(), 2);
    EXPECT_EQ(static_cast<QLabel *>(sheet.list->rowAt(1))->text(), QStringLiteral("NEW 1"));

    sheet.list->reset(1000, numberedRow);
    sheet.list->makeUpTo(700);
    // Laid out up to the end of the page holding row 700, and only that page made.
    EXPECT_GE(sheet.list->made(), 701);
    EXPECT_LE(sheet.list->made(), 701 + RowList::BatchRows);
    EXPECT_LE(sheet.list->live(), 2 * RowList::BatchRows);
    EXPECT_EQ(sheet.list->rowAt(699 - RowList::BatchRows), nullptr);
    ASSERT_NE(sheet.list->rowAt(700), nullptr);
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheet.list->rowAt(700)->isVisible());
}

/// Rows of differing heights, each made once more every time it is made again.
struct Counted {
    QHash<int, int> made;
    static int heightOf(int index) { return 18 + (index % 3) * 7; }
    RowList::MakeRow make()
    {
        return [this](int index, QWidget *parent) {
            ++made[index];
            auto *label = new QLabel(QStringLiteral("ROW %1").arg(index), parent);
            label->setFixedHeight(heightOf(index));
            return label;
        };
    }
};

/// Where row `index` is in the view (its top, in the viewport), or nothing while it is not live.
std::optional<int> topInView(InASheet &sheet, int index)
{
    QWidget *row = sheet.list->rowAt(index);
    if (!row)
        return std::nullopt;
    return row->mapTo(sheet.area.viewport(), QPoint(0, 0)).y();
}

/// Scrolls as a user does, a little at a time, until the row is live and at the top of the view
/// (and stays there while the layout catches up).
bool scrollTo(InASheet &sheet, int index)
{
    QScrollBar *bar = sheet.area.verticalScrollBar();
    std::optional<int> last;
    return QTest::qWaitFor([&] {
        const std::optional<int> top = topInView(sheet, index);
        if (top && *top >= 0 && *top < 60 && top == last)
            return true;
        last = top;
        if (top && *top >= 0 && *top < 60)
            return false;
        const int below = top ? *top : (sheet.list->rowAt(index - 1) || index >= sheet.list->made() ? 150 : -150);
        bar->setValue(bar->value() + qBound(-150, below, 150));
        return false;
    }, 20'000);
}

/// Every live row shows its own index at its own height.
void expectRowsAsMade(InASheet &sheet)
{
    int live = 0;
    for (int i = 0; i < sheet.list->made(); ++i) {
        if (auto *row = static_cast<QLabel *>(sheet.list->rowAt(i))) {
            EXPECT_EQ(row->text(), QStringLiteral("ROW %1").arg(i));
            EXPECT_EQ(row->height(), Counted::heightOf(i)) << i;
            ++live;
        }
    }
    EXPECT_EQ(live, sheet.list->live());
}

TEST(RowList, PagesFarOutOfViewAreDroppedAndMadeAgainTheSameWhenScrolledBack)
{
    InASheet sheet;
    Counted rows;
    sheet.list->reset(2000, rows.make());
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.list->rowAt(0) && sheet.list->rowAt(0)->isVisible(); }, testing_support::kPatienceMs));
    const int firstTop = *topInView(sheet, 0);
    QPointer<QWidget> first = sheet.list->rowAt(0);

    ASSERT_TRUE(scrollTo(sheet, 600));
    // The first rows are many screens above now: dropped, a gap of their height standing in.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, 10'000));
    EXPECT_EQ(sheet.list->rowAt(0), nullptr);
    EXPECT_EQ(rows.made.value(0), 1);
    expectRowsAsMade(sheet);

    // Back up: the same rows are made again, with the same texts and heights, where they were.
    ASSERT_TRUE(scrollTo(sheet, 10));
    const int top = *topInView(sheet, 10);
    // The rows above made again do not move what is in view.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.list->rowAt(0) != nullptr; }, 10'000));
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return topInView(sheet, 10) == top; }, 200));
    EXPECT_EQ(rows.made.value(0), 2);
    EXPECT_EQ(rows.made.value(10), 2);
    expectRowsAsMade(sheet);
    sheet.area.verticalScrollBar()->setValue(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return topInView(sheet, 0) == firstTop; }, testing_support::kPatienceMs));
}

TEST(RowList, TheLiveRowsStayBoundedWhateverWasScrolled)
{
    InASheet sheet;
    Counted rows;
    const int count = 5000;
    sheet.list->reset(count, rows.make());
    QScrollBar *bar = sheet.area.verticalScrollBar();
    int mostLive = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        bar->setValue(bar->maximum());
        mostLive = qMax(mostLive, sheet.list->live());
        return sheet.list->made() == count;
    }, 60'000));
    // Rows within a few screens of the view (a screen is about 8 rows here), in whole pages.
    const int bound = (2 * RowList::KeepScreens + 1) * 200 / 18 + 2 * RowList::BatchRows;
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.list->live() <= bound; }, 10'000)) << sheet.list->live();
    EXPECT_LE(mostLive, 2 * bound) << "dropped while scrolling, not only at the end";
    EXPECT_NE(sheet.list->rowAt(count - 1), nullptr);
    EXPECT_EQ(sheet.list->rowAt(0), nullptr);
    // Each row was made once on the way down.
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(rows.made.value(i), 1) << i;
    expectRowsAsMade(sheet);
}

TEST(RowList, MakeUpToAFarRowMakesOnlyItsPageAndTheRowsAboveComeWithoutMovingTheView)
{
    InASheet sheet;
    Counted rows;
    sheet.list->reset(20'000, rows.make());
    sheet.list->makeUpTo(15'000);
    EXPECT_LE(sheet.list->live(), 2 * RowList::BatchRows);
    EXPECT_EQ(rows.made.size(), sheet.list->live()) << "no row between was made";
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const std::optional<int> top = topInView(sheet, 15'000);
        return top && *top >= 0 && *top < sheet.area.viewport()->height();
    }, testing_support::kPatienceMs));
    // The rows above were never made: as the user scrolls up they are made, the view in place.
    ASSERT_TRUE(scrollTo(sheet, 14'990));
    const int top = *topInView(sheet, 14'990);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.list->rowAt(14'982) != nullptr; }, 10'000));
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return topInView(sheet, 14'990) == top; }, 200));
    EXPECT_LT(rows.made.size(), 400);
    expectRowsAsMade(sheet);
}

TEST(RowList, KeptRowsTheFocusedRowAndAnErrorCardNextToARowStay)
{
    InASheet sheet;
    QPointer<QLineEdit> typed;
    QPointer<ErrorCard> error;
    sheet.list->reset(3000, [&](int index, QWidget *parent) -> QWidget * {
        if (index == 100) {
            typed = new QLineEdit(parent);
            return typed.data();
        }
        auto *row = new QWidget(parent);
        auto *column = new QVBoxLayout(row);
        column->addWidget(new QLabel(QStringLiteral("ROW %1").arg(index), row));
        if (index == 200) {
            error = new ErrorCard(row);
            column->addWidget(error);
        }
        row->setFixedHeight(20);
        return row;
    });
    sheet.list->setKeep(5, true);
    QPointer<QWidget> kept = sheet.list->rowAt(5);
    ASSERT_TRUE(kept);
    sheet.list->makeUpTo(100);
    sheet.list->makeUpTo(200);
    sheet.list->makeUpTo(300);
    ASSERT_TRUE(typed);
    ASSERT_TRUE(error);
    typed->setFocus();
    typed->setText(QStringLiteral("half typed"));
    ASSERT_EQ(sheet.area.window()->focusWidget(), typed.data());
    QPointer<QWidget> plain = sheet.list->rowAt(300);

    sheet.list->makeUpTo(2500);
    ASSERT_TRUE(QTest::qWaitFor([&] { return plain.isNull(); }, 10'000)) << "a row far away without any of these is dropped";
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return kept && typed && error; }, 300));
    EXPECT_EQ(sheet.list->rowAt(5), kept.data());
    EXPECT_EQ(typed->text(), QStringLiteral("half typed"));

    // Unmarked and without the focus, they go too; the error card is the sheet's and stays.
    sheet.list->setKeep(5, false);
    typed->clearFocus();
    sheet.area.setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return kept.isNull() && typed.isNull(); }, 10'000));
    EXPECT_TRUE(error);
    sheet.list->reset(10, numberedRow);
    EXPECT_TRUE(error) << "a reset keeps it too, out of the list";
    EXPECT_FALSE(error->isVisible());
}

} // namespace

/// A list following records that change: the names shown, the rows made again counted.
struct Records {
    QStringList names;
    int makes = 0;
    RowList::MakeRow make()
    {
        return [this](int index, QWidget *parent) {
            ++makes;
            auto *label = new QLabel(names.at(index), parent);
            label->setFixedHeight(20);
            return label;
        };
    }
};

/// Every live row shows its record, and the list counts them all.
void expectRowsShow(InASheet &sheet, const Records &records, const char *name)
{
    EXPECT_EQ(sheet.list->count(), records.names.size()) << name;
    int live = 0;
    for (int i = 0; i < sheet.list->made(); ++i) {
        if (auto *row = static_cast<QLabel *>(sheet.list->rowAt(i))) {
            EXPECT_EQ(row->text(), records.names.at(i)) << name << " row " << i;
            ++live;
        }
    }
    EXPECT_EQ(live, sheet.list->live()) << name;
}

TEST(RowList, AChangedListIsPatchedInPlaceAndTheOtherRowsStay)
{
    enum Op { Insert, Remove, Replace };
    struct Case {
        const char *name;
        Op op;
        int first;
        int count;
        bool scrolled;   // the view far down, the first pages dropped into gaps
    };
    const int made = 3 * RowList::BatchRows;
    const Case cases[] = {
        {"insert at the top", Insert, 0, 1, false},
        {"insert within a live page", Insert, 5, 3, false},
        {"insert more than a page", Insert, 5, 5 * RowList::BatchRows, false},
        {"insert after the made rows", Insert, 1000, 4, false},
        {"insert into a dropped page", Insert, 3, 2, true},
        {"remove one", Remove, 2, 1, false},
        {"remove across pages", Remove, 5, RowList::BatchRows + 3, false},
        {"remove rows not made", Remove, 900, 10, false},
        {"remove from a dropped page", Remove, 1, 4, true},
        {"replace one", Replace, 3, 1, false},
        {"replace in a dropped page", Replace, 1, 2, true},
    };
    for (const Case &c : cases) {
        InASheet sheet;
        Records records;
        for (int i = 0; i < 1000; ++i)
            records.names << QStringLiteral("ROW %1").arg(i);
        sheet.list->reset(int(records.names.size()), records.make());
        QScrollBar *bar = sheet.area.verticalScrollBar();
        // At the top, the rows that fill the view (200 px of 20 px rows): how many more are made
        // below it depends on what a row cost, which a busy machine raises.
        const int viewRows = sheet.area.viewport()->height() / 20;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            bar->setValue(c.scrolled ? bar->maximum() : 0);
            return sheet.list->made() >= (c.scrolled ? 2 * made : viewRows);
        }, testing_support::kHeavyFixtureWaitMs)) << c.name;
        if (c.scrolled) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.list->rowAt(c.first); }, testing_support::kHeavyFixtureWaitMs)) << c.name;
        }
        // A row before the change (when live) keeps its widget.
        QPointer<QWidget> before = c.first > 0 ? sheet.list->rowAt(0) : nullptr;
        const int makesBefore = records.makes;
        switch (c.op) {
        case Insert:
            for (int i = 0; i < c.count; ++i)
                records.names.insert(c.first + i, QStringLiteral("NEW %1").arg(i));
            sheet.list->insertRows(c.first, c.count);
            break;
        case Remove:
            records.names.remove(c.first, c.count);
            sheet.list->removeRows(c.first, c.count);
            break;
        case Replace:
            for (int i = 0; i < c.count; ++i)
                records.names[c.first + i] = QStringLiteral("CHANGED %1").arg(i);
            sheet.list->replaceRows(c.first, c.count);
            break;
        }
        expectRowsShow(sheet, records, c.name);
        // Only the rows changed are made now, a page at most: never the list again.
        EXPECT_LE(records.makes - makesBefore, qMin(c.count, RowList::BatchRows)) << c.name;
        if (sheet.list->rowAt(0) && before) {
            EXPECT_EQ(sheet.list->rowAt(0), before.data()) << c.name;
        }
        // Scrolled through, every row then shows its record in order, the changed ones included.
        for (int top : {0, -1}) {
            ASSERT_TRUE(QTest::qWaitFor([&] {
                bar->setValue(top < 0 ? bar->maximum() : 0);
                return top < 0 ? sheet.list->made() == sheet.list->count() : sheet.list->rowAt(0) != nullptr;
            }, testing_support::kHeavyFixtureWaitMs)) << c.name;
            expectRowsShow(sheet, records, c.name);
        }
    }
}
