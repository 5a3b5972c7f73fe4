/*
 * Writes the bytes of an xterm mouse report for one press, release or motion, once the mode's
 * rules show that the event is reported at all.
 */
#include "terminal/engine/TerminalMouse.h"

QByteArray terminalMouseReport(const TerminalMouseEvent &event, int mode, bool sgr)
{
    using Event = TerminalMouseEvent;
    if (mode != 9 && mode != 1000 && mode != 1002 && mode != 1003)
        return {};
    const bool wheel = event.button == Event::WheelUp || event.button == Event::WheelDown;
    switch (event.kind) {
    case Event::Press:
        if (event.button == Event::NoButton)
            return {};
        break;
    case Event::Release:
        // The wheel's steps are presses alone; X10 reports nothing else.
        if (mode == 9 || wheel || event.button == Event::NoButton)
            return {};
        break;
    case Event::Motion:
        if (wheel || mode == 9 || mode == 1000 || (mode == 1002 && event.button == Event::NoButton))
            return {};
        break;
    }
    if (event.row < 0 || event.col < 0)
        return {};

    // Wheel up and down are codes 64 and 65; the other buttons keep their own numbers.
    int code = wheel ? 64 + (event.button - Event::WheelUp) : int(event.button);
    // The default form cannot tell which button was released.
    if (event.kind == Event::Release && !sgr)
        code = 3;
    // Motion adds 32, so a drag with the left button is 32.
    if (event.kind == Event::Motion)
        code += 32;
    if (mode != 9) { // X10 reports no modifiers
        if (event.modifiers & Qt::ShiftModifier)
            code += 4;
        if (event.modifiers & Qt::AltModifier)
            code += 8;
        if (event.modifiers & Qt::ControlModifier)
            code += 16;
    }
    // Reports count from 1. A left press at row 0, column 9 is ESC [ < 0 ; 10 ; 1 M in SGR form,
    // or ESC [ M followed by bytes 32, 42 and 33.
    const int x = event.col + 1, y = event.row + 1;
    if (sgr) {
        return "\x1b[<" + QByteArray::number(code) + ';' + QByteArray::number(x) + ';' + QByteArray::number(y) +
               (event.kind == Event::Release ? 'm' : 'M');
    }
    // Each value is written as one byte plus 32, so 223 is the largest that fits.
    constexpr int kMaxDefault = 255 - 32;
    if (x > kMaxDefault || y > kMaxDefault)
        return {};
    QByteArray out("\x1b[M");
    out += char(32 + code);
    out += char(32 + x);
    out += char(32 + y);
    return out;
}
