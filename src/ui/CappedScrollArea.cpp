/*
 * Wraps one widget in a vertical scroll area whose hinted height is the content's height, up to a
 * cap. contentHeight asks the content for its height at the viewport's width, so wrapped text
 * reports a taller height in a narrower area. The size hints and resizeEvent all go through it.
 */
#include "ui/CappedScrollArea.h"

#include <QResizeEvent>
#include <QScrollBar>

CappedScrollArea::CappedScrollArea(QWidget *content, int maximumHeight, QWidget *parent)
    : QScrollArea(parent)
    , m_cap(maximumHeight)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // With resizing on and the horizontal bar off, the content is as wide as the viewport, so
    // nothing scrolls sideways.
    setWidgetResizable(true);
    setWidget(content);
    setMaximumHeight(m_cap);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
}

int CappedScrollArea::contentHeight() const
{
    const QWidget *content = widget();
    if (!content)
        return 0;
    // Before the first layout the viewport has no width, so the content's own hinted width stands
    // in.
    const int width = viewport()->width() > 0 ? viewport()->width() : content->sizeHint().width();
    const int forWidth = content->hasHeightForWidth() ? content->heightForWidth(width) : -1;
    // heightForWidth returns -1 when it has no answer; the hinted height is used then.
    return forWidth >= 0 ? forWidth : content->sizeHint().height();
}

QSize CappedScrollArea::sizeHint() const
{
    const QWidget *content = widget();
    const int width = content ? content->sizeHint().width() : 0;
    return {width, qMin(m_cap, contentHeight())};
}

// A cap of 200 with content 300 px tall gives a minimum height of 40; content 25 px tall gives 25.
QSize CappedScrollArea::minimumSizeHint() const
{
    // The screen around it may squeeze it; it scrolls instead of pushing others out.
    return {0, qMin(m_cap, qMin(contentHeight(), 40))};
}

void CappedScrollArea::resizeEvent(QResizeEvent *event)
{
    // This is the height at the old width, taken before the base class resizes the viewport, so
    // the two heights can be compared afterwards.
    const int before = contentHeight();
    QScrollArea::resizeEvent(event);
    // Wrapped text is taller in a narrower area: ask the layout again when the height changes.
    if (event->oldSize().width() != event->size().width() && contentHeight() != before)
        updateGeometry();
}
