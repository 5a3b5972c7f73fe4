/*
 * Draws a drawer tab as an outlined box with its title centred; the selected tab is filled with
 * ink and its title drawn in paper. setSelected repaints only when the state actually changes, and
 * the size is the title's width and height in the font plus fixed padding.
 */
#include "terminal/views/TerminalTabButton.h"

#include "ui/Theme.h"

#include <QFontMetrics>
#include <QPainter>

namespace {
constexpr int kPadX = 8;
constexpr int kPadY = 4;
}

TerminalTabButton::TerminalTabButton(const QString &title, QWidget *parent)
    : QAbstractButton(parent)
{
    setText(Theme::caps(title));
    setFont(Theme::smallFont());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TerminalTabButton::setSelected(bool selected)
{
    if (m_selected == selected)
        return;
    m_selected = selected;
    update();
}

QSize TerminalTabButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    // For example, a title 30 px wide in a font 12 px high gives 46 × 20.
    return QSize(metrics.horizontalAdvance(text()) + 2 * kPadX, metrics.height() + 2 * kPadY);
}

void TerminalTabButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect box = rect();
    if (m_selected)
        painter.fillRect(box, Theme::ink());
    painter.setFont(font());
    painter.setPen(m_selected ? Theme::paper() : Theme::ink());
    painter.drawText(box, Qt::AlignCenter, text());
    painter.setPen(QPen(Theme::ink(), 1));
    painter.setBrush(Qt::NoBrush);
    // Shrunk by one pixel so the 1 px outline's right and bottom edges fall inside the widget.
    painter.drawRect(box.adjusted(0, 0, -1, -1));
}
