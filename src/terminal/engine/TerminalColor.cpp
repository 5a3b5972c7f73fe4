/*
 * Turns packed cell colours into 0xRRGGBB values, giving indexed colours xterm's 256-colour
 * palette.
 */
#include "terminal/engine/TerminalColor.h"

namespace {

constexpr quint32 rgbOf(int r, int g, int b)
{
    return (quint32(r & 0xff) << 16) | (quint32(g & 0xff) << 8) | quint32(b & 0xff);
}

} // namespace

quint32 TerminalColor::paletteRgb(int index)
{
    // xterm's defaults for the 16 system colours.
    static constexpr quint32 system[16] = {
        rgbOf(0x00, 0x00, 0x00), rgbOf(0xcd, 0x00, 0x00), rgbOf(0x00, 0xcd, 0x00), rgbOf(0xcd, 0xcd, 0x00),
        rgbOf(0x00, 0x00, 0xee), rgbOf(0xcd, 0x00, 0xcd), rgbOf(0x00, 0xcd, 0xcd), rgbOf(0xe5, 0xe5, 0xe5),
        rgbOf(0x7f, 0x7f, 0x7f), rgbOf(0xff, 0x00, 0x00), rgbOf(0x00, 0xff, 0x00), rgbOf(0xff, 0xff, 0x00),
        rgbOf(0x5c, 0x5c, 0xff), rgbOf(0xff, 0x00, 0xff), rgbOf(0x00, 0xff, 0xff), rgbOf(0xff, 0xff, 0xff),
    };
    // Only the low byte counts, so 256 is read as 0.
    index &= 0xff;
    if (index < 16)
        return system[index];
    if (index < 232) {
        const int i = index - 16;
        // Cube levels are 0, then 95 up to 255 in steps of 40. Index 196 gives i = 180 and levels
        // 5, 0, 0, which is 0xff0000.
        const auto level = [](int v) { return v == 0 ? 0 : 55 + 40 * v; };
        return rgbOf(level(i / 36), level((i / 6) % 6), level(i % 6));
    }
    // The grey ramp starts at 8 for index 232 and adds 10 a step, so 255 gives 238.
    const int grey = 8 + 10 * (index - 232);
    return rgbOf(grey, grey, grey);
}

quint32 TerminalColor::toRgb(quint32 fallback) const
{
    switch (kind()) {
    case Kind::Indexed:
        return paletteRgb(index());
    case Kind::Rgb:
        return packed & 0xffffff;
    case Kind::Default:
        break;
    }
    // Default colours, and any kind byte outside the enum, take the fallback.
    return fallback;
}
