#include "ui/ElidedText.h"

#include "ui/Kit.h"

#include <QFontMetrics>

ElidedText::ElidedText(const QString &text, const QFont &font, const QColor &colour, QWidget *parent)
    : QLabel(parent)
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
    // Only the first line of what came: the label is one line.
    m_full = text.section(QLatin1Char('\n'), 0, 0);
    updateGeometry();
    fit();
}

QSize ElidedText::sizeHint() const
{
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    return {metrics.horizontalAdvance(m_full) + margins.left() + margins.right() + 1,
            metrics.height() + margins.top() + margins.bottom()};
}

QSize ElidedText::minimumSizeHint() const
{
    // Room for a letter and the ellipsis at least.
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    const int least = metrics.horizontalAdvance(m_full.left(1) + QChar(0x2026)) + margins.left() + margins.right() + 1;
    return {qMin(least, sizeHint().width()), sizeHint().height()};
}

void ElidedText::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    fit();
}

void ElidedText::fit()
{
    const QMargins margins = contentsMargins();
    const int available = contentsRect().width();
    // Whole until a layout has given it a width.
    const bool placed = testAttribute(Qt::WA_Resized);
    const QString shown = !placed || available >= sizeHint().width() - margins.left() - margins.right() - 1
                              ? m_full
                              : fontMetrics().elidedText(m_full, Qt::ElideRight, available);
    if (shown != QLabel::text())
        QLabel::setText(shown);
    setToolTip(shown == m_full ? QString() : m_full);
}
