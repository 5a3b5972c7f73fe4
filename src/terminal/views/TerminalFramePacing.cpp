#include "terminal/views/TerminalFramePacing.h"

#include <algorithm>

namespace {

constexpr qint64 kNsPerMs = 1000000;

} // namespace

bool TerminalFramePacing::floodFrameWaits(Now now, bool outputWaiting) const
{
    return outputWaiting && now.cpuNs - m_lastFrame.cpuNs < kFloodWorkMs * kNsPerMs &&
           now.wallNs - m_lastFrame.wallNs < kFloodLongestMs * kNsPerMs;
}

TerminalFramePacing::Action TerminalFramePacing::changed(Now now, bool outputWaiting)
{
    if (m_waiting) {
        // A flood's frame is painted after the block that completes its share of the work, not
        // only when the timer next looks.
        if (m_floodHeld && !floodFrameWaits(now, outputWaiting)) {
            m_waiting = m_floodHeld = false;
            return {Action::Paint};
        }
        return {Action::Nothing};
    }
    const qint64 sinceMs = m_painted ? (now.wallNs - m_lastFrame.wallNs) / kNsPerMs : kQuietMs;
    if (sinceMs >= kQuietMs) {
        if (!outputWaiting) {
            m_streaming = false;
            return {Action::Paint};
        }
        // Not a quiet spell but a thread that digests each block more slowly than a frame lasts
        // (a busy machine): painting each block would make the frames follow the wall clock.
        return due(now, outputWaiting);
    }
    m_waiting = true;
    return {Action::Wait, (m_streaming ? kStreamingMs : kQuietMs) - sinceMs};
}

TerminalFramePacing::Action TerminalFramePacing::due(Now now, bool outputWaiting)
{
    m_streaming = true;
    if (floodFrameWaits(now, outputWaiting)) {
        m_waiting = m_floodHeld = true;
        return {Action::Wait, std::max<qint64>(1, kFloodLongestMs - (now.wallNs - m_lastFrame.wallNs) / kNsPerMs)};
    }
    m_waiting = m_floodHeld = false;
    return {Action::Paint};
}

void TerminalFramePacing::painted(Now now)
{
    m_painted = true;
    m_lastFrame = now;
}
