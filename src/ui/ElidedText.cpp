#include "ui/ElidedText.h"

#include "ui/Kit.h"

#include <QFontMetrics>
#include <QPainter>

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

bool ElidedText::isCut() const
{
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
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(area, int(alignment() & ~Qt::AlignVertical_Mask) | Qt::AlignVCenter | Qt::TextSingleLine,
                     fontMetrics().elidedText(text(), m_mode, area.width()));
}
