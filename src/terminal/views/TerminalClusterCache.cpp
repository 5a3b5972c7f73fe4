#include "terminal/views/TerminalClusterCache.h"

#include <QFontMetricsF>
#include <QHashFunctions>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QtMath>

#include <algorithm>

namespace {

// A view paints with a handful of fonts; should a caller keep making new ones, the list starts
// over rather than grow.
constexpr size_t kMaxFonts = 64;

} // namespace

size_t qHash(const TerminalClusterCache::Key &key, size_t seed)
{
    return qHashMulti(seed, key.text, key.font, key.ink, key.width, key.height, key.ascent, key.centre, key.dpr,
                      key.shape);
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
    if (const Entry *cached = m_pixmaps.object(key)) {
        painter.drawPixmap(cells.topLeft(), cached->pixmap);
        return;
    }
    Key shapeKey = key;
    shapeKey.ink = 0;
    shapeKey.shape = true;
    Entry shape;
    if (const Entry *cached = m_pixmaps.object(shapeKey)) {
        shape = *cached;
    } else {
        shape = shapeOf(shapeKey, font);
        keep(shapeKey, shape);
    }
    Entry inked{QPixmap(), Look::Mixed};
    switch (shape.look) {
    case Look::Coloured:
        painter.drawPixmap(cells.topLeft(), shape.pixmap);
        return;
    case Look::Coverage: {
        // The coverage in the ink: SourceIn keeps each pixel's coverage and takes the ink's colour.
        inked.pixmap = shape.pixmap;
        QPainter tint(&inked.pixmap);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(QRectF(QPointF(0, 0), inked.pixmap.deviceIndependentSize()), ink);
        break;
    }
    case Look::Mixed:
        inked.pixmap = render(key, font);
        break;
    }
    painter.drawPixmap(cells.topLeft(), inked.pixmap);
    keep(std::move(key), inked);
}

void TerminalClusterCache::keep(Key key, const Entry &entry)
{
    // A mixed text's entry holds no pixmap, only what it is: it costs a little all the same.
    const qsizetype cost = std::max<qsizetype>(64, qsizetype(entry.pixmap.width()) * entry.pixmap.height() * 4);
    m_pixmaps.insert(std::move(key), new Entry(entry), cost); // dropped at once if above the budget
}

TerminalClusterCache::Entry TerminalClusterCache::shapeOf(const Key &shapeKey, const QFont &font) const
{
    Key white = shapeKey;
    white.ink = qRgba(255, 255, 255, 255);
    const QPixmap pixmap = render(white, font);
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Drawn in white, plain glyphs leave pixels whose colour is their coverage (premultiplied).
    bool coverage = true;
    for (int y = 0; y < image.height() && coverage; ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = line[x];
            if (qRed(p) != qAlpha(p) || qGreen(p) != qAlpha(p) || qBlue(p) != qAlpha(p)) {
                coverage = false;
                break;
            }
        }
    }
    if (coverage)
        return {pixmap, Look::Coverage};
    // Colours of its own: the same in black as well means no ink touches it.
    Key black = shapeKey;
    black.ink = qRgba(0, 0, 0, 255);
    if (render(black, font).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied) == image)
        return {pixmap, Look::Coloured};
    return {QPixmap(), Look::Mixed};
}

QPixmap TerminalClusterCache::render(const Key &key, const QFont &font) const
{
    QPixmap pixmap(qCeil(key.width * key.dpr), qCeil(key.height * key.dpr));
    pixmap.setDevicePixelRatio(key.dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font);
    p.setPen(QColor::fromRgba(key.ink));
    const qreal natural = QFontMetricsF(font, &pixmap).horizontalAdvance(key.text);
    if (natural <= key.width) {
        const qreal x = key.centre ? qRound((key.width - natural) / 2) : 0;
        p.drawText(QPointF(x, key.ascent), key.text);
    } else {
        p.scale(key.width / natural, 1);
        p.drawText(QPointF(0, key.ascent), key.text);
    }
    return pixmap;
}
