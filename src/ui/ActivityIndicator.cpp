/*
 * Draws a spinning ring of spokes: while the widget is shown, a timer advances the current step
 * every 90 ms, and each paint fades every spoke by how many steps it lags that step.
 */
#include "ui/ActivityIndicator.h"

#include <QPainter>

namespace {
constexpr int kSpokes = 8;
}

ActivityIndicator::ActivityIndicator(QColor colour, int size, QWidget *parent)
    : QWidget(parent)
    , m_colour(colour)
    , m_size(size)
{
    setFixedSize(size, size);
    // It ignores the mouse, so clicks pass through to the widget beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer.setInterval(90);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % kSpokes;
        update();
    });
}

void ActivityIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    const qreal outer = m_size / 2.0 - 1;
    const qreal inner = outer * 0.45;
    for (int i = 0; i < kSpokes; ++i) {
        QColor colour = m_colour;
        // The spoke at the current step is solid; the ones behind it fade out.
        const int age = (m_step - i + kSpokes) % kSpokes;
        // With step 2, spoke 3 has age 7 and keeps 23% of the colour's alpha (1 - 7 × 0.11).
        colour.setAlphaF(m_colour.alphaF() * (1.0 - age * 0.11));
        painter.setPen(QPen(colour, std::max(1.5, m_size / 8.0), Qt::SolidLine, Qt::RoundCap));
        painter.save();
        painter.rotate(i * 360.0 / kSpokes);
        painter.drawLine(QPointF(0, -inner), QPointF(0, -outer));
        painter.restore();
    }
}

void ActivityIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The timer runs only while the indicator is shown, so a hidden one triggers no repaints.
    m_timer.start();
}

void ActivityIndicator::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
}
