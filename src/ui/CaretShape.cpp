/*
 * Builds the downward caret path, and a widget that fills it with ink in a fixed 8 × 8 frame.
 */
#include "ui/CaretShape.h"

#include "ui/Theme.h"

#include <QPainter>

QPainterPath caretPath(const QRectF &r)
{
    QPainterPath path;
    path.moveTo(r.left(), r.top());
    path.lineTo(r.right(), r.top());
    // The point sits at the bottom centre: for an 8 × 8 rect at (0, 0) the corners are (0, 0), (8,
    // 0) and (4, 8).
    path.lineTo(r.center().x(), r.bottom());
    path.closeSubpath();
    return path;
}

CaretShape::CaretShape(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(8, 8);
}

void CaretShape::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(caretPath(QRectF(rect())), Theme::ink());
}
