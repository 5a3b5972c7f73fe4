#include "terminal/engine/TerminalColor.h"

QColor TerminalColor::paletteColor(int index)
{
    // xterm's defaults for the 16 system colours.
    static const QRgb system[16] = {
        qRgb(0x00, 0x00, 0x00), qRgb(0xcd, 0x00, 0x00), qRgb(0x00, 0xcd, 0x00), qRgb(0xcd, 0xcd, 0x00),
        qRgb(0x00, 0x00, 0xee), qRgb(0xcd, 0x00, 0xcd), qRgb(0x00, 0xcd, 0xcd), qRgb(0xe5, 0xe5, 0xe5),
        qRgb(0x7f, 0x7f, 0x7f), qRgb(0xff, 0x00, 0x00), qRgb(0x00, 0xff, 0x00), qRgb(0xff, 0xff, 0x00),
        qRgb(0x5c, 0x5c, 0xff), qRgb(0xff, 0x00, 0xff), qRgb(0x00, 0xff, 0xff), qRgb(0xff, 0xff, 0xff),
    };
    index &= 0xff;
    if (index < 16)
        return QColor(system[index]);
    if (index < 232) {
        const int i = index - 16;
        const auto level = [](int v) { return v == 0 ? 0 : 55 + 40 * v; };
        return QColor(level(i / 36), level((i / 6) % 6), level(i % 6));
    }
    const int grey = 8 + 10 * (index - 232);
    return QColor(grey, grey, grey);
}

QColor TerminalColor::toColor(const QColor &fallback) const
{
    switch (kind()) {
    case Kind::Indexed:
        return paletteColor(index());
    case Kind::Rgb:
        return QColor(red(), green(), blue());
    case Kind::Default:
        break;
    }
    return fallback;
}
