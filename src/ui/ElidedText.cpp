#include "ui/ElidedText.h"

#include "ui/Kit.h"

#include <QResizeEvent>

ElidedText::ElidedText(const QString &full, const QFont &font, const QColor &colour, QWidget *parent)
    : QLabel(parent)
    , m_full(full)
{
    setFont(font);
    setTextFormat(Qt::PlainText);
    Kit::setTextColour(this, colour);
    setToolTip(full);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QLabel::setText(full);
}

QSize ElidedText::sizeHint() const
{
    return {fontMetrics().horizontalAdvance(m_full) + 1, QLabel::sizeHint().height()};
}

QSize ElidedText::minimumSizeHint() const
{
    return {24, QLabel::sizeHint().height()};
}

void ElidedText::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    QLabel::setText(fontMetrics().elidedText(m_full, Qt::ElideMiddle, std::max(0, event->size().width())));
}
