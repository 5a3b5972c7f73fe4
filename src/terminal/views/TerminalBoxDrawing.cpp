#include "terminal/views/TerminalBoxDrawing.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRect>

#include <algorithm>
#include <array>

namespace TerminalBoxDrawing {

namespace {

// The kind of line an arm of a box drawing character has, from the cell's centre to one edge.
enum Kind : quint8 { None = 0, Light = 1, Heavy = 2, Double = 3 };
enum Arm { Up = 0, Right = 1, Down = 2, Left = 3 };

constexpr quint8 arms(int up, int right, int down, int left)
{
    return quint8(up | right << 2 | down << 4 | left << 6);
}
constexpr Kind armOf(quint8 arms, Arm arm)
{
    return Kind(arms >> (2 * arm) & 3);
}

// U+2500 to U+257F: each character's four arms. Zero for the ones drawn otherwise (dashes, arcs,
// diagonals).
constexpr std::array<quint8, 0x80> kArms = {
    arms(0, 1, 0, 1), arms(0, 2, 0, 2), arms(1, 0, 1, 0), arms(2, 0, 2, 0), // ─ ━ │ ┃
    0, 0, 0, 0, 0, 0, 0, 0,                                                 // dashes
    arms(0, 1, 1, 0), arms(0, 2, 1, 0), arms(0, 1, 2, 0), arms(0, 2, 2, 0), // ┌ ┍ ┎ ┏
    arms(0, 0, 1, 1), arms(0, 0, 1, 2), arms(0, 0, 2, 1), arms(0, 0, 2, 2), // ┐ ┑ ┒ ┓
    arms(1, 1, 0, 0), arms(1, 2, 0, 0), arms(2, 1, 0, 0), arms(2, 2, 0, 0), // └ ┕ ┖ ┗
    arms(1, 0, 0, 1), arms(1, 0, 0, 2), arms(2, 0, 0, 1), arms(2, 0, 0, 2), // ┘ ┙ ┚ ┛
    arms(1, 1, 1, 0), arms(1, 2, 1, 0), arms(2, 1, 1, 0), arms(1, 1, 2, 0), // ├ ┝ ┞ ┟
    arms(2, 1, 2, 0), arms(2, 2, 1, 0), arms(1, 2, 2, 0), arms(2, 2, 2, 0), // ┠ ┡ ┢ ┣
    arms(1, 0, 1, 1), arms(1, 0, 1, 2), arms(2, 0, 1, 1), arms(1, 0, 2, 1), // ┤ ┥ ┦ ┧
    arms(2, 0, 2, 1), arms(2, 0, 1, 2), arms(1, 0, 2, 2), arms(2, 0, 2, 2), // ┨ ┩ ┪ ┫
    arms(0, 1, 1, 1), arms(0, 1, 1, 2), arms(0, 2, 1, 1), arms(0, 2, 1, 2), // ┬ ┭ ┮ ┯
    arms(0, 1, 2, 1), arms(0, 1, 2, 2), arms(0, 2, 2, 1), arms(0, 2, 2, 2), // ┰ ┱ ┲ ┳
    arms(1, 1, 0, 1), arms(1, 1, 0, 2), arms(1, 2, 0, 1), arms(1, 2, 0, 2), // ┴ ┵ ┶ ┷
    arms(2, 1, 0, 1), arms(2, 1, 0, 2), arms(2, 2, 0, 1), arms(2, 2, 0, 2), // ┸ ┹ ┺ ┻
    arms(1, 1, 1, 1), arms(1, 1, 1, 2), arms(1, 2, 1, 1), arms(1, 2, 1, 2), // ┼ ┽ ┾ ┿
    arms(2, 1, 1, 1), arms(1, 1, 2, 1), arms(2, 1, 2, 1), arms(2, 1, 1, 2), // ╀ ╁ ╂ ╃
    arms(2, 2, 1, 1), arms(1, 1, 2, 2), arms(1, 2, 2, 1), arms(2, 2, 1, 2), // ╄ ╅ ╆ ╇
    arms(1, 2, 2, 2), arms(2, 1, 2, 2), arms(2, 2, 2, 1), arms(2, 2, 2, 2), // ╈ ╉ ╊ ╋
    0, 0, 0, 0,                                                             // dashes
    arms(0, 3, 0, 3), arms(3, 0, 3, 0), arms(0, 3, 1, 0), arms(0, 1, 3, 0), // ═ ║ ╒ ╓
    arms(0, 3, 3, 0), arms(0, 0, 1, 3), arms(0, 0, 3, 1), arms(0, 0, 3, 3), // ╔ ╕ ╖ ╗
    arms(1, 3, 0, 0), arms(3, 1, 0, 0), arms(3, 3, 0, 0), arms(1, 0, 0, 3), // ╘ ╙ ╚ ╛
    arms(3, 0, 0, 1), arms(3, 0, 0, 3), arms(1, 3, 1, 0), arms(3, 1, 3, 0), // ╜ ╝ ╞ ╟
    arms(3, 3, 3, 0), arms(1, 0, 1, 3), arms(3, 0, 3, 1), arms(3, 0, 3, 3), // ╠ ╡ ╢ ╣
    arms(0, 3, 1, 3), arms(0, 1, 3, 1), arms(0, 3, 3, 3), arms(1, 3, 0, 3), // ╤ ╥ ╦ ╧
    arms(3, 1, 0, 1), arms(3, 3, 0, 3), arms(1, 3, 1, 3), arms(3, 1, 3, 1), // ╨ ╩ ╪ ╫
    arms(3, 3, 3, 3),                                                       // ╬
    0, 0, 0, 0,                                                             // arcs
    0, 0, 0,                                                                // diagonals
    arms(0, 0, 0, 1), arms(1, 0, 0, 0), arms(0, 1, 0, 0), arms(0, 0, 1, 0), // ╴ ╵ ╶ ╷
    arms(0, 0, 0, 2), arms(2, 0, 0, 0), arms(0, 2, 0, 0), arms(0, 0, 2, 0), // ╸ ╹ ╺ ╻
    arms(0, 2, 0, 1), arms(1, 0, 2, 0), arms(0, 1, 0, 2), arms(2, 0, 1, 0), // ╼ ╽ ╾ ╿
};
static_assert(kArms[0x0c] == arms(0, 1, 1, 0) && kArms[0x4b] == arms(2, 2, 2, 2) &&
                  kArms[0x50] == arms(0, 3, 0, 3) && kArms[0x6c] == arms(3, 3, 3, 3) &&
                  kArms[0x74] == arms(0, 0, 0, 1) && kArms[0x7f] == arms(2, 0, 1, 0),
              "the table's rows are where their characters are");

// One line's strokes across it: a light or heavy line has one, a double line two; each is the
// interval [from, to) of pixels across the line.
struct Strokes {
    int count = 0;
    int from[2] = {};
    int to[2] = {};
    int first() const { return from[0]; }
    int firstEnd() const { return to[0]; }
    int last() const { return from[count - 1]; }
    int lastEnd() const { return to[count - 1]; }
};

class Geometry {
public:
    Geometry(int width, int height, bool bold) : w(width), h(height)
    {
        // The font's stroke, about: one pixel in the usual cell, more in larger ones.
        light = std::max(1, (w + 4) / 9);
        heavy = 2 * light;
        if (bold) {
            const int extra = std::max(1, light / 2);
            light += extra;
            heavy += extra;
        }
    }

    int thickness(Kind kind) const { return kind == Heavy ? heavy : light; }

    // The strokes of a line of `kind` centred across `size` pixels. Every cell of one size puts
    // them at the same place, so lines meet their neighbours' exactly.
    Strokes strokes(Kind kind, int size) const
    {
        Strokes s;
        if (kind == None)
            return s;
        // Lines keep clear of the cell's sides, so that parallel lines in neighbouring cells
        // stay apart.
        const int room = std::max(1, size - 2);
        if (kind == Double) {
            const int t = std::max(1, std::min(light, room / 3));
            const int start = (size - 3 * t) / 2;
            s.count = 2;
            s.from[0] = start;
            s.to[0] = start + t;
            s.from[1] = start + 2 * t;
            s.to[1] = start + 3 * t;
            return s;
        }
        const int t = std::min(thickness(kind), room);
        s.count = 1;
        s.from[0] = (size - t) / 2;
        s.to[0] = s.from[0] + t;
        return s;
    }

    // How far a stroke of an arm reaches towards the cell's centre, along the arm's axis of
    // `along` pixels. `lesser`/`greater`: the perpendicular arms on the side of the stroke with
    // the lower / higher coordinates; `opposite`: the arm that continues this one; `towardsEnd`:
    // the arm runs from the centre to the higher coordinates (right, down). Returns the arm's
    // interval [from, to) along its axis.
    std::pair<int, int> reach(Kind kind, int stroke, bool towardsEnd, Kind lesser, Kind greater, Kind opposite,
                              int along) const
    {
        int inner;
        if (kind != Double) {
            if (opposite != None) {
                // A line that goes on through the centre crosses whatever meets it there.
                const int t = thickness(kind);
                inner = towardsEnd ? (along - t) / 2 : (along - t) / 2 + t;
            } else if (lesser != None && greater != None) {
                // A tee: up to the stroke of the crossing line nearest to this arm.
                const Strokes a = strokes(lesser, along), b = strokes(greater, along);
                inner = towardsEnd ? std::min(a.last(), b.last()) : std::max(a.firstEnd(), b.firstEnd());
            } else if (lesser != None || greater != None) {
                // A corner: over the whole of the line it turns into.
                const Strokes a = strokes(lesser != None ? lesser : greater, along);
                inner = towardsEnd ? a.first() : a.lastEnd();
            } else {
                const int t = thickness(kind);
                inner = towardsEnd ? (along - t) / 2 : (along - t) / 2 + t;
            }
        } else {
            const Kind near = stroke == 0 ? lesser : greater;
            const Kind far = stroke == 0 ? greater : lesser;
            if (near != None) {
                // The stroke turns into the line on its side: inner corners.
                const Strokes n = strokes(near, along);
                inner = towardsEnd ? n.last() : n.firstEnd();
            } else if (opposite != None) {
                inner = along / 2; // goes on straight
            } else if (far != None) {
                // The outer stroke of a corner: over the far line's outer stroke.
                const Strokes f = strokes(far, along);
                inner = towardsEnd ? f.first() : f.lastEnd();
            } else {
                inner = along / 2;
            }
        }
        return towardsEnd ? std::pair{inner, along} : std::pair{0, inner};
    }

    // Pixel positions of eighths across the cell, the same rounding for a block and its
    // complement, so that halves and quadrants tile the cell exactly.
    int eighthX(int k) const { return (w * k + 4) / 8; }
    int eighthY(int k) const { return (h * k + 4) / 8; }

    int w, h;
    int light = 1, heavy = 2;
};

class Painter {
public:
    Painter(QPainter &painter, const QRect &cell, const QColor &ink) : p(painter), cell(cell), ink(ink) {}

    void fill(int x0, int y0, int x1, int y1) const { fill(x0, y0, x1, y1, ink); }
    void fill(int x0, int y0, int x1, int y1, const QColor &colour) const
    {
        const QRect r = QRect(cell.left() + x0, cell.top() + y0, x1 - x0, y1 - y0).intersected(cell);
        if (!r.isEmpty())
            p.fillRect(r, colour);
    }

    QPainter &p;
    const QRect &cell;
    const QColor &ink;
};

void drawArms(const Painter &out, const Geometry &g, quint8 arms)
{
    const Kind up = armOf(arms, Up), right = armOf(arms, Right), down = armOf(arms, Down), left = armOf(arms, Left);
    // Horizontal arms: their strokes lie across the cell's height, they run along its width.
    const auto horizontal = [&](Kind kind, bool towardsEnd, Kind opposite) {
        const Strokes across = g.strokes(kind, g.h);
        for (int i = 0; i < across.count; ++i) {
            const auto [x0, x1] = g.reach(kind, i, towardsEnd, up, down, opposite, g.w);
            out.fill(x0, across.from[i], x1, across.to[i]);
        }
    };
    const auto vertical = [&](Kind kind, bool towardsEnd, Kind opposite) {
        const Strokes across = g.strokes(kind, g.w);
        for (int i = 0; i < across.count; ++i) {
            const auto [y0, y1] = g.reach(kind, i, towardsEnd, left, right, opposite, g.h);
            out.fill(across.from[i], y0, across.to[i], y1);
        }
    };
    if (left != None)
        horizontal(left, false, right);
    if (right != None)
        horizontal(right, true, left);
    if (up != None)
        vertical(up, false, down);
    if (down != None)
        vertical(down, true, up);
}

// A dashed line through the whole cell, broken into `dashes` pieces with gaps after each, so the
// rhythm goes on from cell to cell.
void drawDashes(const Painter &out, const Geometry &g, Kind kind, bool horizontal, int dashes)
{
    const int along = horizontal ? g.w : g.h;
    const Strokes across = g.strokes(kind, horizontal ? g.h : g.w);
    const int gap = std::max(1, (along + dashes * 2) / (dashes * 4));
    for (int i = 0; i < dashes; ++i) {
        const int from = along * i / dashes;
        const int to = std::max(from + 1, along * (i + 1) / dashes - gap);
        if (horizontal)
            out.fill(from, across.from[0], to, across.to[0]);
        else
            out.fill(across.from[0], from, across.to[0], to);
    }
}

QPen linePen(const QColor &ink, int thickness)
{
    QPen pen(ink, thickness);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    return pen;
}

// ╭ ╮ ╯ ╰: a quarter circle between the middles of two edges, its straight ends where the
// straight lines of the neighbours are.
void drawArc(const Painter &out, const Geometry &g, int towardsX, int towardsY)
{
    const Strokes v = g.strokes(Light, g.w), hz = g.strokes(Light, g.h);
    const qreal cx = (v.from[0] + v.to[0]) / 2.0, cy = (hz.from[0] + hz.to[0]) / 2.0;
    // The curve ends a pixel short of the edges: the last pixel is straight, as the neighbour's is.
    const qreal r = std::max(0.0, std::min(towardsX > 0 ? g.w - cx : cx, towardsY > 0 ? g.h - cy : cy) - 1);
    constexpr qreal kCircle = 0.5523; // a cubic's handles that follow a quarter circle
    QPainterPath path;
    path.moveTo(cx, towardsY > 0 ? g.h : 0);
    path.lineTo(cx, cy + towardsY * r);
    path.cubicTo(cx, cy + towardsY * r * (1 - kCircle), cx + towardsX * r * (1 - kCircle), cy, cx + towardsX * r, cy);
    path.lineTo(towardsX > 0 ? g.w : 0, cy);
    out.p.save();
    out.p.setClipRect(out.cell);
    out.p.setRenderHint(QPainter::Antialiasing, true);
    out.p.translate(out.cell.topLeft());
    out.p.setPen(linePen(out.ink, g.light));
    out.p.setBrush(Qt::NoBrush);
    out.p.drawPath(path);
    out.p.restore();
}

// ╱ ╲ ╳: corner to corner, a little past the corners so neighbours' diagonals meet.
void drawDiagonals(const Painter &out, const Geometry &g, bool rising, bool falling)
{
    out.p.save();
    out.p.setClipRect(out.cell);
    out.p.setRenderHint(QPainter::Antialiasing, true);
    out.p.translate(out.cell.topLeft());
    out.p.setPen(linePen(out.ink, g.light));
    const qreal dx = g.w / qreal(std::max(1, g.h)); // half a pixel's row past each corner
    if (rising)
        out.p.drawLine(QPointF(-dx / 2, g.h + 0.5), QPointF(g.w + dx / 2, -0.5));
    if (falling)
        out.p.drawLine(QPointF(-dx / 2, -0.5), QPointF(g.w + dx / 2, g.h + 0.5));
    out.p.restore();
}

void drawBlock(const Painter &out, const Geometry &g, char32_t ch)
{
    const int w = g.w, h = g.h;
    if (ch == 0x2580) { // ▀
        out.fill(0, 0, w, g.eighthY(4));
    } else if (ch >= 0x2581 && ch <= 0x2588) { // ▁ .. █: the lower eighths
        out.fill(0, g.eighthY(8 - int(ch - 0x2580)), w, h);
    } else if (ch >= 0x2589 && ch <= 0x258f) { // ▉ .. ▏: the left eighths
        out.fill(0, 0, g.eighthX(int(0x2590 - ch)), h);
    } else if (ch == 0x2590) { // ▐
        out.fill(g.eighthX(4), 0, w, h);
    } else if (ch >= 0x2591 && ch <= 0x2593) { // ░ ▒ ▓: the ink over the paper, a quarter to three
        QColor shade = out.ink;
        shade.setAlphaF(out.ink.alphaF() * (ch - 0x2590) / 4.0);
        out.fill(0, 0, w, h, shade);
    } else if (ch == 0x2594) { // ▔
        out.fill(0, 0, w, g.eighthY(1));
    } else if (ch == 0x2595) { // ▕
        out.fill(g.eighthX(7), 0, w, h);
    } else {
        // Quadrants: upper left 1, upper right 2, lower left 4, lower right 8.
        static constexpr quint8 kQuadrants[] = {4, 8, 1, 1 | 4 | 8, 1 | 8, 1 | 2 | 4, 1 | 2 | 8, 2, 2 | 4, 2 | 4 | 8};
        const quint8 q = kQuadrants[ch - 0x2596];
        const int mx = g.eighthX(4), my = g.eighthY(4);
        if (q & 1)
            out.fill(0, 0, mx, my);
        if (q & 2)
            out.fill(mx, 0, w, my);
        if (q & 4)
            out.fill(0, my, mx, h);
        if (q & 8)
            out.fill(mx, my, w, h);
    }
}

} // namespace

bool draw(QPainter &painter, const QRect &cell, char32_t ch, const QColor &ink, bool bold)
{
    if (!covers(ch) || cell.isEmpty())
        return false;
    const Geometry g(cell.width(), cell.height(), bold);
    const Painter out(painter, cell, ink);
    if (ch >= 0x2580) {
        drawBlock(out, g, ch);
        return true;
    }
    const int index = int(ch - 0x2500);
    if (const quint8 a = kArms[size_t(index)]) {
        drawArms(out, g, a);
        return true;
    }
    switch (ch) {
    case 0x2504: case 0x2505: case 0x2508: case 0x2509: // ┄ ┅ ┈ ┉
        drawDashes(out, g, (ch & 1) ? Heavy : Light, true, ch < 0x2508 ? 3 : 4);
        break;
    case 0x2506: case 0x2507: case 0x250a: case 0x250b: // ┆ ┇ ┊ ┋
        drawDashes(out, g, (ch & 1) ? Heavy : Light, false, ch < 0x2508 ? 3 : 4);
        break;
    case 0x254c: case 0x254d: // ╌ ╍
        drawDashes(out, g, (ch & 1) ? Heavy : Light, true, 2);
        break;
    case 0x254e: case 0x254f: // ╎ ╏
        drawDashes(out, g, (ch & 1) ? Heavy : Light, false, 2);
        break;
    case 0x256d: // ╭
        drawArc(out, g, 1, 1);
        break;
    case 0x256e: // ╮
        drawArc(out, g, -1, 1);
        break;
    case 0x256f: // ╯
        drawArc(out, g, -1, -1);
        break;
    case 0x2570: // ╰
        drawArc(out, g, 1, -1);
        break;
    case 0x2571: // ╱
        drawDiagonals(out, g, true, false);
        break;
    case 0x2572: // ╲
        drawDiagonals(out, g, false, true);
        break;
    case 0x2573: // ╳
        drawDiagonals(out, g, true, true);
        break;
    default:
        return false;
    }
    return true;
}

} // namespace TerminalBoxDrawing
