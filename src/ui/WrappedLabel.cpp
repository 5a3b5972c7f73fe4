/*
 * A word-wrapping plain-text label that shows its text after ErrorText::readable and remembers the
 * height it needs at each width it is asked about.
 */
#include "ui/WrappedLabel.h"

#include "ui/ErrorText.h"
#include "ui/Kit.h"

WrappedLabel::WrappedLabel(const QString &text, const QFont &font, const QColor &colour, QWidget *parent)
    : QLabel(ErrorText::readable(text), parent)
{
    setFont(font);
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setMinimumWidth(40);
    setForegroundRole(QPalette::WindowText);
    Kit::setTextColour(this, colour);
}

int WrappedLabel::heightForWidth(int width) const
{
    const auto known = m_heights.constFind(width);
    if (known != m_heights.cend())
        return *known;
    // At most eight widths are kept; a ninth clears them all rather than evicting one.
    if (m_heights.size() >= 8)
        m_heights.clear();
    const int height = QLabel::heightForWidth(width);
    m_heights.insert(width, height);
    return height;
}
