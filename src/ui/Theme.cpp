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

QString caps(const QString &text)
{
    return text.toUpper();
}

} // namespace Theme
