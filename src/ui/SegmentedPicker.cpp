/*
 * Draws a row of equal-width segments from (label, value) pairs and keeps the choice as a value
 * text, not an index. Clicks and the Left/Right keys go through choose, the only path that emits
 * valueChanged; setValue updates silently. Painting, hit-testing and the size hints all split the
 * width evenly.
 */
#include "ui/SegmentedPicker.h"

#include "ui/Theme.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace {
constexpr int kPadX = 6;
constexpr int kPadY = 4;
}

SegmentedPicker::SegmentedPicker(QList<QPair<QString, QString>> segments, QWidget *parent)
    : QWidget(parent)
    , m_segments(std::move(segments))
{
    setFont(Theme::smallFont());
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Starts on the first segment's value; with no segments the value stays empty and nothing
    // shows as chosen.
    if (!m_segments.isEmpty())
        m_value = m_segments.first().second;
}

void SegmentedPicker::setValue(const QString &value)
{
    if (value == m_value)
        return;
    m_value = value;
    update();
}

QStringList SegmentedPicker::labels() const
{
    QStringList out;
    for (const auto &segment : m_segments)
        out << segment.first;
    return out;
}

int SegmentedPicker::indexOf(const QString &value) const
{
    for (int i = 0; i < m_segments.size(); ++i) {
        if (m_segments.at(i).second == value)
            return i;
    }
    return -1;
}

QRect SegmentedPicker::segmentRect(int index) const
{
    // At least one, so an empty picker never divides by zero. Integer edges spread the remainder:
    // width 100 over 3 segments gives 0–33, 33–66, 66–100.
    const int count = std::max<int>(1, m_segments.size());
    const int left = width() * index / count;
    const int right = width() * (index + 1) / count;
    return QRect(left, 0, right - left, height());
}

QSize SegmentedPicker::sizeHint() const
{
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const auto &segment : m_segments)
        widest = std::max(widest, metrics.horizontalAdvance(segment.first));
    // Every segment is sized to the widest label plus padding, times the segment count, matching
    // the even split that segmentRect paints.
    return QSize((widest + 2 * kPadX) * std::max<int>(1, m_segments.size()), metrics.height() + 2 * kPadY);
}

QSize SegmentedPicker::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    int total = 0;
    for (const auto &segment : m_segments)
        total += metrics.horizontalAdvance(segment.first) + 2 * 2;
    // Summed label widths with 2 px a side rather than kPadX, so the picker can shrink below its
    // even-split hint.
    return QSize(total, metrics.height() + 2 * kPadY);
}

void SegmentedPicker::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setFont(font());
    const QColor ink = isEnabled() ? Theme::ink() : Theme::faint();
    const int chosen = indexOf(m_value);
    for (int i = 0; i < m_segments.size(); ++i) {
        const QRect box = segmentRect(i);
        if (i == chosen)
            painter.fillRect(box, ink);
        painter.setPen(i == chosen ? Theme::paper() : ink);
        painter.drawText(box, Qt::AlignCenter, m_segments.at(i).first);
        if (i > 0) {
            painter.setPen(QPen(ink, 1));
            painter.drawLine(box.topLeft(), box.bottomLeft());
        }
    }
    painter.setPen(QPen(ink, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    if (hasFocus()) {
        painter.setPen(QPen(ink, 1, Qt::DotLine));
        painter.drawRect(rect().adjusted(2, 2, -3, -3));
    }
}

void SegmentedPicker::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    for (int i = 0; i < m_segments.size(); ++i) {
        if (segmentRect(i).contains(event->position().toPoint())) {
            choose(i);
            return;
        }
    }
}

void SegmentedPicker::keyPressEvent(QKeyEvent *event)
{
    // When the value matches no segment, current is -1: Left does nothing and Right picks segment
    // 0. Keys that change nothing fall through to QWidget.
    const int current = indexOf(m_value);
    if (event->key() == Qt::Key_Left && current > 0)
        choose(current - 1);
    else if (event->key() == Qt::Key_Right && current + 1 < m_segments.size())
        choose(current + 1);
    else
        QWidget::keyPressEvent(event);
}

void SegmentedPicker::choose(int index)
{
    // Choosing the current value again is a no-op, so valueChanged fires only on an actual change.
    if (!isEnabled() || index < 0 || index >= m_segments.size())
        return;
    const QString value = m_segments.at(index).second;
    if (value == m_value)
        return;
    m_value = value;
    update();
    Q_EMIT valueChanged(value);
}
