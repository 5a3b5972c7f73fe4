#include "ui/ErrorText.h"

namespace ErrorText {

namespace {

/// A word longer than this gets places to break (zero-width spaces), so a word-wrapped label
/// holding it never grows wider than the screen.
constexpr int kLongestWord = 32;

QString breakable(const QString &text)
{
    QString out;
    out.reserve(text.size() + text.size() / kLongestWord);
    int run = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        run = c.isSpace() ? 0 : run + 1;
        if (run > kLongestWord && !c.isLowSurrogate()) {
            out += QChar(0x200B);
            run = 1;
        }
        out += c;
    }
    return out;
}

} // namespace

QString readable(const QString &text)
{
    return breakable(shortened(text));
}

QString shortened(const QString &text)
{
    // Only the beginning is looked at, so the cost does not grow with the text.
    qsizetype end = qMin(text.size(), maxCharacters);
    int lines = 1;
    for (qsizetype i = 0; i < end; ++i) {
        if (text.at(i) == QLatin1Char('\n') && ++lines > maxLines) {
            end = i;
            break;
        }
    }
    if (end == text.size())
        return text;
    if (end > 0 && text.at(end - 1).isHighSurrogate())
        --end;
    QString cut = text.left(end);
    while (!cut.isEmpty() && cut.back().isSpace())
        cut.chop(1);
    return cut + QChar(0x2026);
}

} // namespace ErrorText
