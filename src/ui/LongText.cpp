/*
 * A read-only, selectable plain-text view whose fixed height follows its block count up to
 * maxLines and scrolls beyond that. The height is set again whenever the block count changes and
 * after setText. Both size hints report that same height, so a layout never stretches or squeezes
 * it vertically.
 */
#include "ui/LongText.h"

#include "ui/Theme.h"

#include <QScrollBar>
#include <QTextBlock>

LongText::LongText(QWidget *parent, int maxLines)
    : QPlainTextEdit(parent)
    , m_maxLines(qMax(1, maxLines))
{
    setReadOnly(true);
    setFont(Theme::smallFont());
    setFrameShape(QFrame::NoFrame);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    QPalette palette = this->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Text, Theme::ink());
        // A transparent base, with no auto-filled viewport, lets whatever is behind the text show
        // through.
        palette.setColor(group, QPalette::Base, Qt::transparent);
    }
    setPalette(palette);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QPlainTextEdit::blockCountChanged, this, [this] { setFixedHeight(wantedHeight()); });
    setFixedHeight(wantedHeight());
}

void LongText::setText(const QString &value)
{
    QString shown = value;
    if (shown.endsWith(QLatin1Char('\n')))
        shown.chop(1);
    // The text is compared after one trailing break is dropped, so setting "a\n" while "a" is
    // shown does nothing.
    if (shown == toPlainText())
        return;
    setPlainText(shown);
    setFixedHeight(wantedHeight());
}

int LongText::wantedHeight() const
{
    // Counted in text lines, not wrapped lines: a wrapped line makes the text scroll a little
    // sooner, which costs nothing, where measuring every wrap would cost a full layout.
    const int lines = qBound(1, document()->blockCount(), m_maxLines);
    // For example, three blocks at a 14 px line spacing with no frame give 3 * 14 + 0 + 2 = 44 px.
    return lines * fontMetrics().lineSpacing() + 2 * frameWidth() + 2;
}

QSize LongText::sizeHint() const
{
    return {360, wantedHeight()};
}

QSize LongText::minimumSizeHint() const
{
    return {24, wantedHeight()};
}
