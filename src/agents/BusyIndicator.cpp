/*
 * Draws a faint full ring with a 90° ink arc over it. A timer that runs only while the widget is
 * shown moves the arc 30° every 80 ms, one full turn per 960 ms.
 */
#include "agents/BusyIndicator.h"

#include "shell/components/Theme.h"

#include <QPainter>

BusyIndicator::BusyIndicator(int diameter, QWidget *parent)
    : QWidget(parent)
    , m_diameter(diameter)
{
    setFixedSize(diameter, diameter);
    m_timer.setInterval(80);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

void BusyIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    QColor faint = Theme::ink();
    faint.setAlphaF(0.15f);
    painter.setPen(QPen(faint, 2));
    painter.drawEllipse(box);
    painter.setPen(QPen(Theme::ink(), 2, Qt::SolidLine, Qt::RoundCap));
    // Qt angles are in sixteenths of a degree and positive counter-clockwise, so the negated angle
    // turns the arc clockwise as m_angle grows.
    painter.drawArc(box, -m_angle * 16, 90 * 16);
}

void BusyIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_timer.start();
}

void BusyIndicator::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
}
