// The demo queue with an injected clock and random source.

#include "shell/ClientError.h"
#include "shell/MockClient.h"
#include "support/Await.h"
#include "support/Quiet.h"
#include "support/Patience.h"

#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Fixed start time fed through the injected clock; the seeded interrupts' raisedAt values are
// checked as offsets back from it, 140 s and 40 s earlier.
const QDateTime kCreated(QDate(2026, 5, 6), QTime(7, 8, 9), Qt::UTC);

/// Scripted chance: the template index, the spend draw and the step draw, by their ranges.
struct Chance {
    // Returned for a draw over 0..2, which picks one of three templates when the queue grows.
    qint64 templateIndex = 0;
    // Returned for a draw over -5..30; the drift test shows it replaces spendDeltaPct rather than
    // adding to it.
    qint64 spend = 10;
    // Returned for a draw over -3..4; the drift test shows it is added to limitPct.
    qint64 step = 1;
    // Every (low, high) pair the client asked for, in call order, so a test can check the order of
    // draws.
    QList<std::pair<qint64, qint64>> asked;

    // The lambda captures this, so the Chance must outlive the client; in Fixture, client is
    // declared after chance and is therefore destroyed first.
    std::function<qint64(qint64, qint64)> source()
    {
        return [this](qint64 low, qint64 high) {
            asked.append({low, high});
            // Ranges are matched exactly; any other pair fails the test and returns low, so the
            // client still gets an in-range value.
            if (low == 0 && high == 2)
                return templateIndex;
            if (low == -5 && high == 30)
                return spend;
            if (low == -3 && high == 4)
                return step;
            ADD_FAILURE() << "unexpected range " << low << ".." << high;
            return low;
        };
    }
};

// Holds the fake clock, the scripted chance and the client, and records every delivered snapshot
// and every online report in arrival order.
struct Fixture {
    Chance chance;
    QDateTime now = kCreated;
    std::unique_ptr<MockClient> client;
    QList<Snapshot> deliveries;
    QList<bool> reports;

    explicit Fixture(std::chrono::milliseconds tick = 6'000ms, std::chrono::milliseconds pause = 350ms)
    {
        MockClient::Environment env;
        // The lambda reads now at each call, so a test moves time by assigning f.now, even while
        // the client runs.
        env.now = [this] { return now; };
        env.random = chance.source();
        env.tickInterval = tick;
        env.verdictPause = pause;
        // The environment is complete before construction; the client gets its clock, random
        // source and both intervals only from it.
        client = std::make_unique<MockClient>(env);
    }
    void connect()
    {
        // The first callback collects snapshots, the second online reports; both append, so tests
        // can index deliveries by tick.
        client->connect([this](Snapshot s) { deliveries.append(s); }, [this](bool online) { reports.append(online); });
    }
    bool waitForDeliveries(int n, int ms = testing_support::kPatienceMs)
    {
        // qWaitFor processes events while it polls, which is what lets the client's timers fire;
        // it returns false on timeout.
        return QTest::qWaitFor([&] { return deliveries.size() >= n; }, ms);
    }
};

// Checked right after connect with no waiting: the online report and the first snapshot arrive
// before connect returns.
TEST(MockClient, ConnectReportsOnlineAndDeliversTheSeededQueueAtOnce)
{
    Fixture f;
    f.connect();
    ASSERT_EQ(f.reports, QList<bool>({true}));
    ASSERT_EQ(f.deliveries.size(), 1);
    const Snapshot &s = f.deliveries.first();
    EXPECT_EQ(s.running, 3);
    EXPECT_EQ(s.done, 12);
    EXPECT_EQ(s.usage, (Usage{72, 18, 812000}));
    EXPECT_FALSE(s.openSuggestions);
    ASSERT_EQ(s.interrupts.size(), 2);

    const Interrupt &first = s.interrupts.at(0);
    // Upper-case hexadecimal in 8-4-4-4-12 groups with hyphens; the id must match it in full.
    static const QRegularExpression upperUuid(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    EXPECT_TRUE(upperUuid.match(first.id).hasMatch()) << first.id.toStdString();
    EXPECT_EQ(first.runId, "run-aurora");
    EXPECT_EQ(first.runName, "aurora-migrate");
    EXPECT_EQ(first.kind, InterruptKind::approval);
    EXPECT_EQ(first.options, QStringList({"Approve", "Reject"}));
    EXPECT_EQ(first.raisedAt, kCreated.addSecs(-140));
    EXPECT_EQ(first.actionToolkit, QString("github"));
    EXPECT_EQ(first.actionSlug, QString("GITHUB_DELETE_A_REFERENCE"));
    EXPECT_EQ(first.target, QString("example-org/agent-sandbox"));
    EXPECT_EQ(*first.detail, QStringLiteral("{\n  \"branches\": [\"feat/old-router\", \"feat/spike-ui\",\n"
                                            "               \"fix/flaky-test\", \"chore/deps-bump\"],\n"
                                            "  \"remote\": \"origin\"\n}"));

    const Interrupt &second = s.interrupts.at(1);
    EXPECT_TRUE(upperUuid.match(second.id).hasMatch());
    EXPECT_NE(second.id, first.id);
    EXPECT_EQ(second.runName, "triage-bot");
    EXPECT_EQ(second.kind, InterruptKind::question);
    EXPECT_EQ(second.prompt, QStringLiteral("Which service owns the /v1/events 500s from last night \u2014 billing or ingest?"));
    EXPECT_EQ(second.options, QStringList({"Billing", "Ingest", "Not sure"}));
    EXPECT_EQ(second.raisedAt, kCreated.addSecs(-40));
    // The question interrupt carries no detail and no action fields.
    EXPECT_FALSE(second.detail);
    EXPECT_FALSE(second.actionSlug);
    f.client->disconnect();
}

// One row per value the template draw can return; the name is expected as both runId and runName
// of the added interrupt.
struct TemplateCase {
    qint64 index;
    const char *name;
    InterruptKind kind;
    const char *prompt;
    QStringList options;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const TemplateCase &c, std::ostream *os)
{
    *os << c.name;
}

class FourthTick : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(FourthTick, AddsAnInterruptFromTheDrawnTemplate)
{
    const TemplateCase &c = GetParam();
    // A 15 ms tick gives the five deliveries quickly; the verdict pause keeps its default.
    Fixture f(15ms);
    f.chance.templateIndex = c.index;
    f.connect();
    const Snapshot seeded = f.deliveries.first();
    // Moved before the ticks, so the added interrupt is stamped kCreated + 24 s while the seeded
    // ones keep their times.
    f.now = kCreated.addSecs(24);
    // Five deliveries: the one from connect and four ticks.
    ASSERT_TRUE(f.waitForDeliveries(5));
    f.client->disconnect();
    // Three ticks deliver the seeded queue unchanged; the fourth adds one interrupt.
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(f.deliveries.at(i), seeded) << "tick " << i;
    const Snapshot &fourth = f.deliveries.at(4);
    ASSERT_EQ(fourth.interrupts.size(), 3);
    // The seeded interrupts stay first and in their order; the new one is appended.
    EXPECT_EQ(fourth.interrupts.mid(0, 2), seeded.interrupts);
    const Interrupt &added = fourth.interrupts.last();
    EXPECT_EQ(added.runId, c.name);
    EXPECT_EQ(added.runName, c.name);
    EXPECT_EQ(added.kind, c.kind);
    EXPECT_EQ(added.prompt, QString::fromUtf8(c.prompt));
    EXPECT_EQ(added.options, c.options);
    EXPECT_EQ(added.raisedAt, kCreated.addSecs(24));
    EXPECT_FALSE(added.detail || added.actionSlug || added.actionToolkit || added.target || added.requester);
    EXPECT_EQ(fourth.usage, seeded.usage);
}

INSTANTIATE_TEST_SUITE_P(
    Templates, FourthTick,
    ::testing::Values(
        TemplateCase{0, "release-notes", InterruptKind::approval, "Publish v0.4.1 release notes to the public repo?",
                     {"Approve", "Reject"}},
        TemplateCase{1, "db-backfill", InterruptKind::choice,
                     "Backfill strategy for the orphaned rows \u2014 batch or single transaction?",
                     {"Batch", "Single transaction"}},
        TemplateCase{2, "support-reply", InterruptKind::question,
                     "Customer asking for a refund outside policy \u2014 how should I respond?",
                     {"Offer credit", "Escalate", "Decline"}}),
    [](const ::testing::TestParamInfo<TemplateCase> &info) {
        // Test names allow only identifier characters, so "release-notes" becomes "release_notes".
        return QString::fromLatin1(info.param.name).replace('-', '_').toStdString();
    });

TEST(MockClient, GrowthStopsAtFourInterrupts)
{
    Fixture f(5ms);
    f.connect();
    // Thirteen deliveries are the connect one and twelve ticks; growth on ticks 4 and 8 takes the
    // queue from 2 to 4, and tick 12 would make a fifth, which does not happen.
    ASSERT_TRUE(f.waitForDeliveries(13));
    f.client->disconnect();
    EXPECT_EQ(f.deliveries.at(4).interrupts.size(), 3);  // tick 4
    EXPECT_EQ(f.deliveries.at(8).interrupts.size(), 4);  // tick 8
    EXPECT_EQ(f.deliveries.at(12).interrupts.size(), 4); // tick 12 adds none
}

TEST(MockClient, UsageDriftsEveryFifthTickSpendFirstThenStep)
{
    Fixture f(5ms);
    // Both draws at the low ends of their ranges, so every drift moves the numbers down.
    f.chance.spend = -5;
    f.chance.step = -3;
    f.connect();
    ASSERT_TRUE(f.waitForDeliveries(11));
    f.client->disconnect();
    // Tick 4 leaves usage alone; tick 5 gives 72 - 3 = 69 and a spend of -5, tick 10 gives 69 - 3
    // = 66 with the same spend; tokens never change.
    EXPECT_EQ(f.deliveries.at(4).usage, (Usage{72, 18, 812000}));
    EXPECT_EQ(f.deliveries.at(5).usage, (Usage{69, -5, 812000}));
    EXPECT_EQ(f.deliveries.at(10).usage, (Usage{66, -5, 812000}));
    // Draw order: the spend, then the step.
    const auto spendAt = f.chance.asked.indexOf(std::pair<qint64, qint64>{-5, 30});
    // The first spend draw is followed at once by a step draw.
    EXPECT_EQ(f.chance.asked.at(spendAt + 1), (std::pair<qint64, qint64>{-3, 4}));
    // Ticks never change the running count.
    EXPECT_EQ(f.deliveries.last().running, 3);
}

class UsageClamp : public ::testing::TestWithParam<std::pair<qint64, qint64>> {};

TEST_P(UsageClamp, KeepsTheLimitWithinZeroToHundred)
{
    const auto [step, bound] = GetParam();
    Fixture f(1ms);
    f.chance.step = step;
    f.connect();
    // 72 reaches 100 in 7 steps of 4, and 0 in 24 steps of -3; go a few steps beyond.
    ASSERT_TRUE(f.waitForDeliveries(1 + 5 * 30, 20'000));
    f.client->disconnect();
    EXPECT_EQ(f.deliveries.last().usage->limitPct, bound);
    for (const Snapshot &s : f.deliveries) {
        // Every snapshot, not just the last, stays in 0..100, so no step ever overshot a bound.
        EXPECT_GE(s.usage->limitPct, 0);
        EXPECT_LE(s.usage->limitPct, 100);
    }
}

INSTANTIATE_TEST_SUITE_P(Bounds, UsageClamp, ::testing::Values(std::pair<qint64, qint64>{4, 100}, std::pair<qint64, qint64>{-3, 0}));

TEST(MockClient, AVerdictRemovesTheInterruptAfterThePauseAndOnlyOnce)
{
    // A 6 s tick keeps ticks out of the test, so every delivery seen comes from a verdict.
    Fixture f(6'000ms, 350ms);
    f.connect();
    const QString id = f.deliveries.first().interrupts.first().id;
    const Verdict verdict{VerdictKind::approve, QStringLiteral("Approve"), QStringLiteral("desktop"), kCreated};

    QElapsedTimer clock;
    clock.start();
    // await returns once the submitted verdict settles and rethrows its error if it failed.
    testing_support::await(f.client->submitVerdict(id, verdict));
    // At least the 350 ms pause, with 10 ms slack for timer granularity.
    EXPECT_GE(clock.elapsed(), 340);
    ASSERT_EQ(f.deliveries.size(), 2);
    // The answered interrupt leaves the queue and done goes from 12 to 13.
    EXPECT_EQ(f.deliveries.last().done, 13);
    ASSERT_EQ(f.deliveries.last().interrupts.size(), 1);
    EXPECT_EQ(f.deliveries.last().interrupts.first().runName, "triage-bot");

    clock.restart();
    try {
        // Answering the same id again must throw; ADD_FAILURE marks the case where it did not.
        testing_support::await(f.client->submitVerdict(id, verdict));
        ADD_FAILURE() << "answered twice";
    } catch (const ClientError &error) {
        EXPECT_EQ(error.kind(), ClientError::Kind::alreadyResolved);
    }
    // The refusal comes only after the same pause, and no snapshot is delivered for it.
    EXPECT_GE(clock.elapsed(), 340);
    EXPECT_EQ(f.deliveries.size(), 2);
    f.client->disconnect();
}

TEST(MockClient, NoTickAfterDisconnect)
{
    Fixture f(10ms);
    f.connect();
    ASSERT_TRUE(f.waitForDeliveries(3));
    f.client->disconnect();
    EXPECT_FALSE(f.client->isTicking());
    const auto count = f.deliveries.size();
    // Kept so the check below also catches a tick that delivered nothing.
    const auto ticks = f.client->runCounter();
    // Ten tick intervals.
    EXPECT_TRUE(testing_support::holdsThroughout(
        [&] { return f.deliveries.size() == count && f.client->runCounter() == ticks; }, 100));
    // Disconnecting sends no offline report.
    EXPECT_EQ(f.reports, QList<bool>({true})); // never offline
}

} // namespace
