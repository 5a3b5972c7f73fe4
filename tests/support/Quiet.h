#pragma once

// A claim that something does not happen has no condition to wait for. It is watched over a
// window that the subject sets (a delay the code must outlast, a pause it must keep, the time a
// witness started alongside needs), and it fails at the first moment it breaks, so a busy machine
// can only make the watch longer, never make a sound run fail. Results are awaited with
// QTest::qWaitFor instead.

#include <QTest>

namespace testing_support {

template<class Condition>
[[nodiscard]] bool holdsThroughout(Condition condition, int windowMs)
{
    return !QTest::qWaitFor([&] { return !condition(); }, windowMs);
}

} // namespace testing_support
