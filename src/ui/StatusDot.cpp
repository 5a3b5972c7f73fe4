/*
 * Shows a dot and the word ONLINE or OFFLINE beside it in the small font; DotMark fills the dot
 * with ink when online and with paper when offline. The one word is the accessible name, sets the
 * size hint's width and is the drawn text, so a change of state refreshes all three.
 */
#include "ui/StatusDot.h"

#include "ui/DotMark.h"
#include "ui/Theme.h"

#include <QPainter>

namespace {
constexpr int kDot = 8;
constexpr int kSpacing = 6;
}

StatusDot::StatusDot(bool online, QWidget *parent)
    : QWidget(parent)
    , m_online(online)
{
    setFont(Theme::smallFont());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(word());
}

void StatusDot::setOnline(bool online)
{
    m_online = online;
    setAccessibleName(word());
    // OFFLINE is wider than ONLINE, so the size hint changes and the layout must ask again.
    updateGeometry();
    update();
}

QString StatusDot::word() const
{
    return m_online ? QStringLiteral("ONLINE") : QStringLiteral("OFFLINE");
}

QSize StatusDot::sizeHint() const
{
    const QFontMetrics metrics(font());
    return {kDot + kSpacing + metrics.horizontalAdvance(word()), std::max(kDot, metrics.height())};
}

void StatusDot::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    DotMark::paint(painter, QPointF(0, (height() - kDot) / 2.0), kDot, m_online ? Theme::ink() : Theme::paper());
    painter.setPen(Theme::ink());
    painter.setFont(font());
    painter.drawText(QRect(kDot + kSpacing, 0, width() - kDot - kSpacing, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     word());
}
