/*
 * Two labels for rows of long lists. ElidedText keeps only the first line of its text, asks for
 * that line's width but accepts one letter and an ellipsis, paints the line cut to its width, and
 * sets its tooltip again after each resize. WrappedText holds a shortened, breakable text wrapped
 * over lines and remembers the height it needed at each of a few recent widths.
 */
#include "ui/FittedText.h"

#include "ui/ErrorText.h"

#include "ui/Kit.h"

#include <QFontMetrics>
#include <QPainter>

ElidedText::ElidedText(const QString &text, const QFont &font, const QColor &colour, QWidget *parent)
    // Only the first line of what came: the label is one line.
    : QLabel(text.section(QLatin1Char('\n'), 0, 0), parent)
{
    setFont(font);
    setTextFormat(Qt::PlainText);
    setForegroundRole(QPalette::WindowText);
    Kit::setTextColour(this, colour);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

bool ElidedText::isCut() const
{
    // Compares the whole line's advance with the width the contents get; a line exactly as wide as
    // its room is not cut.
    return contentsRect().width() < fontMetrics().horizontalAdvance(text());
}

QSize ElidedText::sizeHint() const
{
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    return {metrics.horizontalAdvance(text()) + margins.left() + margins.right() + 1,
            metrics.height() + margins.top() + margins.bottom()};
}

QSize ElidedText::minimumSizeHint() const
{
    // Room for a letter and the ellipsis at least.
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    // With the text "Lane", for example, the least width is the advance of "L…" plus the margins
    // and 1, unless the whole line is narrower still.
    const int least = metrics.horizontalAdvance(text().left(1) + QChar(0x2026)) + margins.left() + margins.right() + 1;
    return {qMin(least, sizeHint().width()), sizeHint().height()};
}

void ElidedText::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect area = contentsRect();
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(area, int(alignment() & ~Qt::AlignVertical_Mask) | Qt::AlignVCenter | Qt::TextSingleLine,
                     fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

void ElidedText::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    // After the base class has handled the new size, the tooltip is set only while the line is
    // cut, and cleared once it fits again.
    setToolTip(isCut() ? text() : QString());
}

WrappedText::WrappedText(const QString &text, const QFont &font, const QColor &colour, QWidget *parent)
    : QLabel(ErrorText::readable(text), parent)
{
    setFont(font);
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setMinimumWidth(40);
    setForegroundRole(QPalette::WindowText);
    Kit::setTextColour(this, colour);
}

int WrappedText::heightForWidth(int width) const
{
    // A layout pass may ask for the same width many times, and each answer is looked up before
    // anything is measured.
    const auto known = m_heights.constFind(width);
    if (known != m_heights.cend())
        return *known;
    // The cache holds at most eight widths: a ninth new width empties it before that width is
    // stored.
    if (m_heights.size() >= 8)
        m_heights.clear();
    const int height = QLabel::heightForWidth(width);
    m_heights.insert(width, height);
    return height;
}
