#include "shell/components/ErrorText.h"

namespace ErrorText {

QString readable(const QString &text)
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
