// The long text: as tall as a short text, capped and scrolling for a long one, and left alone
// when given the text it already shows.

#include "ui/LongText.h"
#include "support/Patience.h"

#include <QApplication>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace {

QString lines(int count)
{
    QStringList all;
    for (int i = 0; i < count; ++i)
        all << QStringLiteral("+ line %1 of the diff").arg(i);
    return all.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

TEST(LongText, IsAsTallAsItsLinesUpToItsCap)
{
    LongText text(nullptr, 10);
    text.resize(400, text.height());
    text.setText(lines(1));
    const int one = text.height();
    EXPECT_EQ(text.text(), QStringLiteral("+ line 0 of the diff"));   // no empty last line
    text.setText(lines(3));
    EXPECT_GT(text.height(), 2 * one);
    text.setText(lines(8000));
    const int capped = text.height();
    text.setText(lines(20000));
    EXPECT_EQ(text.height(), capped);
    EXPECT_LT(capped, 12 * one);
}

TEST(LongText, AHugeTextShowsAndScrollsAndTheSameTextKeepsThePlace)
{
    LongText text(nullptr, 12);
    text.resize(400, text.height());
    text.show();
    text.setText(QString(300000, QLatin1Char('x')) + QLatin1Char('\n') + lines(2000));
    QCoreApplication::processEvents();
    QScrollBar *bar = text.verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }, testing_support::kPatienceMs));
    bar->setValue(bar->maximum() / 2);
    const int place = bar->value();
    text.setText(text.text() + QLatin1Char('\n'));   // the same text, as a refresh sends it
    EXPECT_EQ(bar->value(), place);
}

} // namespace
