/*
 * Shows plain text wrapped at word boundaries, or inside a word when it must, and measures and
 * paints it through the one layOut routine, so the heights given to the layout match what is
 * drawn. heightForWidth keeps up to eight heights for the current text, dropped when the text or
 * the font changes. sizeHint asks for the widest line, capped at 480 px, and the height at that
 * width. paintEvent lays the text out again at the widget's own width, this time with a painter.
 */
#include "ui/BreakingText.h"

#include "ui/Kit.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

namespace {
/// The widest a text asks to be: longer lines wrap there.
constexpr int kPreferredWidth = 480;
} // namespace

BreakingText::BreakingText(const QString &text, const QFont &font, const QColor &colour, QWidget *parent)
    : QLabel(text, parent)
{
    setFont(font);
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setForegroundRole(QPalette::WindowText);
    Kit::setTextColour(this, colour);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int BreakingText::layOut(int width, QPainter *painter) const
{
    const QMargins margins = contentsMargins();
    // At least 1 px, so a widget narrower than its margins never lays out at a zero or negative
    // width.
    const qreal lineWidth = qMax(1, width - margins.left() - margins.right());
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    const QFontMetricsF metrics(font());
    qreal y = 0;
    // One layout per line of the text; an empty line still takes a line.
    const QStringList paragraphs = text().split(QLatin1Char('\n'));
    for (const QString &paragraph : paragraphs) {
        QTextLayout layout(paragraph, font());
        layout.setTextOption(option);
        // Glyph caching pays off only when drawing; measuring goes without it.
        layout.setCacheEnabled(painter != nullptr);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(lineWidth);
            // Each line is placed under the previous one, and y counts the total height in whole
            // line spacings.
            line.setPosition(QPointF(0, y));
            y += metrics.lineSpacing();
        }
        layout.endLayout();
        // QTextLayout makes no line for an empty string, so a blank line still adds one spacing:
        // "a\n\nb" gives three lines.
        if (paragraph.isEmpty() && layout.lineCount() == 0)
            y += metrics.lineSpacing();
        if (painter)
            layout.draw(painter, QPointF(margins.left(), margins.top()));
    }
    // Rounded up, so a fractional line spacing never cuts off the bottom of the last line.
    return qCeil(y) + margins.top() + margins.bottom();
}

int BreakingText::heightForWidth(int width) const
{
    // setText is not overridden, so a changed text is noticed here, by comparing it with the text
    // the cache was filled for.
    if (m_measured != text()) {
        m_heights.clear();
        m_measured = text();
    }
    const auto known = m_heights.constFind(width);
    if (known != m_heights.cend())
        return *known;
    // At eight widths the cache is emptied rather than grown, which bounds it while a window is
    // resized through many widths.
    if (m_heights.size() >= 8)
        m_heights.clear();
    const int height = layOut(width, nullptr);
    m_heights.insert(width, height);
    return height;
}

QSize BreakingText::sizeHint() const
{
    const QMargins margins = contentsMargins();
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const QString &line : text().split(QLatin1Char('\n'))) {
        // Only the first 480 characters of a line are measured, and the loop stops once any line
        // reaches 480 px, because the width is capped there anyway.
        widest = qMax(widest, metrics.horizontalAdvance(line.left(kPreferredWidth)));
        if (widest >= kPreferredWidth)
            break;
    }
    const int width = qMin(widest + 1, kPreferredWidth) + margins.left() + margins.right();
    return {width, heightForWidth(width)};
}

QSize BreakingText::minimumSizeHint() const
{
    // One character wide at least; as tall as one line: the height comes from heightForWidth.
    const QMargins margins = contentsMargins();
    const QFontMetrics metrics(font());
    return {metrics.averageCharWidth() + margins.left() + margins.right(),
            metrics.height() + margins.top() + margins.bottom()};
}

void BreakingText::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The colour comes from the Active or the Disabled group according to the enabled state, so a
    // disabled text takes the palette's disabled colour.
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.setFont(font());
    layOut(width(), &painter);
}

void BreakingText::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange) {
        // The cached heights were measured in the old font.
        m_heights.clear();
        updateGeometry();
    }
    QLabel::changeEvent(event);
}
