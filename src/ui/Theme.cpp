#include "ui/Theme.h"

#include <QFontDatabase>

namespace Theme {

QColor ink()
{
    static const QColor colour(Qt::black);
    return colour;
}

QColor paper()
{
    static const QColor colour(Qt::white);
    return colour;
}

QColor rule()
{
    static const QColor colour = inkAt(0.85);
    return colour;
}

QColor inkAt(qreal opacity)
{
    QColor colour = ink();
    colour.setAlphaF(float(opacity));
    return colour;
}

QFont mono(int pixelSize, QFont::Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QFont smallFont()
{
    return mono(10, QFont::DemiBold);
}

QFont bodyFont()
{
    return mono(13, QFont::Medium);
}

namespace {

// Whether a word (as split at white space) names something whose case matters: an e-mail address
// (has "@"), a path or slug path (has "/", "\\" or "~"), an identifier or request id (has "_"), or
// a file name (a "." between two letters or digits). Capitals leave such words as they are.
bool isCaseSensitiveName(QStringView word)
{
    for (qsizetype i = 0; i < word.size(); ++i) {
        const QChar c = word.at(i);
        if (c == QLatin1Char('@') || c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char('~')
            || c == QLatin1Char('_'))
            return true;
        if (c == QLatin1Char('.') && i > 0 && i + 1 < word.size() && word.at(i - 1).isLetterOrNumber()
            && word.at(i + 1).isLetterOrNumber())
            return true;
    }
    return false;
}

} // namespace

QString caps(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = start;
        const bool blank = text.at(start).isSpace();
        while (end < text.size() && text.at(end).isSpace() == blank)
            ++end;
        const QStringView part = QStringView(text).mid(start, end - start);
        shown += blank || isCaseSensitiveName(part) ? part.toString() : part.toString().toUpper();
        start = end;
    }
    return shown;
}

} // namespace Theme
