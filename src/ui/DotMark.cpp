/*
 * Draws a circle with a 1 px ink outline and a chosen fill, either as its own fixed-size widget
 * that ignores the mouse or through the static paint inside another widget's painting. filled() is
 * true only when the fill equals the ink colour, so paper or any other colour counts as not
 * filled.
 */
#include "ui/DotMark.h"

#include "ui/Theme.h"

#include <QPainter>

DotMark::DotMark(int diameter, bool filled, QWidget *parent)
    : QWidget(parent)
    , m_diameter(diameter)
    , m_fill(filled ? Theme::ink() : Theme::paper())
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

bool DotMark::filled() const
{
    return m_fill == Theme::ink();
}

void DotMark::setFilled(bool filled)
{
    setFill(filled ? Theme::ink() : Theme::paper());
}

void DotMark::setFill(const QColor &fill)
{
    // The same fill skips the repaint.
    if (fill == m_fill)
        return;
    m_fill = fill;
    update();
}

void DotMark::paint(QPainter &painter, const QPointF &corner, int diameter, const QColor &fill)
{
    // save and restore leave the caller's pen, brush and hints as they were.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Theme::ink(), 1));
    painter.setBrush(fill);
    // The outline's middle runs half a pixel inside the square, so the dot fills it exactly.
    painter.drawEllipse(QRectF(corner + QPointF(0.5, 0.5), QSizeF(diameter - 1, diameter - 1)));
    painter.restore();
}

void DotMark::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter, QPointF(0, 0), m_diameter, m_fill);
}
