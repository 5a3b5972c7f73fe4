#include "shell/views/UsageRow.h"

#include "ui/Theme.h"

#include <QPainter>
#include <QtMath>

namespace {
constexpr int kPadX = 10;
constexpr int kPadY = 8;
constexpr int kGap = 8;
} // namespace

UsageRow::UsageRow(const QString &name, QWidget *parent)
    : KeyButton(parent)
    , m_name(name)
{
    setText(name);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void UsageRow::setStatus(const QString &status, bool connected)
{
    m_status = status;
    m_connected = connected;
    setAccessibleDescription(status);
    updateGeometry();
    update();
}

QSize UsageRow::sizeHint() const
{
    const QFontMetrics name(Theme::bodyFont());
    const QFontMetrics status(Theme::smallFont());
    return {kPadX + name.horizontalAdvance(m_name) + kGap + status.horizontalAdvance(m_status) + kPadX,
            kPadY + qMax(name.height(), status.height()) + kPadY};
}

QSize UsageRow::minimumSizeHint() const
{
    return {2 * kPadX, sizeHint().height()};
}

UsageRow::TextPlaces UsageRow::textPlaces() const
{
    const QRect inner = rect().adjusted(kPadX, kPadY, -kPadX, -kPadY);
    // Rounded up from the fractional advance: the whole-pixel advance can fall short of what
    // eliding measures, which then cuts a status that fits.
    const int statusWidth =
        qMin(qCeil(QFontMetricsF(Theme::smallFont()).horizontalAdvance(m_status)) + 1, inner.width());
    const int nameWidth = qMax(0, inner.width() - statusWidth - kGap);
    return {QRect(inner.left(), inner.top(), nameWidth, inner.height()),
            QRect(inner.right() - statusWidth + 1, inner.top(), statusWidth, inner.height())};
}

void UsageRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // A CLI that is not connected is drawn faint, frame and all.
    const QColor ink = m_connected ? Theme::ink() : Theme::faint();
    const TextPlaces places = textPlaces();
    painter.setPen(ink);
    painter.setFont(Theme::smallFont());
    const QFontMetrics status(Theme::smallFont());
    painter.drawText(places.status, Qt::AlignRight | Qt::AlignVCenter,
                     status.elidedText(m_status, Qt::ElideLeft, places.status.width()));
    painter.setFont(Theme::bodyFont());
    const QFontMetrics name(Theme::bodyFont());
    painter.drawText(places.name, Qt::AlignLeft | Qt::AlignVCenter,
                     name.elidedText(m_name, Qt::ElideRight, places.name.width()));
    // The frame as four filled sides, the same pixels as a one-pixel outline: filling a translucent
    // outline span by span would hand its spans to Qt's fill threads, started for this alone.
    const QRect r = rect();
    for (const QRect &side : {QRect(r.left(), r.top(), r.width(), 1), QRect(r.left(), r.bottom(), r.width(), 1),
                              QRect(r.left(), r.top() + 1, 1, r.height() - 2),
                              QRect(r.right(), r.top() + 1, 1, r.height() - 2)})
        painter.fillRect(side, ink);
    paintFocusRing(painter, ink);
}
