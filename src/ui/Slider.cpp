/*
 * Draws a horizontal QSlider in the theme's look: a 1 px track, a 2 px ink fill from the left end
 * to the knob, a round knob, and a dotted ring while focused. It widens freely but keeps an 18 px
 * height, and the wheel changes it only while it has the focus.
 */
#include "ui/Slider.h"

#include "ui/Theme.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWheelEvent>

namespace {
constexpr int kHeight = 18;
constexpr int kKnob = 12;
}

Slider::Slider(QWidget *parent)
    : QSlider(Qt::Horizontal, parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize Slider::sizeHint() const
{
    return {160, kHeight};
}

QSize Slider::minimumSizeHint() const
{
    return {4 * kKnob, kHeight};
}

void Slider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = isEnabled() ? Theme::ink() : Theme::faint();
    // The knob's centre where the style puts the handle, so a press lands where it is drawn.
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    const qreal left = kKnob / 2.0;
    const qreal right = width() - kKnob / 2.0;
    // The value's fraction of the range, 0 when the range is empty so nothing divides by zero: 50
    // in 0 to 200 gives 0.25, and at width 160 the fallback puts the knob at 6 + 0.25 × 148 = 43.
    const qreal span = maximum() > minimum() ? qreal(value() - minimum()) / (maximum() - minimum()) : 0;
    // Clamped to the track's ends so the knob is never cut off at the widget's edge.
    const qreal x = handle.isValid() && handle.width() > 0 ? std::clamp<qreal>(handle.center().x(), left, right)
                                                            : left + span * (right - left);
    const qreal y = height() / 2.0;
    painter.fillRect(QRectF(left, y - 0.5, right - left, 1), isEnabled() ? Theme::faint() : Theme::track());
    painter.fillRect(QRectF(left, y - 1, x - left, 2), ink);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    painter.drawEllipse(QPointF(x, y), kKnob / 2.0, kKnob / 2.0);
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(ink, 1, Qt::DotLine));
        painter.drawEllipse(QPointF(x, y), kKnob / 2.0 + 2.5, kKnob / 2.0 + 2.5);
    }
}

void Slider::wheelEvent(QWheelEvent *event)
{
    // An ignored wheel event goes on to the parent, so scrolling a sheet over an unfocused slider
    // scrolls the sheet.
    if (hasFocus())
        QSlider::wheelEvent(event);
    else
        event->ignore();
}
