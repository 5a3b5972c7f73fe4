// Box drawing characters and block elements drawn from the cell's geometry: lines reach the
// cell's edges where their neighbours' do, blocks tile the cell, and in the view a row of full
// blocks or a frame has no seams.

#include "terminal/TerminalSurface.h"
#include "terminal/views/TerminalBoxDrawing.h"
#include "terminal/views/TerminalView.h"
#include "support/Patience.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const QColor kPaper(Qt::white);
const QColor kInk(Qt::black);

QImage drawn(char32_t ch, QSize cell, bool bold = false)
{
    QImage image(cell, QImage::Format_RGB32);
    image.fill(kPaper);
    QPainter painter(&image);
    EXPECT_TRUE(TerminalBoxDrawing::draw(painter, QRect(QPoint(0, 0), cell), ch, kInk, bold));
    return image;
}

bool inked(const QImage &image, int x, int y)
{
    return image.pixelColor(x, y) != kPaper;
}

// The ink along one edge of the cell, as a string of '#' and '.': what a neighbour's edge must
// match for lines to join.
enum Edge { Top, Right, Bottom, Left };
std::string edge(const QImage &image, Edge e)
{
    std::string s;
    const bool across = e == Top || e == Bottom;
    const int n = across ? image.width() : image.height();
    for (int i = 0; i < n; ++i) {
        const int x = across ? i : (e == Left ? 0 : image.width() - 1);
        const int y = across ? (e == Top ? 0 : image.height() - 1) : i;
        s += inked(image, x, y) ? '#' : '.';
    }
    return s;
}

std::string row(const QImage &image, int y)
{
    std::string s;
    for (int x = 0; x < image.width(); ++x)
        s += inked(image, x, y) ? '#' : '.';
    return s;
}

std::string column(const QImage &image, int x)
{
    std::string s;
    for (int y = 0; y < image.height(); ++y)
        s += inked(image, x, y) ? '#' : '.';
    return s;
}

// The strokes across a line: runs of ink.
int strokeCount(const std::string &pattern)
{
    int n = 0;
    for (size_t i = 0; i < pattern.size(); ++i)
        n += pattern[i] == '#' && (i == 0 || pattern[i - 1] != '#');
    return n;
}

const std::vector<QSize> kCellSizes = {{8, 17}, {7, 15}, {9, 18}, {10, 21}, {16, 32}, {13, 26}};

std::string sizeName(QSize s)
{
    return std::to_string(s.width()) + "x" + std::to_string(s.height());
}

// An arm's line as the straight characters draw it: '-' none, 'l' light, 'h' heavy, 'd' double.
char32_t straight(char kind, bool vertical)
{
    switch (kind) {
    case 'l':
        return vertical ? U'│' : U'─';
    case 'h':
        return vertical ? U'┃' : U'━';
    case 'd':
        return vertical ? U'║' : U'═';
    default:
        return 0;
    }
}

struct ArmsCase {
    char32_t ch;
    const char *arms; // up, right, down, left
};

// Corners, tees and crosses of every kind and mixture: each arm meets the straight line of its
// kind in the next cell, exactly; where there is no arm, nothing touches the edge.
TEST(BoxDrawing, EveryArmMeetsTheStraightLineOfItsKindAtTheEdge)
{
    const std::vector<ArmsCase> cases = {
        {U'─', "-l-l"}, {U'━', "-h-h"}, {U'│', "l-l-"}, {U'┃', "h-h-"}, {U'┌', "-ll-"}, {U'┍', "-hl-"},
        {U'┎', "-lh-"}, {U'┏', "-hh-"}, {U'┐', "--ll"}, {U'┘', "l--l"}, {U'└', "ll--"}, {U'┛', "h--h"},
        {U'├', "lll-"}, {U'┝', "lhl-"}, {U'┞', "hll-"}, {U'┟', "llh-"}, {U'┡', "hhl-"}, {U'┤', "l-ll"},
        {U'┩', "h-lh"}, {U'┬', "-lll"}, {U'┭', "-llh"}, {U'┲', "-hhl"}, {U'┴', "ll-l"}, {U'┺', "hh-l"},
        {U'┼', "llll"}, {U'╀', "hlll"}, {U'╃', "hllh"}, {U'╆', "lhhl"}, {U'╋', "hhhh"}, {U'═', "-d-d"},
        {U'║', "d-d-"}, {U'╒', "-dl-"}, {U'╓', "-ld-"}, {U'╔', "-dd-"}, {U'╕', "--ld"}, {U'╖', "--dl"},
        {U'╗', "--dd"}, {U'╘', "ld--"}, {U'╙', "dl--"}, {U'╚', "dd--"}, {U'╛', "l--d"}, {U'╜', "d--l"},
        {U'╝', "d--d"}, {U'╞', "ldl-"}, {U'╟', "dld-"}, {U'╠', "ddd-"}, {U'╡', "l-ld"}, {U'╢', "d-dl"},
        {U'╣', "d-dd"}, {U'╤', "-dld"}, {U'╥', "-ldl"}, {U'╦', "-ddd"}, {U'╧', "ld-d"}, {U'╨', "dl-l"},
        {U'╩', "dd-d"}, {U'╪', "ldld"}, {U'╫', "dldl"}, {U'╬', "dddd"}, {U'╴', "---l"}, {U'╵', "l---"},
        {U'╶', "-l--"}, {U'╷', "--l-"}, {U'╸', "---h"}, {U'╹', "h---"}, {U'╺', "-h--"}, {U'╻', "--h-"},
        {U'╼', "-h-l"}, {U'╽', "l-h-"}, {U'╾', "-l-h"}, {U'╿', "h-l-"},
        // Arcs meet light lines.
        {U'╭', "-ll-"}, {U'╮', "--ll"}, {U'╯', "l--l"}, {U'╰', "ll--"},
    };
    for (const QSize cell : kCellSizes) {
        for (const bool bold : {false, true}) {
            for (const ArmsCase &c : cases) {
                const QImage image = drawn(c.ch, cell, bold);
                const char *const edgeNames[] = {"top", "right", "bottom", "left"};
                for (int e = 0; e < 4; ++e) {
                    const bool vertical = e == Top || e == Bottom;
                    const char32_t line = straight(c.arms[e], vertical);
                    const std::string expected = line ? edge(drawn(line, cell, bold), Edge(e))
                                                      : std::string(size_t(vertical ? cell.width() : cell.height()), '.');
                    EXPECT_EQ(edge(image, Edge(e)), expected)
                        << "U+" << std::hex << quint32(c.ch) << std::dec << " " << edgeNames[e] << " edge, cell "
                        << sizeName(cell) << (bold ? " bold" : "");
                }
            }
        }
    }
}

// The straight lines themselves: across the whole cell, and heavy and double lines unlike light.
TEST(BoxDrawing, StraightLinesSpanTheCellAndTheirKindsDiffer)
{
    for (const QSize cell : kCellSizes) {
        const QImage light = drawn(U'─', cell), heavy = drawn(U'━', cell), twin = drawn(U'═', cell);
        // Every column of ─ is the same stroke, every row of │ too: no gap, no taper.
        const std::string left = edge(light, Left);
        EXPECT_NE(left.find('#'), std::string::npos) << sizeName(cell);
        for (int x = 0; x < cell.width(); ++x)
            EXPECT_EQ(column(light, x), left) << "x " << x << ", " << sizeName(cell);
        const auto count = [](const std::string &s) { return std::count(s.begin(), s.end(), '#'); };
        EXPECT_GT(count(edge(heavy, Left)), count(left)) << sizeName(cell);
        EXPECT_EQ(strokeCount(edge(twin, Left)), 2) << edge(twin, Left);
        EXPECT_EQ(strokeCount(edge(drawn(U'║', cell), Top)), 2) << sizeName(cell);
        const QImage bar = drawn(U'│', cell);
        const std::string top = edge(bar, Top);
        EXPECT_NE(top.find('#'), std::string::npos) << sizeName(cell);
        for (int y = 0; y < cell.height(); ++y)
            EXPECT_EQ(row(bar, y), top) << "y " << y << ", " << sizeName(cell);
    }
}

// The inside of joins: a cross of light lines is whole in the middle; a double cross leaves its
// middle open (four inner corners), while a single line crossing a double one goes through.
TEST(BoxDrawing, JoinsAreClosedWhereLinesGoThroughAndOpenBetweenDoubleStrokes)
{
    const QSize cell(9, 18);
    // Where the straight light lines are.
    const int lineY = int(edge(drawn(U'─', cell), Left).find('#'));
    const int lineX = int(edge(drawn(U'│', cell), Top).find('#'));
    const QImage cross = drawn(U'┼', cell);
    for (int x = 0; x < cell.width(); ++x)
        EXPECT_TRUE(inked(cross, x, lineY)) << x;
    for (int y = 0; y < cell.height(); ++y)
        EXPECT_TRUE(inked(cross, lineX, y)) << y;

    const QImage twin = drawn(U'╬', cell);
    EXPECT_FALSE(inked(twin, lineX, lineY)) << "the middle of ╬ is open";
    // ╪: the single vertical line runs through both strokes of the double horizontal one.
    const QImage through = drawn(U'╪', cell);
    for (int y = 0; y < cell.height(); ++y)
        EXPECT_TRUE(inked(through, lineX, y)) << y;
    // ╔: the outer corner is closed and the inner one too: the top-left of the ink is a corner.
    const QImage corner = drawn(U'╔', cell);
    const std::string top = edge(corner, Top);
    EXPECT_EQ(top, std::string(size_t(cell.width()), '.'));
    int firstRow = -1, firstCol = -1;
    for (int y = 0; y < cell.height() && firstRow < 0; ++y) {
        for (int x = 0; x < cell.width(); ++x) {
            if (inked(corner, x, y)) {
                firstRow = y;
                firstCol = x;
                break;
            }
        }
    }
    ASSERT_GE(firstRow, 0);
    for (int x = firstCol; x < cell.width(); ++x)
        EXPECT_TRUE(inked(corner, x, firstRow)) << "outer stroke from the corner to the right edge, x " << x;
    for (int y = firstRow; y < cell.height(); ++y)
        EXPECT_TRUE(inked(corner, firstCol, y)) << "outer stroke from the corner down, y " << y;
}

// Blocks: the full block is the whole cell; halves, quadrants and eighths tile it exactly.
TEST(BoxDrawing, BlocksTileTheCell)
{
    for (const QSize cell : kCellSizes) {
        const auto inkedCount = [&](const QImage &image) {
            int n = 0;
            for (int y = 0; y < cell.height(); ++y)
                for (int x = 0; x < cell.width(); ++x)
                    n += inked(image, x, y);
            return n;
        };
        const int all = cell.width() * cell.height();
        EXPECT_EQ(inkedCount(drawn(U'█', cell)), all) << sizeName(cell);
        // Pairs that complement each other, and sets that tile.
        const std::vector<std::vector<char32_t>> tilings = {
            {U'▀', U'▄'}, {U'▌', U'▐'}, {U'▘', U'▝', U'▖', U'▗'}, {U'▚', U'▞'}, {U'▙', U'▝'}, {U'▛', U'▗'},
            {U'▜', U'▖'}, {U'▟', U'▘'}, {U'▔', U'▇'}, {U'▉', U'▕'},
        };
        for (const auto &set : tilings) {
            std::vector<int> cover(size_t(all), 0);
            for (const char32_t ch : set) {
                const QImage image = drawn(ch, cell);
                for (int y = 0; y < cell.height(); ++y)
                    for (int x = 0; x < cell.width(); ++x)
                        cover[size_t(y * cell.width() + x)] += inked(image, x, y);
            }
            EXPECT_TRUE(std::all_of(cover.begin(), cover.end(), [](int n) { return n == 1; }))
                << "U+" << std::hex << quint32(set[0]) << std::dec << "... do not tile " << sizeName(cell);
        }
        // The lower eighths grow by about an eighth each, from the bottom; the left ones from the
        // left; the least one visible.
        int previous = 0;
        for (char32_t ch = U'▁'; ch <= U'█'; ++ch) {
            const QImage image = drawn(ch, cell);
            const int rows = inkedCount(image) / cell.width();
            EXPECT_GT(rows, previous) << "U+" << std::hex << quint32(ch);
            EXPECT_NEAR(rows, cell.height() * int(ch - 0x2580) / 8.0, 1.0);
            EXPECT_TRUE(inked(image, 0, cell.height() - 1));
            previous = rows;
        }
        previous = 0;
        for (char32_t ch = U'▏'; ch >= U'▉'; --ch) {
            const QImage image = drawn(ch, cell);
            const int columns = inkedCount(image) / cell.height();
            EXPECT_GE(columns, std::max(1, previous)) << "U+" << std::hex << quint32(ch); // 8 steps in fewer pixels
            EXPECT_NEAR(columns, cell.width() * int(0x2590 - ch) / 8.0, 1.0);
            EXPECT_TRUE(inked(image, 0, 0));
            previous = columns;
        }
    }
}

TEST(BoxDrawing, ShadesAreEvenAndDarkenInTurn)
{
    const QSize cell(8, 17);
    int previous = 256;
    for (const char32_t ch : {U'░', U'▒', U'▓'}) {
        const QImage image = drawn(ch, cell);
        const QColor c = image.pixelColor(0, 0);
        for (int y = 0; y < cell.height(); ++y) {
            for (int x = 0; x < cell.width(); ++x)
                ASSERT_EQ(image.pixelColor(x, y), c) << "even, without a pattern that would show seams";
        }
        EXPECT_LT(c.red(), previous);
        EXPECT_GT(c.red(), 0);
        previous = c.red();
    }
}

TEST(BoxDrawing, NothingIsDrawnOutsideTheCellAndOtherCharactersAreLeftAlone)
{
    QImage image(40, 40, QImage::Format_RGB32);
    const QRect cell(10, 10, 9, 18);
    for (char32_t ch = 0x2500; ch <= 0x259f; ++ch) {
        image.fill(kPaper);
        {
            QPainter painter(&image);
            ASSERT_TRUE(TerminalBoxDrawing::draw(painter, cell, ch, kInk, true)) << std::hex << quint32(ch);
        }
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (!cell.contains(x, y)) {
                    ASSERT_FALSE(inked(image, x, y)) << "U+" << std::hex << quint32(ch) << std::dec << " at " << x
                                                     << "," << y;
                }
            }
        }
    }
    // Every character side by side, 16 a row with a cell of space between rows, to look at.
    QImage sheet(16 * 9 * 2, 10 * 18 * 2, QImage::Format_RGB32);
    sheet.fill(kPaper);
    {
        QPainter painter(&sheet);
        for (char32_t ch = 0x2500; ch <= 0x259f; ++ch) {
            const int i = int(ch - 0x2500);
            TerminalBoxDrawing::draw(painter, QRect(i % 16 * 9, i / 16 * 36, 9, 18), ch, kInk);
            TerminalBoxDrawing::draw(painter, QRect(144 + i % 16 * 9, i / 16 * 36, 9, 18), ch, kInk, true);
        }
    }
    sheet.scaled(sheet.size() * 4).save(QDir::current().filePath("terminal_box_drawing.png"));

    image.fill(kPaper);
    QPainter painter(&image);
    for (const char32_t ch : {U'A', U'\u24ff', U'\u25a0', U'\u2800'}) {
        EXPECT_FALSE(TerminalBoxDrawing::covers(ch));
        EXPECT_FALSE(TerminalBoxDrawing::draw(painter, cell, ch, kInk));
    }
    painter.end();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ASSERT_FALSE(inked(image, x, y));
}

// In the view: what Claude Code's mascot and every program's frames are made of.
class BoxView : public testing::Test {
protected:
    void SetUp() override
    {
        view.setBackgroundColor(Qt::white);
        view.setTextColor(Qt::black);
        view.resize(view.cellSize().width() * 20, view.cellSize().height() * 8);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, testing_support::kPatienceMs));
        cell = view.cellSize();
    }
    QImage grab(const char *name)
    {
        const QImage image = view.grab().toImage();
        image.scaled(image.size() * 4).save(QDir::current().filePath(QString::fromLatin1(name))); // to look at
        return image;
    }
    QRect cells(int row, int col, int count = 1, int rows = 1) const
    {
        return QRect(col * cell.width(), row * cell.height(), count * cell.width(), rows * cell.height());
    }
    TerminalView view;
    QSize cell;
};

TEST_F(BoxView, ARowOfFullBlocksHasNoSeams)
{
    // Orange blocks on two rows, as the mascot is drawn.
    view.surface()->feed("\x1b[38;2;215;119;87m\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88"
                         "\r\n\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\x1b[0m\r\n\x1b[?25l");
    const QImage image = grab("terminal_view_blocks.png");
    const QRect area = cells(0, 0, 6, 2);
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ASSERT_EQ(image.pixelColor(x, y), QColor(215, 119, 87)) << "a seam at " << x << "," << y;
    EXPECT_EQ(image.pixelColor(area.right() + 1, area.top()), QColor(Qt::white)) << "and nothing past the blocks";
}

TEST_F(BoxView, AFrameJoinsCellToCellAndRowToRow)
{
    // ┌──┐ / │  │ / └──┘
    view.surface()->feed("\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x80\xe2\x94\x90\r\n"
                         "\xe2\x94\x82  \xe2\x94\x82\r\n"
                         "\xe2\x94\x94\xe2\x94\x80\xe2\x94\x80\xe2\x94\x98\r\n\x1b[?25l");
    const QImage image = grab("terminal_view_frame.png");
    const QColor black(Qt::black);
    // The top line: some pixel row is ink from the middle of the first cell to the middle of the
    // last, through the cells' borders.
    const auto rowWhole = [&](int row) {
        for (int y = row * cell.height(); y < (row + 1) * cell.height(); ++y) {
            bool whole = true;
            for (int x = cell.width() / 2 + 1; x < 3 * cell.width() + cell.width() / 2 && whole; ++x)
                whole = image.pixelColor(x, y) == black;
            if (whole)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(rowWhole(0)) << "the top line is unbroken";
    EXPECT_TRUE(rowWhole(2)) << "the bottom line is unbroken";
    // The sides: a pixel column is ink from the middle of the top row to the middle of the bottom.
    const auto columnWhole = [&](int col) {
        for (int x = col * cell.width(); x < (col + 1) * cell.width(); ++x) {
            bool whole = true;
            for (int y = cell.height() / 2 + 1; y < 2 * cell.height() + cell.height() / 2 && whole; ++y)
                whole = image.pixelColor(x, y) == black;
            if (whole)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(columnWhole(0)) << "the left side is unbroken, and meets the corners";
    EXPECT_TRUE(columnWhole(3)) << "the right side is unbroken, and meets the corners";
    // Inside the frame: paper.
    const QRect inside = cells(1, 1, 2);
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ASSERT_EQ(image.pixelColor(x, y), QColor(Qt::white)) << x << "," << y;
}

TEST_F(BoxView, ColourInverseBoldAndTheLineCharacterSetAreHonoured)
{
    // Red blocks; an inverse block (paper-coloured on ink); a bold line beside a plain one; and the
    // DEC line drawing set's "q" (a horizontal line), drawn like U+2500.
    view.surface()->feed("\x1b[31m\xe2\x96\x88\x1b[0m \x1b[7m\xe2\x96\x88\x1b[0m "
                         "\xe2\x94\x80\x1b[1m\xe2\x94\x80\x1b[0m \x1b(0q\x1b(B\r\n\x1b[?25l");
    const QImage image = grab("terminal_view_box_looks.png");
    const auto centre = [&](int col) {
        return image.pixelColor(col * cell.width() + cell.width() / 2, cell.height() / 2);
    };
    EXPECT_EQ(centre(0), QColor(0xcd, 0, 0));
    const QRect inverse = cells(0, 2);
    for (int y = inverse.top(); y <= inverse.bottom(); ++y)
        for (int x = inverse.left(); x <= inverse.right(); ++x)
            ASSERT_EQ(image.pixelColor(x, y), QColor(Qt::white)) << "inverse: a paper-coloured block on ink";
    const auto thickness = [&](int col) {
        int n = 0;
        for (int y = 0; y < cell.height(); ++y)
            n += image.pixelColor(col * cell.width(), y) != QColor(Qt::white);
        return n;
    };
    EXPECT_GT(thickness(4), 0);
    EXPECT_GT(thickness(5), thickness(4)) << "bold draws a heavier stroke";
    EXPECT_EQ(image.copy(cells(0, 7)), image.copy(cells(0, 4))) << "the DEC set's line is the same line";
}

} // namespace
