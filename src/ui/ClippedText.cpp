#include "ui/ClippedText.h"

#include "ui/Kit.h"

#include <QResizeEvent>
#include <QTextLayout>

// Shows a text on at most maxLines lines at the widget's width. QTextLayout wraps the first
// maxLines − 1 lines, and what is left of the current text line is elided to form the last one.
// relayout runs whenever the full text or the width changes: it sets QLabel's text to the joined
// lines and fixes the height to fit them.
ClippedText::ClippedText(const QFont &font, const QColor &colour, int maxLines, QWidget *parent, More more)
    : QLabel(parent)
    , m_maxLines(qMax(1, maxLines))
    , m_more(more)
{
    setFont(font);
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setForegroundRole(QPalette::WindowText);
    Kit::setTextColour(this, colour);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFixedHeight(fontMetrics().lineSpacing());
}

void ClippedText::setFullText(const QString &text)
{
    // An unchanged text skips the relayout.
    if (text == m_full)
        return;
    m_full = text;
    setToolTip(text);
    relayout();
}

void ClippedText::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    relayout();
}

void ClippedText::relayout()
{
    // At least 20 px, so a widget that has no width yet still wraps at 20 px and not at zero.
    const int available = qMax(20, width());
    const QFontMetrics metrics(font());
    QString text = m_full;
    // Newlines become Unicode line separators, so QTextLayout breaks there within one layout and
    // section() below can find the end of the current text line.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    qsizetype rest = 0;
    layout.beginLayout();
    while (lines.size() < m_maxLines - 1) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(available);
        QString shown = text.mid(line.textStart(), line.textLength());
        // A line that ends at a hard break carries the separator, which is removed here so it is
        // never shown.
        if (shown.endsWith(QChar::LineSeparator))
            shown.chop(1);
        lines << shown;
        rest = line.textStart() + line.textLength();
    }
    layout.endLayout();
    // A last line is added only when text is left and every wrapped line was used. For example,
    // with maxLines 3 and a text that needs five lines, two lines are wrapped, and the third is
    // the rest of the current text line, elided.
    if (rest < text.size() && lines.size() == m_maxLines - 1) {
        // The last line: what is left of the current line of the text, cut to fit.
        const QString remaining = text.mid(rest);
        QString last = remaining.section(QChar::LineSeparator, 0, 0);
        // The marker is added before eliding, so on a long line it may be cut away in turn.
        if (m_more == More::Marked && remaining.contains(QChar::LineSeparator))
            last += QStringLiteral(" …");
        lines << metrics.elidedText(last, Qt::ElideRight, available);
    }
    const QString shown = lines.join(QLatin1Char('\n'));
    QLabel::setText(shown);
    // As tall as the lines are drawn: a font whose line spacing is less than its height (a
    // negative leading) would otherwise lose the bottom of the last line.
    const int drawnHeight = metrics.boundingRect(QRect(0, 0, available, 1 << 20), Qt::AlignLeft | Qt::AlignTop, shown).height();
    // At least one line spacing per line shown, and one line when the text is empty.
    setFixedHeight(qMax<int>(drawnHeight, metrics.lineSpacing() * int(qMax<qsizetype>(1, lines.size()))));
}
