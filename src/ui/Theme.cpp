#include "ui/Theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QStyle>
#include <QStyleFactory>
#include <QToolTip>

namespace Theme {

namespace {

// The shade of the faded card being built, if any (see Shade).
qreal g_shade = 1.0;

} // namespace

QColor ink()
{
    QColor colour(Qt::black);
    if (g_shade < 1.0)
        colour.setAlphaF(float(g_shade));
    return colour;
}

Shade::Shade(qreal alpha) : m_previous(g_shade)
{
    g_shade = alpha;
}

Shade::~Shade()
{
    g_shade = m_previous;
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
    QColor colour(Qt::black);
    colour.setAlphaF(float(opacity * g_shade));
    return colour;
}

QString monoFamily()
{
    // A named font the setup installs, so every machine lays the screens out alike whatever its
    // default monospace is; the system's own monospace only where it is missing.
    static const QString family = [] {
        // Looked up among the installed families by name: hasFamily() would first run the name
        // through fontconfig's substitution rules as an alias, which it is not.
        const QString preferred = QStringLiteral("DejaVu Sans Mono");
        if (QFontDatabase::families().contains(preferred, Qt::CaseInsensitive))
            return preferred;
        return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    }();
    return family;
}

QFont mono(int pixelSize, QFont::Weight weight)
{
    QFont font(monoFamily());
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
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

void applyToApplication()
{
    if (QStyle *style = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(style);
    QPalette palette = QApplication::style()->standardPalette();
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, paper());
        palette.setColor(group, QPalette::WindowText, ink());
        palette.setColor(group, QPalette::Base, paper());
        palette.setColor(group, QPalette::Text, ink());
        palette.setColor(group, QPalette::Button, paper());
        palette.setColor(group, QPalette::ButtonText, ink());
        palette.setColor(group, QPalette::Highlight, ink());
        palette.setColor(group, QPalette::HighlightedText, paper());
    }
    palette.setColor(QPalette::Disabled, QPalette::WindowText, inkAt(0.35));
    palette.setColor(QPalette::Disabled, QPalette::Text, inkAt(0.35));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, inkAt(0.35));
    QApplication::setPalette(palette);
    QPalette tip = palette;
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        tip.setColor(group, QPalette::ToolTipBase, paper());
        tip.setColor(group, QPalette::ToolTipText, ink());
        tip.setColor(group, QPalette::Window, paper());
        tip.setColor(group, QPalette::WindowText, ink());
    }
    QToolTip::setPalette(tip);
    QToolTip::setFont(smallFont());
}

QString caps(const QString &text)
{
    return text.toUpper();
}

} // namespace Theme
