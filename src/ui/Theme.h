#pragma once

// The monochrome style every screen shares: black ink on white paper, one monospaced
// font, uppercase labels, 1-pixel rules and outlines. Sizes are logical pixels, as the window's
// 320 x 480 are.

#include <QColor>
#include <QFont>
#include <QString>

namespace Theme {

QColor ink();
QColor paper();
QColor rule();
/// Ink at an opacity (0 to 1), for what changes it gradually; every fixed faded text or mark is one
/// of the named shades below.
QColor inkAt(qreal opacity);

/// The shades of ink, lightest first: a tinted background (6 %), the tint of error cards and lines
/// (8 %), the empty part of a bar (12 %), disabled text and marks (35 %), a placeholder for what is
/// missing and a path aside (45 %), notes and secondary captions (50 %), a tagline and a warning
/// under a button (55 %), secondary text (60 %) and text just below ink (70 %).
QColor wash();
QColor tint();
QColor track();
QColor faint();
QColor pale();
QColor faded();
QColor hushed();
QColor muted();
QColor soft();

/// While one lives, ink() and inkAt() come out lighter by `alpha` (0 to 1): a faded card is built
/// inside one. (Lighter colours rather than a graphics effect, so the card's disabled buttons keep
/// their own faded look.) Shades nest; GUI thread only.
class Shade {
public:
    explicit Shade(qreal alpha);
    ~Shade();
    Shade(const Shade &) = delete;
    Shade &operator=(const Shade &) = delete;

private:
    qreal m_previous;
};

/// The spacing scale, in logical pixels: the gaps between rows and columns and the insets of boxes
/// and cards. (A one-off distance that lines one piece up with another is written where it is.)
namespace Spacing {
inline constexpr int xxs = 2;
inline constexpr int xs = 4;
inline constexpr int s = 6;
inline constexpr int m = 8;
inline constexpr int l = 10;
inline constexpr int xl = 12;
inline constexpr int xxl = 16;
} // namespace Spacing

/// The font sizes, in pixels.
namespace FontSize {
/// The small font's: captions, notes, statuses, small buttons.
inline constexpr int caption = 10;
/// Long monospaced texts set small: a context pack, a guide's preview.
inline constexpr int code = 11;
/// File and guide names in lists, the context editor.
inline constexpr int detail = 12;
/// The body font's: names, values, fields, large buttons.
inline constexpr int body = 13;
/// A figure on a tile, an interrupt's prompt.
inline constexpr int heading = 17;
/// The sign-in's name.
inline constexpr int title = 26;
/// The home count, the toast.
inline constexpr int display = 34;
} // namespace FontSize

/// The family every screen is set in: DejaVu Sans Mono where installed, else the system's monospace.
QString monoFamily();
/// The theme's monospaced font at a pixel size and weight.
QFont mono(int pixelSize, QFont::Weight weight = QFont::Normal);
/// The small font, 10 px demi-bold: captions, notes, statuses, small buttons.
QFont smallFont();
/// The body font, 13 px medium: names, values, fields, large buttons.
QFont bodyFont();
/// The symbols of the window's header buttons.
QString headerGlyphs();
/// The font the header's symbols are drawn in, at the body size: the theme's monospace when it
/// has every one of them, else the first installed family that does, so they all come from one
/// font at one size instead of each from whatever font the system substitutes for it.
QFont glyphFont();

/// Styles the application once at start: the theme's palette for stock parts that are not made
/// by the kit (tooltips, selection, menus).
void applyToApplication();

/// Text as labels show it: uppercased with the language-independent mapping, except the names it
/// quotes ('key', "path", `name`, and in typographic quotes) and a request id in
/// brackets ("(req_9f2a)"), which keep their letters.
QString caps(const QString &text);

} // namespace Theme
