#include "ui/DotMark.h"

#include "ui/Theme.h"

#include <QPainter>

DotMark::DotMark(int diameter, bool filled, QWidget *parent)
    : QWidget(parent)
    , m_diameter(diameter)
    , m_filled(filled)
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void DotMark::setFilled(bool filled)
{
    m_filled = filled;
    update();
}

void DotMark::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Theme::ink(), 1));
    painter.setBrush(m_filled ? Theme::ink() : Theme::paper());
    painter.drawEllipse(QRectF(0.5, 0.5, m_diameter - 1, m_diameter - 1));
}
