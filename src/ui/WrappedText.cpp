/*
 * A QLabel that lays its plain text out itself with QTextLayout, one layout per newline-separated
 * paragraph, wrapping at word boundaries or anywhere. One layOut pass serves measuring heights,
 * painting and finding the character under a point, so the three agree on where every line falls.
 * Heights are cached by width and dropped when the text or the font changes. A selectable one
 * keeps a selection as an anchor, a position and the text it was made in, so a selection ends when
 * the text changes, and it fixes its own height whenever its text or width changes.
 */
#include "ui/WrappedText.h"

#include "ui/ErrorText.h"
#include "ui/Kit.h"
#include "ui/Theme.h"

#include <QGuiApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTextLayout>

#include <optional>
#include <utility>

namespace {
/// The widest a text asks to be: longer lines wrap there.
constexpr int kPreferredWidth = 480;
/// A selectable text takes its row's width; before it has one it is measured at this width.
constexpr int kSelectableWidth = 120;
constexpr int kSelectableMinimumWidth = 24;
// The width a selectable text's height is measured at while its own width is still 0.
constexpr int kUnsizedWidth = 360;
} // namespace

WrappedText::WrappedText(const QString &text, const QFont &font, const QColor &colour, QWidget *parent,
                         Selection selection, LineStep step)
    : QLabel(text, parent)
    , m_selection(selection)
    , m_step(step)
{
    setFont(font);
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setForegroundRole(QPalette::WindowText);
    Kit::setTextColour(this, colour);
    // A selectable text ignores its own width hint and takes the row's width, its height pinned by
    // fitHeight; the others ask for their text's width and height, and the height-for-width flag
    // makes layouts call heightForWidth either way.
    QSizePolicy policy = isSelectable() ? QSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed)
                                      : QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    if (isSelectable()) {
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::IBeamCursor);
    }
}

qreal WrappedText::stepAfter(const QTextLine &line) const
{
    // LineHeight steps by each laid-out line's own height; FontSpacing steps by the font's line
    // spacing whatever the line holds.
    return m_step == LineStep::LineHeight ? line.height() : QFontMetricsF(font()).lineSpacing();
}

template <typename Visit>
int WrappedText::layOut(int width, Visit visit) const
{
    const QMargins margins = contentsMargins();
    // At least 1 so a widget still 0 wide, or narrower than its margins, still yields lines to
    // measure.
    const qreal lineWidth = qMax(1, width - margins.left() - margins.right());
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    const QFontMetricsF metrics(font());
    qreal y = 0;
    int start = 0;
    // One layout per line of the text; an empty line still takes a line.
    const QString shown = text();
    const QStringList paragraphs = shown.split(QLatin1Char('\n'));
    for (const QString &paragraph : paragraphs) {
        QTextLayout layout(paragraph, font());
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(lineWidth);
            // Positions run on from paragraph to paragraph, so every layout is drawn from the same
            // origin and they stack.
            line.setPosition(QPointF(0, y));
            y += stepAfter(line);
        }
        layout.endLayout();
        // A blank paragraph that produced no line still takes one line spacing, so empty lines
        // keep their height.
        if (paragraph.isEmpty() && layout.lineCount() == 0)
            y += metrics.lineSpacing();
        visit(layout, start);
        // The +1 is the newline split removed, so `start` stays an index into text(): in "ab\ncd"
        // the second paragraph starts at 3.
        start += paragraph.size() + 1;
    }
    // Rounded up so a fractional last line is not clipped.
    return qCeil(y) + margins.top() + margins.bottom();
}

WrappedText *WrappedText::rowLine(const QString &text, const QColor &colour, QWidget *parent)
{
    return new WrappedText(ErrorText::readable(text), Theme::smallFont(), colour, parent, Selection::No,
                           LineStep::LineHeight);
}

WrappedText *WrappedText::selectable(const QString &text, const QColor &colour, QWidget *parent)
{
    return new WrappedText(text, Theme::smallFont(), colour, parent, Selection::Yes, LineStep::LineHeight);
}

void WrappedText::setText(const QString &text)
{
    QLabel::setText(text);
    // QLabel::setText is not virtual, so this hides it rather than overriding it; a call through a
    // QLabel pointer skips fitHeight.
    fitHeight();
}

void WrappedText::fitHeight()
{
    // Only when a width is known and the height differs: the resize setFixedHeight causes calls
    // this again, finds them equal and stops.
    if (isSelectable() && width() > 0 && heightForWidth(width()) != height())
        setFixedHeight(heightForWidth(width()));
}

int WrappedText::heightForWidth(int width) const
{
    // Comparing with the text last measured empties the cache after any change of text, however it
    // was set.
    if (m_measured != text()) {
        m_heights.clear();
        m_measured = text();
    }
    const auto known = m_heights.constFind(width);
    if (known != m_heights.cend())
        return *known;
    if (m_heights.size() >= 8)
        m_heights.clear();
    // The visitor does nothing: only the height is wanted.
    const int height = layOut(width, [](QTextLayout &, int) {});
    m_heights.insert(width, height);
    return height;
}

QSize WrappedText::sizeHint() const
{
    if (isSelectable())
        return {kSelectableWidth, heightForWidth(width() > 0 ? width() : kUnsizedWidth)};
    const QMargins margins = contentsMargins();
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const QString &line : text().split(QLatin1Char('\n'))) {
        // Only a line's first 480 characters are measured, and the loop stops once a line reaches
        // 480 px, so a long text costs little.
        widest = qMax(widest, metrics.horizontalAdvance(line.left(kPreferredWidth)));
        if (widest >= kPreferredWidth)
            break;
    }
    // One pixel over the widest line, capped at 480, plus margins: a widest line of 300 gives 301,
    // one of 900 gives 480.
    const int width = qMin(widest + 1, kPreferredWidth) + margins.left() + margins.right();
    return {width, heightForWidth(width)};
}

QSize WrappedText::minimumSizeHint() const
{
    if (isSelectable())
        return {kSelectableMinimumWidth, heightForWidth(width() > 0 ? width() : kUnsizedWidth)};
    // One character wide at least; as tall as one line: the height comes from heightForWidth.
    const QMargins margins = contentsMargins();
    const QFontMetrics metrics(font());
    return {metrics.averageCharWidth() + margins.left() + margins.right(),
            metrics.height() + margins.top() + margins.bottom()};
}

void WrappedText::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The selection looks active only while focused and inactive otherwise; the text's own pen
    // below stays the Active colour whether focused or not.
    const QPalette::ColorGroup group = !isEnabled() ? QPalette::Disabled
                                       : hasFocus() ? QPalette::Active
                                                    : QPalette::Inactive;
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.setFont(font());
    const auto [from, to] = selectedRange();
    QTextCharFormat selected;
    selected.setBackground(palette().brush(group, QPalette::Highlight));
    selected.setForeground(palette().brush(group, QPalette::HighlightedText));
    const QPointF origin(contentsMargins().left(), contentsMargins().top());
    layOut(width(), [&](QTextLayout &layout, int start) {
        QList<QTextLayout::FormatRange> ranges;
        // The selection clipped to this paragraph and made local to it: [2, 5) over "ab\ncd" marks
        // nothing in "ab" (first = last = 2) and (0, 2) in "cd".
        const int first = qMax(from, start);
        const int last = qMin(to, start + int(layout.text().size()));
        if (first < last)
            ranges.append({first - start, last - first, selected});
        layout.draw(&painter, origin, ranges);
    });
}

void WrappedText::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange) {
        // Cached heights were for the old font; updateGeometry makes the layout ask again.
        m_heights.clear();
        updateGeometry();
    }
    QLabel::changeEvent(event);
}

void WrappedText::resizeEvent(QResizeEvent *event)
{
    // The base class first, so fitHeight sees the new width.
    QLabel::resizeEvent(event);
    fitHeight();
}

// --- selecting --------------------------------------------------------------

int WrappedText::positionAt(const QPoint &point) const
{
    // Into the coordinates layOut positions lines in, inside the margins.
    const QPointF at = QPointF(point) - QPointF(contentsMargins().left(), contentsMargins().top());
    std::optional<int> found;
    int end = 0;
    layOut(width(), [&](QTextLayout &layout, int start) {
        end = start + int(layout.text().size());
        for (int i = 0; !found && i < layout.lineCount(); ++i) {
            const QTextLine line = layout.lineAt(i);
            // The first line whose step reaches below the point takes it; a point above the text
            // maps to the start of that line's paragraph, and the x to a character in the line.
            if (at.y() < line.y() + stepAfter(line))
                found = start + (at.y() < 0 ? 0 : line.xToCursor(at.x()));
        }
    });
    // Below every line, the point falls at the end of the text.
    return found.value_or(end);
}

std::pair<int, int> WrappedText::selectedRange() const
{
    // A selection made in an earlier text counts as none rather than spanning indexes of a
    // different string.
    if (m_selectedIn != text())
        return {0, 0};
    return {qMin(m_anchor, m_position), qMax(m_anchor, m_position)};
}

QString WrappedText::selectedText() const
{
    const auto [from, to] = selectedRange();
    return text().mid(from, to - from);
}

void WrappedText::select(int anchor, int position)
{
    m_selectedIn = text();
    m_anchor = anchor;
    m_position = position;
    update();
}

void WrappedText::copy() const
{
    const QString selected = selectedText();
    if (!selected.isEmpty())
        QGuiApplication::clipboard()->setText(selected);
}

void WrappedText::mousePressEvent(QMouseEvent *event)
{
    if (!isSelectable() || event->button() != Qt::LeftButton)
        return QLabel::mousePressEvent(event);
    const int at = positionAt(event->position().toPoint());
    // Shift extends from the old anchor only while the selection belongs to the text shown now.
    if (event->modifiers() & Qt::ShiftModifier && m_selectedIn == text())
        select(m_anchor, at);
    else
        select(at, at);
    event->accept();
}

void WrappedText::mouseMoveEvent(QMouseEvent *event)
{
    if (!isSelectable() || !(event->buttons() & Qt::LeftButton))
        return QLabel::mouseMoveEvent(event);
    // A drag with no current selection anchors at the start of the text.
    select(m_selectedIn == text() ? m_anchor : 0, positionAt(event->position().toPoint()));
    event->accept();
}

void WrappedText::mouseReleaseEvent(QMouseEvent *event)
{
    if (!isSelectable() || event->button() != Qt::LeftButton)
        return QLabel::mouseReleaseEvent(event);
    // Where the system has a selection clipboard, what is selected is in it, as in any text.
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Only where the platform has a selection clipboard, and only when something is selected.
    if (clipboard->supportsSelection() && !selectedText().isEmpty())
        clipboard->setText(selectedText(), QClipboard::Selection);
    event->accept();
}

void WrappedText::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (!isSelectable() || event->button() != Qt::LeftButton)
        return QLabel::mouseDoubleClickEvent(event);
    // The word under the pointer.
    const QString shown = text();
    const auto inWord = [&](int i) { return shown.at(i).isLetterOrNumber() || shown.at(i) == QLatin1Char('_'); };
    int from = positionAt(event->position().toPoint());
    int to = from;
    // Widens both ways over letters, digits and underscores; between two non-word characters the
    // selection stays empty.
    while (from > 0 && inWord(from - 1))
        --from;
    while (to < shown.size() && inWord(to))
        ++to;
    select(from, to);
    event->accept();
}

void WrappedText::keyPressEvent(QKeyEvent *event)
{
    // Only Copy and Select All are handled here; every other key goes to QLabel.
    if (isSelectable() && event->matches(QKeySequence::Copy)) {
        copy();
        event->accept();
    } else if (isSelectable() && event->matches(QKeySequence::SelectAll)) {
        select(0, int(text().size()));
        event->accept();
    } else {
        QLabel::keyPressEvent(event);
    }
}

void WrappedText::contextMenuEvent(QContextMenuEvent *event)
{
    if (!isSelectable())
        return QLabel::contextMenuEvent(event);
    QMenu menu(this);
    // The shortcuts are shown in the menu; the keys themselves reach keyPressEvent. Copy is
    // disabled while nothing is selected, Select All for an empty text.
    QAction *copying = menu.addAction(tr("&Copy"), this, &WrappedText::copy);
    copying->setShortcut(QKeySequence::Copy);
    copying->setEnabled(!selectedText().isEmpty());
    QAction *all = menu.addAction(tr("Select All"), this, [this] { select(0, int(text().size())); });
    all->setShortcut(QKeySequence::SelectAll);
    all->setEnabled(!text().isEmpty());
    menu.exec(event->globalPos());
}
