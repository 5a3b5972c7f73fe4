/*
 * A clickable alert strip: a filled badge with "!" on the left, then a framed box holding the text
 * as Theme::caps gives it and, optionally, a caret at its right edge. The button is enabled only
 * while it holds an action, and a click runs that action.
 */
#include "shell/components/AlertBoxView.h"

#include "shell/components/CaretShape.h"
#include "shell/components/Theme.h"

#include <QPainter>

namespace {
constexpr int kBadgeWidth = 30;
constexpr int kHeight = 34;
constexpr int kPadX = 10;
constexpr int kCaret = 8;
constexpr int kSpacing = 8;
}

AlertBoxView::AlertBoxView(const QString &text, bool caret, std::function<void()> action, QWidget *parent)
    : QAbstractButton(parent)
    , m_text(text)
    , m_caret(caret)
{
    setFont(Theme::mono(13, QFont::Medium));
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_action)
            m_action();
    });
    // Called after the connect so that the enabled state follows the action given; an empty
    // function leaves the button disabled.
    setAction(std::move(action));
}

void AlertBoxView::setAlertText(const QString &text)
{
    m_text = text;
    setAccessibleName(Theme::caps(text));
    // The width hint depends on the text, so layouts must ask again.
    updateGeometry();
    update();
}

void AlertBoxView::setCaret(bool caret)
{
    m_caret = caret;
    update();
}

void AlertBoxView::setAction(std::function<void()> action)
{
    m_action = std::move(action);
    setEnabled(static_cast<bool>(m_action));
}

QSize AlertBoxView::sizeHint() const
{
    const QFontMetrics metrics(font());
    // For example, text 100 px wide with a caret: 30 + 10 + 100 + 10 = 150, plus 8 + 8 = 166.
    int width = kBadgeWidth + kPadX + metrics.horizontalAdvance(Theme::caps(m_text)) + kPadX;
    if (m_caret)
        width += kSpacing + kCaret;
    return {width, kHeight};
}

QSize AlertBoxView::minimumSizeHint() const
{
    // Keeps the badge and both paddings; the text may then elide down to nothing.
    return {kBadgeWidth + 2 * kPadX, kHeight};
}

void AlertBoxView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect badge(0, 0, kBadgeWidth, kHeight);
    painter.fillRect(rect(), Theme::paper());
    painter.fillRect(badge, Theme::ink());
    painter.setFont(font());
    painter.setPen(Theme::paper());
    painter.drawText(badge, Qt::AlignCenter, QStringLiteral("!"));

    const QRect body(kBadgeWidth, 0, width() - kBadgeWidth, kHeight);
    QRect textArea = body.adjusted(kPadX, 0, -kPadX, 0);
    if (m_caret) {
        // QRect::right() is inclusive, so the +1 puts the caret's right edge on the text area's
        // last pixel; vertically (34 - 8) / 2 = 13.
        const QRectF caret(textArea.right() - kCaret + 1, (kHeight - kCaret) / 2.0, kCaret, kCaret);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(caretPath(caret), Theme::ink());
        painter.setRenderHint(QPainter::Antialiasing, false);
        // Shrinks the text area so that elided text stops before the caret and its spacing.
        textArea.setRight(textArea.right() - kCaret - kSpacing);
    }
    painter.setPen(Theme::ink());
    painter.drawText(textArea, Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(Theme::caps(m_text), Qt::ElideRight, textArea.width()));
    // Shrunk by one pixel so that the outline's right and bottom edges fall inside the widget.
    painter.drawRect(body.adjusted(0, 0, -1, -1));
}
