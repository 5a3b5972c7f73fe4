#pragma once

// Mouse reports, as xterm sends them to a program that asked for the mouse: which events each
// mode reports (9: presses only; 1000: presses and releases; 1002: drags too; 1003: all motion)
// and how they are written, in the default form (CSI M and three bytes, each value plus 32, so
// columns and rows past 223 cannot be written) or in SGR form (1006: CSI < b ; x ; y M, or m for a
// release).

#include <QByteArray>
#include <Qt>

struct TerminalMouseEvent {
    enum Kind { Press, Release, Motion };
    // The buttons as the reports number them; NoButton is motion with no button held.
    enum Button { Left = 0, Middle = 1, Right = 2, NoButton = 3, WheelUp = 4, WheelDown = 5 };
    Kind kind = Press;
    Button button = Left;
    int row = 0; // the cell on the screen, from 0
    int col = 0;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
};

/// The bytes that report `event` to a program in mouse mode `mode` (9, 1000, 1002, 1003; any
/// other: none), in SGR form when `sgr`; empty when the mode does not report the event or the
/// default form cannot hold its position.
QByteArray terminalMouseReport(const TerminalMouseEvent &event, int mode, bool sgr);
