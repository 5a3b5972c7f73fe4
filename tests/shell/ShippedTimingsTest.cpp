// The delays the application ships with. Every other test injects its own short timings, so these
// pin the defaults once, through the clients the application itself makes: the queue stream tries
// again 3 s after a failure, and the demo queue moves every 6 s.

#include "support/ClosedPort.h"
#include "shell/AppState.h"
#include "shell/TeskClient.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using namespace std::chrono_literals;

namespace {

struct DelayCase {
    const char *name;
    bool demo;                                   // the demo queue, else the relay's stream
    std::chrono::milliseconds shipped;
    int eventsBefore;                            // events up to the start of the delay
};
void PrintTo(const DelayCase &c, std::ostream *os) { *os << c.name; }

class ShippedDelay : public testing::TestWithParam<DelayCase> {};

TEST_P(ShippedDelay, IsTheOneTheApplicationShipsWith)
{
    const DelayCase &c = GetParam();
    // A port nobody listens on: every stream attempt fails at once and reports offline.
    const QUrl url = closedLoopbackUrl();
    ASSERT_TRUE(url.isValid());

    const std::shared_ptr<TeskClient> client = AppState::defaultClientFactory()(c.demo, url, QStringLiteral("tok"));
    ASSERT_TRUE(client);
    // The demo delivers a snapshot at once and one per tick; the stream reports offline once per
    // failed attempt.
    int events = 0;
    QElapsedTimer sinceStart;
    qint64 startOfDelay = -1;
    qint64 endOfDelay = -1;
    const auto seen = [&] {
        ++events;
        if (events == c.eventsBefore)
            startOfDelay = sinceStart.elapsed();
        else if (events == c.eventsBefore + 1)
            endOfDelay = sinceStart.elapsed();
    };
    sinceStart.start();
    client->connect([&](Snapshot) { if (c.demo) seen(); }, [&](bool online) { if (!c.demo && !online) seen(); });

    // Ten times the shipped delay would not come within this wait.
    const auto limit = c.shipped * 10 * 2 / 3;
    ASSERT_TRUE(QTest::qWaitFor([&] { return endOfDelay >= 0; }, int(limit.count())))
        << "nothing followed within " << limit.count() << " ms";
    const qint64 delay = endOfDelay - startOfDelay;
    // Timers may fire up to 5 % early; the upper bound leaves room for a busy machine.
    EXPECT_GE(delay, c.shipped.count() * 85 / 100);
    EXPECT_LT(delay, c.shipped.count() * 3);
    client->disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    Defaults, ShippedDelay,
    testing::Values(DelayCase{"stream_reconnects_after_3s", false, 3000ms, 1},
                    DelayCase{"demo_ticks_every_6s", true, 6000ms, 1}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
