#pragma once

// A cell colour: the terminal's default, one of the 256 indexed colours, or a true colour.
// Packed into 32 bits so that a screen cell stays small: the top byte is the kind. Colours to
// paint come out as plain 0xRRGGBB values; the view turns them into its own colour type.

#include <QtGlobal>

struct TerminalColor {
    enum class Kind : quint8 { Default = 0, Indexed = 1, Rgb = 2 };

    quint32 packed = 0;

    static constexpr TerminalColor defaultColor() { return {}; }
    static constexpr TerminalColor indexed(int index) { return {(1u << 24) | quint32(index & 0xff)}; }
    static constexpr TerminalColor rgb(int r, int g, int b)
    {
        return {(2u << 24) | (quint32(r & 0xff) << 16) | (quint32(g & 0xff) << 8) | quint32(b & 0xff)};
    }

    constexpr Kind kind() const { return Kind(packed >> 24); }
    constexpr bool isDefault() const { return kind() == Kind::Default; }
    constexpr int index() const { return int(packed & 0xff); }
    constexpr int red() const { return int((packed >> 16) & 0xff); }
    constexpr int green() const { return int((packed >> 8) & 0xff); }
    constexpr int blue() const { return int(packed & 0xff); }

    /// The xterm colour of an index as 0xRRGGBB: 16 system colours, the 6x6x6 cube and the grey
    /// ramp.
    static quint32 paletteRgb(int index);
    /// The colour to paint as 0xRRGGBB; `fallback` stands for the default.
    quint32 toRgb(quint32 fallback) const;

    constexpr bool operator==(const TerminalColor &) const = default;
};
