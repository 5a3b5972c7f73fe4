/*
 * Lays out an optional content widget in a column with no margins or spacing and paints a 1 px ink
 * rectangle just inside the widget's edge.
 */
#include "ui/OutlinedBox.h"

#include "ui/Theme.h"

#include <QPainter>

OutlinedBox::OutlinedBox(QWidget *content, QWidget *parent)
    : QWidget(parent)
    , m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (content)
        m_layout->addWidget(content);
}

void OutlinedBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(QPen(Theme::ink(), 1));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}
