#include "ui/ElidedText.h"

#include "ui/Kit.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>
#include <QtMath>

namespace {

/// The line's height: the ascent and the font's descent rounded up. QFontMetrics rounds the
/// descent down, and at small sizes the lowest glyphs (the underscore of "ovk_") sit in the pixel
/// row that loses.
int lineHeight(const QFont &font)
{
    return QFontMetrics(font).ascent() + qCeil(QFontMetricsF(font).descent());
}

} // namespace

ElidedText::ElidedText(const QString &text, const QFont &font, const QColor &colour, QWidget *parent,
                       Qt::TextElideMode mode)
    : QLabel(parent)
    , m_mode(mode)
{
    setFont(font);
    setTextFormat(Qt::PlainText);
    setForegroundRole(QPalette::WindowText);
    Kit::setTextColour(this, colour);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFullText(text);
}

void ElidedText::setFullText(const QString &text)
{
    if (text == m_full && !text.isEmpty())
        return;
    m_full = text;
    // The label is one line: line breaks show as spaces.
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    setText(line);
    setToolTip(text);
}

QSize ElidedText::sizeHint() const
{
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    return {metrics.horizontalAdvance(text()) + margins.left() + margins.right() + 1,
            lineHeight(font()) + margins.top() + margins.bottom()};
}

QSize ElidedText::minimumSizeHint() const
{
    // Room for a few letters and the ellipsis at least.
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    const int least = metrics.horizontalAdvance(QStringLiteral("MMMM…")) + margins.left() + margins.right() + 1;
    return {qMin(least, sizeHint().width()), sizeHint().height()};
}

void ElidedText::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect area = contentsRect();
    // The line centred as a whole, its baseline at the ascent from its top, so the descent's
    // rounded-up row stays below the glyphs and in the widget.
    const int height = lineHeight(font());
    const QRect line(area.left(), area.top() + (area.height() - height) / 2, area.width(), height);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(line, int(alignment() & ~Qt::AlignVertical_Mask) | Qt::AlignTop | Qt::TextSingleLine,
                     fontMetrics().elidedText(text(), m_mode, area.width()));
}
