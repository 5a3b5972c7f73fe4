// When the terminal view paints while output streams: frames in a flood come at a fixed share of
// the thread's work, whatever share of a core the thread gets and however the reads cut the
// output; a trickle is painted by the wall clock; a quiet change at once.

#include "terminal/views/TerminalFramePacing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

namespace {

constexpr double kNsPerMs = 1e6;

// A stream of output as the view's thread sees it: blocks of `blockKiB`, each taking `cpuMsPerMB`
// of the thread's CPU time per megabyte, with the thread getting `share` of a core (the wall clock
// runs 1 / share times faster than its CPU clock). In a flood the next block waits when one is
// done; otherwise the child writes a block every `gapMs` and the thread idles in between.
struct Flow {
    const char *name;
    double cpuMsPerMB;
    double share;
    double blockKiB;
    bool flood;
    double gapMs = 0;
    double megabytes = 40;
};

void PrintTo(const Flow &flow, std::ostream *os)
{
    *os << flow.name;
}

struct Outcome {
    int frames = 0;
    double cpuMs = 0;
    double wallMs = 0;
    double longestGapMs = 0;   // the longest wall time between two frames while output came
    double lastChangeToFrameMs = 0; // from the last block to the frame that shows it
};

// Runs a flow through the pacing as the view's event loop would: each block's change is reported
// as the block is done, and the timer fires once its time has come, between blocks. A frame costs
// `paintMs` of the thread's time.
Outcome run(const Flow &flow, double paintMs = 2.5)
{
    TerminalFramePacing pacing;
    Outcome out;
    double wall = 0, cpu = 0;
    double timerAt = -1;
    double lastFrame = 0;
    const auto now = [&] { return TerminalFramePacing::Now{qint64(wall * kNsPerMs), qint64(cpu * kNsPerMs)}; };
    const auto follow = [&](TerminalFramePacing::Action action) {
        if (action.kind == TerminalFramePacing::Action::Wait) {
            timerAt = wall + double(action.waitMs);
        } else if (action.kind == TerminalFramePacing::Action::Paint) {
            timerAt = -1;
            pacing.painted(now());
            out.longestGapMs = std::max(out.longestGapMs, wall - lastFrame);
            lastFrame = wall;
            ++out.frames;
            cpu += paintMs;
            wall += paintMs / flow.share;
        }
    };
    const int blocks = int(std::ceil(flow.megabytes * 1024 / flow.blockKiB));
    const double blockCpu = flow.cpuMsPerMB * flow.blockKiB / 1024;
    for (int i = 0; i < blocks; ++i) {
        if (!flow.flood) {
            // Idle until the child's next block, the timer firing in between if it is due.
            const double next = wall + flow.gapMs;
            if (timerAt >= 0 && timerAt <= next) {
                wall = timerAt;
                follow(pacing.due(now(), false));
            }
            wall = std::max(wall, next);
        }
        cpu += blockCpu;
        wall += blockCpu / flow.share;
        const bool more = flow.flood && i + 1 < blocks;
        follow(pacing.changed(now(), more));
        if (timerAt >= 0 && timerAt <= wall)
            follow(pacing.due(now(), more));
    }
    const double lastBlock = wall;
    const int framesBefore = out.frames;
    while (timerAt >= 0) {
        wall = std::max(wall, timerAt);
        follow(pacing.due(now(), false));
    }
    out.lastChangeToFrameMs = out.frames > framesBefore ? lastFrame - lastBlock : 0;
    out.cpuMs = cpu;
    out.wallMs = wall;
    return out;
}

class FloodPacing : public testing::TestWithParam<Flow> {};

TEST_P(FloodPacing, FramesPerMegabyteFollowTheWorkNotTheWallClock)
{
    const Flow flow = GetParam();
    const Outcome out = run(flow);
    // One frame per 33 ms of the thread's work (the frame's own painting included).
    const double expected = flow.megabytes * flow.cpuMsPerMB / TerminalFramePacing::kFloodWorkMs;
    EXPECT_NEAR(out.frames, expected, expected * 0.12 + 1) << "frames " << out.frames << " over " << out.wallMs << " ms";
    EXPECT_LE(out.longestGapMs, TerminalFramePacing::kFloodLongestMs + flow.cpuMsPerMB * flow.blockKiB / 1024 / flow.share + 1)
        << "the screen keeps moving";
    EXPECT_LE(out.lastChangeToFrameMs, TerminalFramePacing::kStreamingMs + 1) << "the end of the flood is shown";
}

// By the wall clock, a thread with a third of a core would paint three times the frames per
// megabyte of one with a whole core; here all of these paint alike.
INSTANTIATE_TEST_SUITE_P(
    Floods, FloodPacing,
    testing::Values(Flow{"coloured_whole_core_large_reads", 14, 1.0, 256, true},
                    Flow{"coloured_third_of_a_core", 14, 1.0 / 3, 256, true},
                    Flow{"coloured_small_reads", 14, 1.0, 16, true},
                    Flow{"coloured_small_reads_half_a_core", 14, 0.5, 16, true},
                    Flow{"unicode_whole_core", 24, 1.0, 160, true},
                    Flow{"unicode_fifth_of_a_core", 24, 0.2, 160, true}),
    [](const testing::TestParamInfo<Flow> &info) { return std::string(info.param.name); });

TEST(FramePacing, AVeryBusyMachineStillSeesFramesEveryQuarterSecond)
{
    // A twentieth of a core: 33 ms of work take 660 ms of wall clock.
    const Flow flow{"starved", 14, 0.05, 64, true, 0, 10};
    const Outcome out = run(flow);
    EXPECT_LE(out.longestGapMs, TerminalFramePacing::kFloodLongestMs + 14 * 64.0 / 1024 / 0.05 + 1);
    EXPECT_GT(out.frames, out.wallMs / (TerminalFramePacing::kFloodLongestMs + 20) - 1);
}

TEST(FramePacing, ATrickleIsPaintedByTheWallClock)
{
    // A child writing a little every 5 ms: the thread is idle most of the time; frames come every
    // 33 ms whatever the work, and each change is on screen within a frame's time.
    const Flow flow{"trickle", 14, 1.0, 4, false, 5, 2};
    const Outcome out = run(flow);
    const double expected = out.wallMs / (TerminalFramePacing::kStreamingMs + 2);
    EXPECT_NEAR(out.frames, expected, expected * 0.2 + 2);
    EXPECT_LE(out.longestGapMs, TerminalFramePacing::kStreamingMs + 5 + 1);
    EXPECT_LE(out.lastChangeToFrameMs, TerminalFramePacing::kStreamingMs + 1);
}

TEST(FramePacing, AChangeAfterAQuietSpellIsPaintedAtOnce)
{
    TerminalFramePacing pacing;
    const auto at = [](double wallMs, double cpuMs) {
        return TerminalFramePacing::Now{qint64(wallMs * kNsPerMs), qint64(cpuMs * kNsPerMs)};
    };
    // The first change, and one a quiet spell after a frame, paint at once.
    EXPECT_EQ(pacing.changed(at(0, 0), false).kind, TerminalFramePacing::Action::Paint);
    pacing.painted(at(0, 0));
    EXPECT_EQ(pacing.changed(at(500, 1), false).kind, TerminalFramePacing::Action::Paint);
    pacing.painted(at(500, 1));
    // One within the frame time waits for the rest of it; further ones join that wait.
    const TerminalFramePacing::Action wait = pacing.changed(at(505, 2), false);
    ASSERT_EQ(wait.kind, TerminalFramePacing::Action::Wait);
    EXPECT_EQ(wait.waitMs, TerminalFramePacing::kQuietMs - 5);
    EXPECT_EQ(pacing.changed(at(508, 3), false).kind, TerminalFramePacing::Action::Nothing);
    EXPECT_EQ(pacing.due(at(516, 4), false).kind, TerminalFramePacing::Action::Paint);
    pacing.painted(at(516, 4));
    // Output that goes on is painted 33 ms apart.
    const TerminalFramePacing::Action streaming = pacing.changed(at(520, 5), false);
    ASSERT_EQ(streaming.kind, TerminalFramePacing::Action::Wait);
    EXPECT_EQ(streaming.waitMs, TerminalFramePacing::kStreamingMs - 4);
    // In a flood the frame waits for its share of work, and comes with the block that completes it.
    const TerminalFramePacing::Action held = pacing.due(at(549, 10), true);
    ASSERT_EQ(held.kind, TerminalFramePacing::Action::Wait);
    EXPECT_EQ(held.waitMs, TerminalFramePacing::kFloodLongestMs - 33);
    EXPECT_EQ(pacing.changed(at(560, 30), true).kind, TerminalFramePacing::Action::Nothing);
    EXPECT_EQ(pacing.changed(at(570, 38), true).kind, TerminalFramePacing::Action::Paint);
    pacing.painted(at(570, 38));
    // A block that took longer than a frame with more output behind it is no quiet spell: the
    // frame waits for its share of work (or the longest wait), rather than one frame per block.
    const TerminalFramePacing::Action slow = pacing.changed(at(590, 45), true);
    ASSERT_EQ(slow.kind, TerminalFramePacing::Action::Wait);
    EXPECT_EQ(slow.waitMs, TerminalFramePacing::kFloodLongestMs - 20);
    EXPECT_EQ(pacing.due(at(820, 60), true).kind, TerminalFramePacing::Action::Paint) << "never more than 250 ms";
}

} // namespace
