/*
 * A combo box that paints itself: a paper box in a 1 px outline, a dotted inner outline while
 * focused, the current title elided at the left and the caret at the right, all in the faint
 * colour when disabled. Each item shows a title and holds its value as data, so value and setValue
 * go by the data, never by the shown text. The mouse wheel passes through unless the box has the
 * focus.
 */
#include "ui/DropDown.h"

#include "ui/CaretShape.h"
#include "ui/Theme.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QWheelEvent>

namespace {
constexpr int kPadX = 7;
constexpr int kPadY = 4;
constexpr int kCaret = 8;
}

DropDown::DropDown(QWidget *parent)
    : QComboBox(parent)
{
    setFont(Theme::bodyFont());
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The list's colours are set for the Active and Inactive groups; the Disabled group keeps its
    // own.
    QPalette palette = view()->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Highlight, Theme::ink());
        palette.setColor(group, QPalette::HighlightedText, Theme::paper());
        palette.setColor(group, QPalette::Base, Theme::paper());
        palette.setColor(group, QPalette::Text, Theme::ink());
    }
    view()->setPalette(palette);
    view()->setFont(font());
}

DropDown::DropDown(const QStringList &values, const QString &current, QWidget *parent, Title title)
    : DropDown(parent)
{
    // Without a title function, values are shown in capitals.
    if (!title)
        title = [](const QString &value) { return Theme::caps(value); };
    for (const QString &value : values)
        addItem(title(value), value);
    // A current value missing from the list is appended, so that findData finds it. An empty
    // current is not added, so unless a value is itself empty, findData gives -1 and nothing is
    // chosen.
    if (!current.isEmpty() && findData(current) < 0)
        addItem(title(current), current);
    setCurrentIndex(findData(current));
}

QString DropDown::value() const
{
    return currentData().toString();
}

void DropDown::setValue(const QString &value)
{
    // A value not among the items gives index -1, which clears the choice.
    setCurrentIndex(findData(value));
}

QSize DropDown::sizeHint() const
{
    const QFontMetrics metrics(font());
    int widest = 0;
    for (int i = 0; i < count(); ++i)
        widest = std::max(widest, metrics.horizontalAdvance(itemText(i)));
    // The widest title, plus one pad at the left and a pad on each side of the caret: a widest
    // title of 100 px gives 100 + 21 + 8 = 129.
    return {widest + 3 * kPadX + kCaret, metrics.height() + 2 * kPadY};
}

QSize DropDown::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    // Room for about three average characters besides the padding and the caret.
    return {3 * kPadX + kCaret + metrics.averageCharWidth() * 3, metrics.height() + 2 * kPadY};
}

void DropDown::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QColor ink = isEnabled() ? Theme::ink() : Theme::faint();
    painter.fillRect(rect(), Theme::paper());
    painter.setPen(QPen(ink, 1));
    // The half-pixel inset puts the 1 px line on pixel centres inside the widget.
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    if (hasFocus()) {
        painter.setPen(QPen(ink, 1, Qt::DotLine));
        // The focus outline runs 2 px inside the outer one.
        painter.drawRect(QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5));
    }
    // This leaves kPadX at the left and kPadX + caret + kPadX at the right: a box 129 px wide
    // gives a text area 100 px wide, which matches the size hint.
    const QRect textArea = rect().adjusted(kPadX, 0, -(2 * kPadX + kCaret), 0);
    painter.setFont(font());
    painter.setPen(ink);
    painter.drawText(textArea, Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(currentText(), Qt::ElideRight, textArea.width()));
    // The caret sits kPadX from the right edge, centred vertically.
    const QRectF caret(width() - kPadX - kCaret, (height() - kCaret) / 2.0, kCaret, kCaret);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(caretPath(caret), ink);
}

void DropDown::wheelEvent(QWheelEvent *event)
{
    if (hasFocus())
        QComboBox::wheelEvent(event);
    else
        event->ignore();   // the scroll area behind it scrolls
}
