/*
 * Paints a one-pixel strip, as wide as its layout allows, filled with the theme's rule colour.
 */
#include "ui/RuleView.h"

#include "ui/Theme.h"

#include <QPainter>

RuleView::RuleView(QWidget *parent)
    : QWidget(parent)
{
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void RuleView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::rule());
}
