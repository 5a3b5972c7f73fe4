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
    static const QColor colour = [] {
        QColor c(Qt::black);
        c.setAlphaF(0.85f);
        return c;
    }();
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

QString caps(const QString &text)
{
    return text.toUpper();
}

} // namespace Theme
