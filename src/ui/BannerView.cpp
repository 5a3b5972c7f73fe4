/*
 * Paints a one-line banner, the text in capitals, paper on ink, inset 10 px at the sides and 8 px
 * above and below. The size hint measures the same capitalised string that paintEvent draws, so
 * the layout and the painting agree.
 */
#include "ui/BannerView.h"

#include "ui/Theme.h"

#include <QPainter>

namespace {
constexpr int kPadX = 10;
constexpr int kPadY = 8;
}

BannerView::BannerView(const QString &text, QWidget *parent)
    : QWidget(parent)
{
    setFont(Theme::bodyFont());
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setText(text);
}

void BannerView::setText(const QString &text)
{
    m_text = text;
    // The width hint depends on the text, so the layout is asked again before the repaint.
    updateGeometry();
    update();
}

QSize BannerView::sizeHint() const
{
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(Theme::caps(m_text)) + 2 * kPadX, metrics.height() + 2 * kPadY};
}

QSize BannerView::minimumSizeHint() const
{
    // Only the padding is required, so the banner may be squeezed narrower than its text; its
    // height never drops below one line.
    return {2 * kPadX, sizeHint().height()};
}

void BannerView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::ink());
    painter.setPen(Theme::paper());
    painter.setFont(font());
    painter.drawText(rect().adjusted(kPadX, kPadY, -kPadX, -kPadY), Qt::AlignLeft | Qt::AlignVCenter,
                     Theme::caps(m_text));
}
