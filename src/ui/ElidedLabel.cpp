/*
 * Shows its full text on one line, with newlines turned into spaces, elided in the chosen mode to
 * the current width; the full text is its tooltip. relayout runs on every text change and every
 * resize, and sets QLabel's text. The size hint asks for the whole text, but the minimum asks for
 * no more than "MMMM…".
 */
#include "ui/ElidedLabel.h"

#include "ui/Kit.h"

#include <QResizeEvent>

ElidedLabel::ElidedLabel(const QFont &font, const QColor &colour, QWidget *parent, Qt::TextElideMode mode)
    : QLabel(parent)
    , m_mode(mode)
{
    setFont(font);
    setTextFormat(Qt::PlainText);
    setForegroundRole(QPalette::WindowText);
    Kit::setTextColour(this, colour);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setFullText(const QString &text)
{
    if (text == m_full)
        return;
    m_full = text;
    setToolTip(text);
    relayout();
    // The size hint depends on the full text, so the layout is asked again.
    updateGeometry();
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    return {metrics.horizontalAdvance(m_full) + 1, metrics.height()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    // A text narrower than "MMMM…" asks for its own width plus one pixel; any longer text asks
    // only for the width of "MMMM…".
    return {qMin(metrics.horizontalAdvance(m_full) + 1, metrics.horizontalAdvance(QStringLiteral("MMMM…"))),
            metrics.height()};
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    relayout();
}

void ElidedLabel::relayout()
{
    QString line = m_full;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // The width is clamped at 0, so the width passed to elidedText is never negative.
    QLabel::setText(fontMetrics().elidedText(line, m_mode, qMax(0, width())));
}
