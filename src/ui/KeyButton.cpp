#include "ui/KeyButton.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>

KeyButton::KeyButton(QWidget *parent)
    : QAbstractButton(parent)
{
    setFocusPolicy(Qt::TabFocus);
}

void KeyButton::keyPressEvent(QKeyEvent *event)
{
    const bool returnKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (returnKey && modifiers == Qt::NoModifier) {
        // Taken here: a sheet's default button must not answer for the focused one.
        event->accept();
        if (!event->isAutoRepeat())
            click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void KeyButton::focusInEvent(QFocusEvent *event)
{
    // The ring a keyboard user follows; not for the focus a window gives its first control when
    // it opens, nor for a click.
    const Qt::FocusReason reason = event->reason();
    m_keyboardFocus = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason
                      || reason == Qt::ShortcutFocusReason;
    QAbstractButton::focusInEvent(event);
    update();
}

void KeyButton::focusOutEvent(QFocusEvent *event)
{
    m_keyboardFocus = false;
    QAbstractButton::focusOutEvent(event);
    update();
}

void KeyButton::paintFocusRing(QPainter &painter, const QColor &colour) const
{
    if (!hasKeyboardFocus())
        return;
    painter.save();
    painter.setOpacity(1.0);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(colour, 1, Qt::DotLine));
    painter.drawRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5));
    painter.restore();
}
