#pragma once

// How long a test waits for something that is bound to happen: a reply from a loopback peer, a
// child process starting or ending, a widget settling after an event. The suite runs many test
// processes at once on small machines, where one of them can be starved of the processor for
// seconds, so this is generous. A wait ends as soon as its condition holds, so it costs nothing
// when things go well; only a wait that fails runs out the whole of it.
//
// Claims that something does NOT happen (see Quiet.h) and times that are themselves the behaviour
// under test keep their own, shorter windows.

namespace testing_support {

inline constexpr int kPatienceMs = 20'000;

} // namespace testing_support
