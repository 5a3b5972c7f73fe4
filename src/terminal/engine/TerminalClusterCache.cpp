/*
 * Draws a text cluster into a rectangle of cells through a pixmap cache with a byte budget. Each
 * key holds the text, the font's index in a short font list, the ink, the cell size, the ascent,
 * the centring and the device pixel ratio. A hit is painted at once; a miss is rendered, painted
 * and then stored.
 */
#include "terminal/engine/TerminalClusterCache.h"

#include <QFontMetricsF>
#include <QHashFunctions>
#include <QPaintDevice>
#include <QPainter>
#include <QtMath>

namespace {

// A view paints with a handful of fonts; should a caller keep making new ones, the list starts
// over rather than grow.
constexpr size_t kMaxFonts = 64;

} // namespace

size_t qHash(const TerminalClusterCache::Key &key, size_t seed)
{
    return qHashMulti(seed, key.text, key.font, key.ink, key.width, key.height, key.ascent, key.centre, key.dpr);
}

TerminalClusterCache::TerminalClusterCache(qsizetype budgetBytes) : m_pixmaps(budgetBytes) {}

void TerminalClusterCache::clear()
{
    m_pixmaps.clear();
    m_fonts.clear();
}

int TerminalClusterCache::fontIndex(const QFont &font)
{
    for (size_t i = 0; i < m_fonts.size(); ++i) {
        if (m_fonts[i] == font)
            return int(i);
    }
    // Keys hold list indices, so the pixmaps go with the list; otherwise an index reused for a new
    // font would find another font's pixmaps.
    if (m_fonts.size() >= kMaxFonts)
        clear();
    m_fonts.push_back(font);
    return int(m_fonts.size() - 1);
}

void TerminalClusterCache::draw(QPainter &painter, const QRect &cells, int ascent, const QString &text,
                                const QFont &font, const QColor &ink, bool centre)
{
    if (cells.isEmpty() || text.isEmpty())
        return;
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatio() : 1.0;
    Key key{text, fontIndex(font), ink.rgba(), cells.width(), cells.height(), ascent, centre, dpr};
    if (const QPixmap *cached = m_pixmaps.object(key)) {
        painter.drawPixmap(cells.topLeft(), *cached);
        return;
    }
    const QPixmap pixmap = render(key, font);
    painter.drawPixmap(cells.topLeft(), pixmap);
    // Four bytes a pixel, counted in device pixels: a 9x18 cell at ratio 2 is 18x36 pixels and
    // costs 2592.
    const qsizetype cost = qsizetype(pixmap.width()) * pixmap.height() * 4;
    m_pixmaps.insert(std::move(key), new QPixmap(pixmap), cost); // dropped at once if above the budget
}

QPixmap TerminalClusterCache::render(const Key &key, const QFont &font) const
{
    // Sized in device pixels and rounded up: a width of 9 at ratio 1.5 gives 14.
    QPixmap pixmap(qCeil(key.width * key.dpr), qCeil(key.height * key.dpr));
    pixmap.setDevicePixelRatio(key.dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font);
    p.setPen(QColor::fromRgba(key.ink));
    const qreal natural = QFontMetricsF(font, &pixmap).horizontalAdvance(key.text);
    // Text that fits is drawn as it is, or centred on a whole pixel: natural 15 in width 20 starts
    // at qRound(2.5) = 3. Wider text is squeezed sideways, so 30 in 20 scales by two thirds.
    if (natural <= key.width) {
        const qreal x = key.centre ? qRound((key.width - natural) / 2) : 0;
        p.drawText(QPointF(x, key.ascent), key.text);
    } else {
        p.scale(key.width / natural, 1);
        p.drawText(QPointF(0, key.ascent), key.text);
    }
    return pixmap;
}
