/*
 * Draws scroll bars in the theme's colours on top of the Fusion style and hands every other
 * complex control to Fusion unchanged. The bar is painted in layers: a paper background, then a
 * washed groove, then an inset handle, then muted arrows in the step buttons. Each area comes from
 * subControlRect, so the positions stay Fusion's and only the colours change.
 */
#include "ui/KitStyle.h"

#include "ui/Theme.h"

#include <QPainter>
#include <QStyleFactory>
#include <QStyleOptionSlider>

KitStyle::KitStyle()
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
{}

void KitStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                                  const QWidget *widget) const
{
    const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option);
    // Anything that is not a scroll bar, or whose option is not a slider option, is drawn by
    // Fusion as it is.
    if (control != CC_ScrollBar || !bar) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    painter->save();
    painter->fillRect(bar->rect, Theme::paper());
    const QRect groove = subControlRect(control, bar, SC_ScrollBarGroove, widget);
    painter->fillRect(groove, Theme::wash());
    // When maximum equals minimum there is nothing to scroll, so only the groove is drawn and no
    // handle.
    if (bar->maximum > bar->minimum) {
        const QRect handle = subControlRect(control, bar, SC_ScrollBarSlider, widget);
        // The handle turns muted only while it is the active part and also pressed; otherwise it
        // stays faint.
        const bool active = bar->activeSubControls & SC_ScrollBarSlider && bar->state & State_Sunken;
        painter->fillRect(handle.adjusted(2, 2, -2, -2), active ? Theme::muted() : Theme::faint());
    }
    // The step buttons at the ends, as small ink arrows.
    const bool vertical = bar->orientation == Qt::Vertical;
    const struct {
        SubControl part;
        PrimitiveElement arrow;
    } steps[] = {{SC_ScrollBarSubLine, vertical ? PE_IndicatorArrowUp : PE_IndicatorArrowLeft},
                 {SC_ScrollBarAddLine, vertical ? PE_IndicatorArrowDown : PE_IndicatorArrowRight}};
    for (const auto &step : steps) {
        const QRect place = subControlRect(control, bar, step.part, widget);
        // A step button given no room has an empty rect and is skipped.
        if (place.isEmpty())
            continue;
        QStyleOption arrow(*bar);
        arrow.rect = place.adjusted(3, 3, -3, -3);
        // Both roles are set so the arrow comes out muted whichever of the two the primitive
        // reads.
        arrow.palette.setColor(QPalette::ButtonText, Theme::muted());
        arrow.palette.setColor(QPalette::WindowText, Theme::muted());
        drawPrimitive(step.arrow, &arrow, painter, widget);
    }
    painter->restore();
}
