#include "ui/AlertBoxView.h"

#include "ui/CaretShape.h"
#include "ui/Theme.h"

#include <QPainter>
#include <QTextLayout>

namespace {
/// The distance between the lines: the font's own line spacing where two lines of it fit the box,
/// else half the box. The text is in capitals, which stand above the descent, so two lines fit
/// in any monospace font at this size (a font with a tall line spacing would otherwise leave
/// room for one line and cut the text).
int linePitch(const QFontMetrics &metrics);
constexpr int kBadgeWidth = 30;
constexpr int kHeight = 34;
constexpr int kPadX = 10;
constexpr int kCaret = 8;
constexpr int kSpacing = 8;

int linePitch(const QFontMetrics &metrics)
{
    return qMin(metrics.lineSpacing(), kHeight / 2);
}
}

AlertBoxView::AlertBoxView(const QString &text, bool caret, std::function<void()> action, QWidget *parent)
    : KeyButton(parent)
    , m_text(text)
    , m_caret(caret)
{
    setFont(Theme::bodyFont());
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_action)
            m_action();
    });
    setAction(std::move(action));
}

void AlertBoxView::setAlertText(const QString &text)
{
    m_text = text;
    setAccessibleName(Theme::caps(text));
    updateGeometry();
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
    int width = kBadgeWidth + kPadX + metrics.horizontalAdvance(Theme::caps(m_text)) + kPadX;
    if (m_caret)
        width += kSpacing + kCaret;
    return {width, kHeight};
}

QSize AlertBoxView::minimumSizeHint() const
{
    return {kBadgeWidth + 2 * kPadX, kHeight};
}

QRect AlertBoxView::textArea() const
{
    QRect area = QRect(kBadgeWidth, 0, width() - kBadgeWidth, kHeight).adjusted(kPadX, 0, -kPadX, 0);
    if (m_caret)
        area.setRight(area.right() - kCaret - kSpacing);
    return area;
}

QStringList AlertBoxView::drawnLines() const
{
    const QString text = Theme::caps(m_text);
    const QFontMetrics metrics(font());
    const int available = qMax(1, textArea().width());
    const int maxLines = qMax(1, kHeight / linePitch(metrics));
    // Wrapped at word boundaries (anywhere in a word longer than the line), as many lines as fit.
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(available);
        if (lines.size() == maxLines - 1) {
            // The last line that fits takes the rest, cut with an ellipsis when it is too long.
            lines.append(metrics.elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, available));
            break;
        }
        lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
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
    const QRect area = textArea();
    if (m_caret) {
        const QRectF caret(area.right() + kSpacing + 1, (kHeight - kCaret) / 2.0, kCaret, kCaret);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(caretPath(caret), Theme::ink());
        painter.setRenderHint(QPainter::Antialiasing, false);
    }
    painter.setPen(Theme::ink());
    const QFontMetrics metrics(font());
    const QStringList lines = drawnLines();
    const int pitch = linePitch(metrics);
    // Centred as a block, each line's capitals centred in its own pitch.
    const int top = area.top() + (area.height() - pitch * int(lines.size())) / 2;
    const int capsTop = (pitch - metrics.capHeight()) / 2;
    for (int i = 0; i < lines.size(); ++i)
        painter.drawText(QPoint(area.left(), top + i * pitch + capsTop + metrics.capHeight()), lines.at(i));
    painter.drawRect(body.adjusted(0, 0, -1, -1));
    paintFocusRing(painter, Theme::ink());
}
