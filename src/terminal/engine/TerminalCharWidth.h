#pragma once

// How many columns a code point takes on the terminal: 0 for a mark that joins the character
// before it, 2 for a wide one (CJK, emoji), 1 for the rest: the widths the Unicode Character
// Database of the table's version gives (scripts/generate_char_widths.py writes the table and
// says which rules), the ones the agents measure their lines with.

#include <QtGlobal>

namespace TerminalCharWidth {

/// The lookup for code points past the Latin ranges (a table of two bits a code point).
int wideOrMark(char32_t ch);

/// 0, 1 or 2; a code point below U+0300 is one column (the controls never get here).
Q_ALWAYS_INLINE int of(char32_t ch)
{
    return ch < 0x300 ? 1 : wideOrMark(ch);
}

} // namespace TerminalCharWidth
