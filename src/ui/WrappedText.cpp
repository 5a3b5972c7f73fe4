#include "ui/WrappedText.h"

#include <QResizeEvent>
#include <QScrollBar>
#include <QTextDocument>

#include <cmath>
#include <memory>

WrappedText::WrappedText(const QString &value, const QFont &font, const QColor &colour, Selection selection,
                         QWidget *parent)
    : QTextEdit(parent)
{
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    setFont(font);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    if (selection == Selection::Yes) {
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    } else {
        setTextInteractionFlags(Qt::NoTextInteraction);
        setFocusPolicy(Qt::NoFocus);
        // A label lets the wheel and the pointer through to what it lies on.
        viewport()->setCursor(Qt::ArrowCursor);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    QPalette palette = this->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Text, colour);
        palette.setColor(group, QPalette::Base, Qt::transparent);
    }
    setPalette(palette);
    setPlainText(value);
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

WrappedText::~WrappedText() = default;

void WrappedText::setText(const QString &value)
{
    if (value == toPlainText())
        return;
    setPlainText(value);
    m_measure.reset();
    m_heights.clear();
    updateGeometry();
    if (width() > 0)
        setFixedHeight(heightForWidth(width()));
}

int WrappedText::heightForWidth(int width) const
{
    width = std::max(1, width);
    if (const auto found = m_heights.constFind(width); found != m_heights.constEnd())
        return *found;
    if (!m_measure) {
        m_measure.reset(document()->clone());
        m_measure->setDefaultFont(font());
    }
    if (m_heights.size() > 16)
        m_heights.clear();
    m_measure->setTextWidth(width);
    const int height = static_cast<int>(std::ceil(m_measure->size().height()));
    m_heights.insert(width, height);
    return height;
}

QSize WrappedText::sizeHint() const
{
    return {120, heightForWidth(width() > 0 ? width() : 360)};
}

QSize WrappedText::minimumSizeHint() const
{
    return {24, heightForWidth(width() > 0 ? width() : 360)};
}

void WrappedText::resizeEvent(QResizeEvent *event)
{
    QTextEdit::resizeEvent(event);
    const int wanted = heightForWidth(event->size().width());
    if (wanted != height())
        setFixedHeight(wanted);
    // While it was shorter than its text (before the layout gave it its height) the text may have
    // scrolled; it is always shown from its first line.
    verticalScrollBar()->setValue(0);
}
