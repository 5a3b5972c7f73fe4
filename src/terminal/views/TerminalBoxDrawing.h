#pragma once

// Box drawing characters and block elements (U+2500 to U+259F) drawn from the cell's own
// geometry rather than from the font. A font's glyphs for them are rarely exactly one cell: a
// full block narrower than the cell leaves seams between neighbours, and a line that stops short
// of the cell's edge leaves gaps in a frame. Drawn here, every line reaches the cell's edges at
// the same place in every cell (light, heavy and double lines alike), so lines join cell to cell,
// and blocks cover their fraction of the cell to the pixel, so a row of full blocks is one area.

#include <QtGlobal>

class QColor;
class QPainter;
class QRect;

namespace TerminalBoxDrawing {

/// Whether `ch` is one of the characters drawn here.
inline bool covers(char32_t ch)
{
    return ch >= 0x2500 && ch <= 0x259f;
}

/// Draws `ch` in `ink` into `cell` (nothing outside it); `bold` thickens the lines as a bold face
/// would. Returns false, drawing nothing, for a character not covered.
bool draw(QPainter &painter, const QRect &cell, char32_t ch, const QColor &ink, bool bold = false);

} // namespace TerminalBoxDrawing
