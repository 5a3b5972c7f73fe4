#pragma once

// Draws the characters a terminal gives cells of their own (wide characters, characters with
// combining marks, emoji and sequences joined by zero-width joiners) from pixmaps made once per
// look. Such characters mostly come from fonts the system falls back to, and the colour emoji
// font's glyphs are large compressed bitmaps that would otherwise be decoded and scaled on every
// draw. A pixmap is made for each text, font, ink, cell size and device pixel ratio, so a
// change of any of them draws anew; the cache keeps the most recently drawn ones up to a bound
// in bytes.
//
// The fonts are asked once per text, not once per ink: coloured output shows the same characters
// in many colours, and each drawing of a fallback font's glyph (shaping it, decoding an emoji's
// bitmap) costs a hundred times what colouring a drawn one does. A text is drawn once in white:
// when that is pure coverage (plain glyphs), each ink is that coverage filled with the ink; when
// it has colours of its own that no ink changes (an emoji), it is drawn as it is in every ink;
// only a text that mixes both is drawn again for each ink.

#include <QCache>
#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QRect>
#include <QString>

#include <vector>

class QPainter;

class TerminalClusterCache {
public:
    static constexpr qsizetype kDefaultBudgetBytes = 8 * 1024 * 1024;

    explicit TerminalClusterCache(qsizetype budgetBytes = kDefaultBudgetBytes);

    /// Draws `text` in `font` and `ink` into `cells` (the cells the terminal gave it), its
    /// baseline `ascent` below their top: from their left edge when it fits (centred when
    /// `centre`), squeezed into them when it is wider. Nothing is drawn outside `cells`.
    void draw(QPainter &painter, const QRect &cells, int ascent, const QString &text, const QFont &font,
              const QColor &ink, bool centre);

    void clear();
    /// Pixmaps held, and their size in bytes (never above the budget).
    int count() const { return int(m_pixmaps.count()); }
    qsizetype bytes() const { return m_pixmaps.totalCost(); }

    struct Key {
        QString text;
        int font = 0; // index into m_fonts
        QRgb ink = 0;
        int width = 0;
        int height = 0;
        int ascent = 0;
        bool centre = false;
        qreal dpr = 1;
        bool shape = false; // the text's drawing for every ink (`ink` unused)
        bool operator==(const Key &) const = default;
    };

private:
    // What a text drawn in white turned out to be.
    enum class Look : quint8 {
        Coverage, // plain glyphs: filled with each ink
        Coloured, // its own colours, the same in every ink
        Mixed,    // both: drawn for each ink
    };
    struct Entry {
        QPixmap pixmap;
        Look look = Look::Mixed;
    };

    int fontIndex(const QFont &font);
    QPixmap render(const Key &key, const QFont &font) const;
    Entry shapeOf(const Key &shapeKey, const QFont &font) const;
    void keep(Key key, const Entry &entry);

    QCache<Key, Entry> m_pixmaps;
    // The few fonts the cached pixmaps were drawn in (plain, bold, italic, underlined, ...).
    std::vector<QFont> m_fonts;
};

size_t qHash(const TerminalClusterCache::Key &key, size_t seed = 0);
