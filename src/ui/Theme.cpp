#include "ui/Theme.h"

#include "ui/KitStyle.h"

#include <QApplication>
#include <QFontDatabase>
#include <QRawFont>
#include <QStyle>
#include <QToolTip>

#include <algorithm>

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

QColor wash() { return inkAt(0.06); }
QColor tint() { return inkAt(0.08); }
QColor track() { return inkAt(0.12); }
QColor faint() { return inkAt(0.35); }
QColor pale() { return inkAt(0.45); }
QColor faded() { return inkAt(0.5); }
QColor hushed() { return inkAt(0.55); }
QColor muted() { return inkAt(0.6); }
QColor soft() { return inkAt(0.7); }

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
    return mono(FontSize::caption, QFont::DemiBold);
}

QFont bodyFont()
{
    return mono(FontSize::body, QFont::Medium);
}

QString headerGlyphs()
{
    return QStringLiteral("\u25c0\u25b6\u21c4\u2301\u25ce\u25c7\u25d4\u2699");
}

QFont glyphFont()
{
    static const QString family = [] {
        const auto hasAll = [](const QString &name) {
            QFont font(name);
            font.setPixelSize(FontSize::body);
            const QRawFont raw = QRawFont::fromFont(font);
            if (!raw.isValid() || raw.familyName().compare(name, Qt::CaseInsensitive) != 0)
                return false;
            const QString glyphs = headerGlyphs();
            return std::all_of(glyphs.begin(), glyphs.end(), [&raw](QChar c) { return raw.supportsCharacter(c); });
        };
        if (hasAll(monoFamily()))
            return monoFamily();
        const QStringList families = QFontDatabase::families();
        for (const QString &name : families) {
            if (!QFontDatabase::isPrivateFamily(name) && hasAll(name))
                return name;
        }
        return monoFamily();
    }();
    QFont font = bodyFont();
    font.setFamily(family);
    return font;
}

void applyToApplication()
{
    QApplication::setStyle(new KitStyle);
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
    palette.setColor(QPalette::Disabled, QPalette::WindowText, faint());
    palette.setColor(QPalette::Disabled, QPalette::Text, faint());
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, faint());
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
