#pragma once

// One screen cell as a reader sees it (tests, copy): the grapheme and its look.

#include "terminal/engine/TerminalColor.h"

#include <QString>

struct TerminalCell {
    /// Base character and combining marks; empty for a blank cell and for the right half of a
    /// wide character.
    QString text;
    TerminalColor foreground;
    TerminalColor background;
    bool bold = false;
    bool underline = false;
    bool italic = false;
    bool inverse = false;
    bool strike = false;
    /// 1, 2 for a wide character, 0 for the cell its right half covers.
    int width = 1;
};
