#pragma once

// When a terminal view paints its next frame while output comes in.
//
// A change after a quiet spell is painted at once (a typed key's echo); changes that follow within
// the frame time wait for it (16 ms), and once a change has had to wait, frames are 33 ms apart.
// A change with more output waiting behind it is no quiet spell, however long ago the last frame.
//
// In a flood (more output waits to be digested when a frame comes due) a frame also waits until
// the thread has spent 33 ms of CPU time since the last one: frames then come at a fixed share of
// the terminal's work rather than of the wall clock. On a busy machine, where the thread gets less
// of a core and the output comes more slowly, as many frames are painted per megabyte as on an idle
// one; by the wall clock, painting would take a larger share of the work the slower the output
// came. A frame never waits longer than 250 ms, so the screen keeps moving however busy the
// machine is.
//
// Pure bookkeeping on the times the view gives it (wall clock and the thread's CPU clock), so that
// the view's timer and painting stay the view's.

#include <QtGlobal>

class TerminalFramePacing {
public:
    static constexpr qint64 kQuietMs = 16;
    static constexpr qint64 kStreamingMs = 33;
    static constexpr qint64 kFloodWorkMs = 33;
    static constexpr qint64 kFloodLongestMs = 250;

    /// A point in time: the wall clock and the painting thread's CPU clock, in nanoseconds.
    struct Now {
        qint64 wallNs = 0;
        qint64 cpuNs = 0;
    };
    /// What the view does: paint now (and call painted()), start its timer for `waitMs` (the
    /// timer calls due()), or nothing (a frame is already waited for).
    struct Action {
        enum Kind { Paint, Wait, Nothing } kind = Nothing;
        qint64 waitMs = 0;
    };

    /// The screen changed. `outputWaiting`: more output waits to be digested.
    Action changed(Now now, bool outputWaiting);
    /// The timer the last Wait asked for has run out.
    Action due(Now now, bool outputWaiting);
    /// A frame was painted (asked for) at `now`.
    void painted(Now now);

private:
    bool floodFrameWaits(Now now, bool outputWaiting) const;

    bool m_painted = false;  // a frame was painted at m_lastFrame
    Now m_lastFrame;
    bool m_waiting = false;  // a Wait is under way
    bool m_streaming = false;
    bool m_floodHeld = false; // the wait under way is a flood's: each change may end it
};
