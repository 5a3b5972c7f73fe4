// The cache of drawn clusters: a cluster drawn again in another font size or at another pixel
// ratio is drawn anew, what is drawn stays in its cells, and the cache keeps to its bound.

#include "terminal/views/TerminalClusterCache.h"

#include <QFontDatabase>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

// The ink's bounds in an image on white paper, in device pixels (empty when there is none).
QRect inkBounds(const QImage &image)
{
    int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y) == QColor(Qt::white))
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

QFont fixedFont(int pixelSize)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixelSize);
    return font;
}

// Draws into a white image of `size` (logical pixels) at `dpr`, and returns it.
QImage drawn(TerminalClusterCache &cache, QSize size, qreal dpr, const QRect &cells, int ascent, const QString &text,
             const QFont &font, const QColor &ink = Qt::black, bool centre = false)
{
    QImage image(size * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::white);
    QPainter painter(&image);
    cache.draw(painter, cells, ascent, text, font, ink, centre);
    painter.end();
    return image;
}

// "é" as a letter and a combining mark, the kind of cluster the view draws from the cache.
const QString kCluster = QStringLiteral("e\u0301");

TEST(ClusterCache, TheSameClusterInAnotherFontSizeIsDrawnAnew)
{
    TerminalClusterCache cache;
    const QRect cells(0, 0, 60, 60);
    const QRect small = inkBounds(drawn(cache, {60, 60}, 1, cells, 45, kCluster, fixedFont(12)));
    const QRect again = inkBounds(drawn(cache, {60, 60}, 1, cells, 45, kCluster, fixedFont(12)));
    const QRect large = inkBounds(drawn(cache, {60, 60}, 1, cells, 45, kCluster, fixedFont(36)));
    ASSERT_FALSE(small.isEmpty());
    EXPECT_EQ(again, small) << "drawn again from the cache, the same";
    EXPECT_GE(large.height(), 2 * small.height()) << "not the small one from the cache";
    EXPECT_GE(large.width(), 2 * small.width());
}

TEST(ClusterCache, TheSameClusterAtAnotherPixelRatioIsDrawnAnewAtThatRatio)
{
    TerminalClusterCache cache;
    const QRect cells(0, 0, 40, 40);
    const QFont font = fixedFont(28);
    const QImage once = drawn(cache, {40, 40}, 1, cells, 30, kCluster, font);
    const QImage twice = drawn(cache, {40, 40}, 2, cells, 30, kCluster, font);
    const QRect inkOnce = inkBounds(once);
    const QRect inkTwice = inkBounds(twice);
    ASSERT_FALSE(inkOnce.isEmpty());
    // The same place, in twice the device pixels ...
    EXPECT_NEAR(inkTwice.left(), 2 * inkOnce.left(), 3);
    EXPECT_NEAR(inkTwice.right(), 2 * inkOnce.right() + 1, 3);
    EXPECT_NEAR(inkTwice.bottom(), 2 * inkOnce.bottom() + 1, 3);
    // ... with detail of its own, not the one-ratio pixmap blown up (every 2 x 2 block one colour).
    bool finer = false;
    for (int y = 0; y + 1 < twice.height() && !finer; y += 2) {
        for (int x = 0; x + 1 < twice.width() && !finer; x += 2) {
            const QRgb p = twice.pixel(x, y);
            finer = twice.pixel(x + 1, y) != p || twice.pixel(x, y + 1) != p || twice.pixel(x + 1, y + 1) != p;
        }
    }
    EXPECT_TRUE(finer);
}

TEST(ClusterCache, WhatIsDrawnStaysInItsCellsFromTheLeftCentredOrSqueezed)
{
    TerminalClusterCache cache;
    const QFont font = fixedFont(16);
    const QRect cells(20, 0, 40, 24); // in a 100 x 24 image
    struct Case {
        const char *name;
        QString text;
        bool centre;
    };
    for (const Case &c : {Case{"narrow, from the left", QStringLiteral("x"), false},
                          Case{"narrow, centred", QStringLiteral("x"), true},
                          Case{"too wide, squeezed", QStringLiteral("WWWWWWWWWW"), false},
                          Case{"too wide, centred and squeezed", QStringLiteral("WWWWWWWWWW"), true}}) {
        const QRect ink = inkBounds(drawn(cache, {100, 24}, 1, cells, 18, c.text, font, Qt::black, c.centre));
        ASSERT_FALSE(ink.isEmpty()) << c.name;
        EXPECT_GE(ink.left(), cells.left()) << c.name;
        EXPECT_LE(ink.right(), cells.right()) << c.name;
        if (c.text.size() > 1) {
            EXPECT_LE(ink.left(), cells.left() + 3) << c.name << ": fills its cells";
            EXPECT_GE(ink.right(), cells.right() - 3) << c.name << ": fills its cells";
        } else if (c.centre) {
            EXPECT_NEAR((ink.left() + ink.right()) / 2, cells.center().x(), 3) << c.name;
        } else {
            EXPECT_LE(ink.left(), cells.left() + 4) << c.name;
        }
    }
}

// The largest difference of one colour channel between two images of one size.
int largestDifference(const QImage &a, const QImage &b)
{
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q))});
        }
    }
    return largest;
}

TEST(ClusterCache, EachInkLooksAsTheTextDrawnStraightInIt)
{
    // One cache draws a text in several inks, one after the other: each must look as the text
    // drawn straight onto the paper in that ink, whatever ink it was drawn in before.
    TerminalClusterCache cache;
    const QFont font = fixedFont(20);
    const QRect cells(0, 0, 40, 30);
    for (const QString &text : {kCluster, QStringLiteral("\u6f22"), QStringLiteral("a\u030a\u0323")}) {
        for (const QColor &ink : {QColor(Qt::black), QColor(200, 30, 30), QColor(30, 60, 220), QColor(Qt::black)}) {
            const QImage cached = drawn(cache, {40, 30}, 1, cells, 22, text, font, ink);
            QImage straight(40, 30, QImage::Format_ARGB32_Premultiplied);
            straight.fill(Qt::white);
            {
                QPainter painter(&straight);
                painter.setRenderHint(QPainter::TextAntialiasing);
                painter.setFont(font);
                painter.setPen(ink);
                painter.drawText(QPointF(0, 22), text);
            }
            ASSERT_FALSE(inkBounds(cached).isEmpty()) << qPrintable(text);
            EXPECT_EQ(inkBounds(cached), inkBounds(straight)) << qPrintable(text) << " in " << qPrintable(ink.name());
            EXPECT_LE(largestDifference(cached, straight), 2) << qPrintable(text) << " in " << qPrintable(ink.name());
        }
    }
}

TEST(ClusterCache, ColourEmojiAreDrawnInTheirOwnColoursWhateverTheInk)
{
    if (!QFontDatabase::families().contains(QStringLiteral("Noto Color Emoji")))
        GTEST_SKIP() << "no colour emoji font on this system";
    const QFont font = fixedFont(20);
    const QString emoji = QStringLiteral("\U0001F680"); // a rocket
    TerminalClusterCache cache;
    const QRect cells(0, 0, 40, 30);
    const QImage red = drawn(cache, {40, 30}, 1, cells, 22, emoji, font, QColor(200, 30, 30));
    const QImage blue = drawn(cache, {40, 30}, 1, cells, 22, emoji, font, QColor(30, 60, 220));
    ASSERT_FALSE(inkBounds(red).isEmpty());
    bool coloured = false;
    for (int y = 0; y < red.height() && !coloured; ++y)
        for (int x = 0; x < red.width() && !coloured; ++x)
            coloured = qRed(red.pixel(x, y)) != qGreen(red.pixel(x, y)) || qGreen(red.pixel(x, y)) != qBlue(red.pixel(x, y));
    EXPECT_TRUE(coloured) << "the emoji's own colours";
    EXPECT_EQ(red, blue) << "the same picture in any ink";
    // As the font draws it straight onto the paper.
    QImage straight(40, 30, QImage::Format_ARGB32_Premultiplied);
    straight.fill(Qt::white);
    {
        QPainter painter(&straight);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setFont(font);
        painter.setPen(QColor(30, 60, 220));
        painter.drawText(QPointF(0, 22), emoji);
    }
    EXPECT_LE(largestDifference(blue, straight), 2);
}

TEST(ClusterCache, KeepsToItsBoundInBytesAndStillDrawsWhatDoesNotFit)
{
    constexpr qsizetype budget = 64 * 1024;
    TerminalClusterCache cache(budget);
    const QFont font = fixedFont(14);
    const QRect cells(0, 0, 20, 20); // 1,600 bytes a pixmap
    for (char16_t c = 0x4E00; c < 0x4E00 + 500; ++c) {
        drawn(cache, {20, 20}, 1, cells, 15, QString(QChar(c)), font);
        ASSERT_LE(cache.bytes(), budget);
    }
    EXPECT_GT(cache.count(), 10);
    EXPECT_LT(cache.count(), 500);

    // Larger than the whole budget: drawn, not kept.
    TerminalClusterCache tiny(1024);
    const QImage image = drawn(tiny, {60, 60}, 1, QRect(0, 0, 60, 60), 45, kCluster, fixedFont(36));
    EXPECT_FALSE(inkBounds(image).isEmpty());
    EXPECT_EQ(tiny.count(), 0);
}

} // namespace
