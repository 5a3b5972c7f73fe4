// The long list: rows are made as they come into view, never all at once, and a reset drops
// what was made.

#include "ui/RowList.h"

#include "support/Quiet.h"

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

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
        if (count > 0)
            ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.list->rowAt(0)->isVisible(); }, 5000)) << count;
        // One batch (its rows, or fewer when the machine is slow and the batch ran out of time),
        // and no more while the view stays where it is.
        EXPECT_TRUE(testing_support::holdsThroughout(
            [&] { return sheet.list->made() <= qMin(count, RowList::BatchRows); }, 300)) << count;
        const int made = sheet.list->made();
        EXPECT_EQ(made > 0, count > 0) << count;
        auto *more = sheet.list->findChild<QLabel *>(QStringLiteral("moreRows"));
        ASSERT_NE(more, nullptr);
        EXPECT_EQ(more->isVisible(), count > made) << count;
        if (count > made)
            EXPECT_EQ(more->text(), QStringLiteral("%1 MORE ROWS BELOW").arg(count - made));
    }
}

TEST(RowList, ScrollingToTheEndMakesTheNextRowsUntilAllAreMade)
{
    InASheet sheet;
    const int count = 3 * RowList::BatchRows + 7;
    sheet.list->reset(count, numberedRow);
    QScrollBar *bar = sheet.area.verticalScrollBar();
    while (sheet.list->made() < count) {
        const int before = sheet.list->made();
        // As a user does: scrolls to the end of what is there once it is laid out.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            bar->setValue(bar->maximum());
            return sheet.list->made() > before;
        }, 5000)) << before;
        EXPECT_LE(sheet.list->made() - before, RowList::BatchRows);
    }
    EXPECT_EQ(sheet.list->made(), count);
    EXPECT_FALSE(sheet.list->findChild<QLabel *>(QStringLiteral("moreRows"))->isVisible());
    // In order, each once.
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(static_cast<QLabel *>(sheet.list->rowAt(i))->text(), QStringLiteral("ROW %1").arg(i));
}

TEST(RowList, WithoutAScrollAreaEveryRowIsMadeInBatches)
{
    QWidget window;
    auto *list = new RowList(0, &window);
    (new QVBoxLayout(&window))->addWidget(list);
    window.show();
    list->reset(5 * RowList::BatchRows, numberedRow);
    EXPECT_LE(list->made(), RowList::BatchRows);
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->made() == 5 * RowList::BatchRows; }, 5000));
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
    // Made page by page: up to the end of the page holding row 700.
    EXPECT_GE(sheet.list->made(), 701);
    EXPECT_LE(sheet.list->made(), 701 + RowList::BatchRows);
    ASSERT_NE(sheet.list->rowAt(700), nullptr);
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheet.list->rowAt(700)->isVisible());
}

} // namespace
