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

namespace {

bool isWordChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// Where a quoted name that starts at `at` ends (one past its closing quote); -1 when `at` opens
// no quote: a quote inside a word ("can't") or one never closed is text.
qsizetype quotedEnd(const QString &text, qsizetype at)
{
    static const QString openers = QStringLiteral("'\"`\u2018\u201C");
    static const QString closers = QStringLiteral("'\"`\u2019\u201D");
    const qsizetype kind = openers.indexOf(text.at(at));
    if (kind < 0 || (at > 0 && isWordChar(text.at(at - 1))))
        return -1;
    for (qsizetype close = text.indexOf(closers.at(kind), at + 1); close > at + 1;
         close = text.indexOf(closers.at(kind), close + 1)) {
        if (close + 1 == text.size() || !isWordChar(text.at(close + 1)))
            return close + 1;
    }
    return -1;
}

// Where a request id that starts at `at` ends: a word of letters, digits and underscores with an
// underscore in it, alone in brackets, as the relay's messages end ("... (req_9f2a)"); -1 otherwise.
qsizetype identifierEnd(const QString &text, qsizetype at)
{
    if (at == 0 || text.at(at - 1) != QLatin1Char('(') || !isWordChar(text.at(at)))
        return -1;
    // Long words may hold zero-width spaces where a shown line may break (ErrorText::readable).
    const auto inWord = [](QChar c) { return isWordChar(c) || c == QChar(0x200B); };
    qsizetype end = at;
    bool underscore = false;
    while (end < text.size() && inWord(text.at(end)))
        underscore |= text.at(end++) == QLatin1Char('_');
    return underscore && end < text.size() && text.at(end) == QLatin1Char(')') ? end : -1;
}

} // namespace

QString caps(const QString &text)
{
    // Names quoted in a message, and ids, stay as they are, so that they still match the relay's
    // own (its logs, its keys); the words around them are capitalised.
    QString shown;
    shown.reserve(text.size());
    qsizetype plain = 0;
    for (qsizetype at = 0; at < text.size();) {
        qsizetype end = quotedEnd(text, at);
        if (end < 0)
            end = identifierEnd(text, at);
        if (end < 0) {
            ++at;
            continue;
        }
        shown += text.mid(plain, at - plain).toUpper();
        shown += text.mid(at, end - at);
        plain = at = end;
    }
    shown += text.mid(plain).toUpper();
    return shown;
}

} // namespace Theme
