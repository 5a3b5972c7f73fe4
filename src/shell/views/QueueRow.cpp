/*
 * Draws one queue row as a button: the run name in capitals over a status line, each elided to the
 * row's width and framed by a one-pixel ink outline. The setters store the new text and repaint,
 * and do nothing when the value is unchanged, so a caller can push the same values again at little
 * cost.
 */
#include "shell/views/QueueRow.h"

#include "ui/Theme.h"

#include <QPainter>

namespace {
// Horizontal padding on each side of the text, in pixels.
constexpr int kPadX = 10;
// Vertical padding above the name and below the status line.
constexpr int kPadY = 8;
constexpr int kLineSpacing = 4;
} // namespace

QueueRow::QueueRow(const QString &runName, const QString &status, QWidget *parent)
    : KeyButton(parent)
    , m_runName(runName)
    , m_status(status)
{
    // The button text gets the same capitals the row paints.
    setText(Theme::caps(runName));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void QueueRow::setRunName(const QString &runName)
{
    if (runName == m_runName)
        return;
    m_runName = runName;
    setText(Theme::caps(runName));
    update();
}

void QueueRow::setStatusLine(const QString &status)
{
    if (status == m_status)
        return;
    m_status = status;
    update();
}

QSize QueueRow::sizeHint() const
{
    const QFontMetrics name(Theme::bodyFont());
    const QFontMetrics status(Theme::smallFont());
    // Only the text widths vary; the height below depends only on the two fonts, so every row has
    // the same height whatever its text.
    const int width = qMax(name.horizontalAdvance(Theme::caps(m_runName)), status.horizontalAdvance(m_status));
    return {kPadX + width + kPadX, kPadY + name.height() + kLineSpacing + status.height() + kPadY};
}

QSize QueueRow::minimumSizeHint() const
{
    // Only the width may shrink to the padding; the text is then elided when painted.
    return {2 * kPadX, sizeHint().height()};
}

void QueueRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QFontMetrics name(Theme::bodyFont());
    const QFontMetrics status(Theme::smallFont());
    const int textWidth = width() - 2 * kPadX;

    painter.setFont(Theme::bodyFont());
    painter.setPen(Theme::ink());
    painter.drawText(QRect(kPadX, kPadY, textWidth, name.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     name.elidedText(Theme::caps(m_runName), Qt::ElideRight, textWidth));

    painter.setFont(Theme::smallFont());
    painter.setPen(Theme::soft());
    painter.drawText(QRect(kPadX, kPadY + name.height() + kLineSpacing, textWidth, status.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, status.elidedText(m_status, Qt::ElideRight, textWidth));

    painter.setPen(QPen(Theme::ink(), 1));
    painter.setBrush(Qt::NoBrush);
    // Shrinking the rect by one pixel keeps the right and bottom edges of the outline inside the
    // widget.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    paintFocusRing(painter, Theme::ink());
}
