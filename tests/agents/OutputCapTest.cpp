// The output cap counts user-perceived characters and cuts only what goes past it.

#include "agents/AgentRunStore.h"

#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

#include <ostream>

struct AgentRunStoreTestAccess {
    static void append(AgentRunStore &store, const QString &text, const QUuid &id) { store.appendOutput(text, id); }
};

namespace {

qsizetype clusters(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

// U+1F44D U+1F3FD: thumbs up with a skin tone, four code units and one character.
const QString kThumb = QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");

struct CapCase {
    const char *name;
    QString existing;
    QString appended;
    QString expectedTail;   // what the output ends with afterwards
    qsizetype expectedCharacters;
    bool truncated;
};

void PrintTo(const CapCase &c, std::ostream *os)
{
    *os << c.name;
}

class OutputCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(OutputCap, AppendsUpToTheCap)
{
    const CapCase &c = GetParam();
    AgentRunStore store;
    AgentRun run;
    run.id = QUuid::createUuid();
    run.status = AgentRunStatus::running;
    run.output = c.existing;
    store.setRuns({run});

    AgentRunStoreTestAccess::append(store, c.appended, run.id);

    const AgentRun after = *store.run(run.id);
    EXPECT_EQ(after.wasTruncated, c.truncated);
    EXPECT_EQ(clusters(after.output), c.expectedCharacters);
    EXPECT_TRUE(after.output.endsWith(c.expectedTail)) << after.output.right(40).toStdString();
    EXPECT_FALSE(after.output.contains(QStringLiteral("TRUNCATED")));
}

const qsizetype kCap = AgentRunStore::maxCapturedCharacters;

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputCap,
    ::testing::Values(
        CapCase{"ten_of_twenty_fit", QString(kCap - 10, QLatin1Char('a')), QStringLiteral("0123456789ABCDEFGHIJ"),
                QStringLiteral("a0123456789"), kCap, true},
        CapCase{"exactly_to_the_cap", QString(kCap - 3, QLatin1Char('a')), QStringLiteral("xyz"),
                QStringLiteral("axyz"), kCap, false},
        CapCase{"at_the_cap_nothing_more", QString(kCap, QLatin1Char('a')), QStringLiteral("b"), QStringLiteral("a"),
                kCap, true},
        // Four code units per character: the cap counts characters, and a cut never splits one.
        CapCase{"emoji_count_as_one", QString(kCap - 2, QLatin1Char('a')), kThumb + kThumb + kThumb,
                QStringLiteral("a") + kThumb + kThumb, kCap, true},
        CapCase{"small_text_whole", QStringLiteral("abc"), QStringLiteral("def"), QStringLiteral("abcdef"), 6,
                false},
        CapCase{"empty_text_changes_nothing", QStringLiteral("abc"), QString(), QStringLiteral("abc"), 3, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(OutputCapCounting, CombiningMarkJoinsThePreviousCharacter)
{
    AgentRunStore store;
    AgentRun run;
    run.id = QUuid::createUuid();
    run.output = QString(kCap - 2, QLatin1Char('a')) + QStringLiteral("e");
    store.setRuns({run});

    // "e" + U+0301 is one character: the output still has one character of room.
    AgentRunStoreTestAccess::append(store, QString(QChar(0x0301)), run.id);
    AgentRunStoreTestAccess::append(store, QStringLiteral("z"), run.id);

    const AgentRun after = *store.run(run.id);
    EXPECT_FALSE(after.wasTruncated);
    EXPECT_EQ(clusters(after.output), kCap);   // the mark joined "e", so "z" still fitted
    EXPECT_TRUE(after.output.endsWith(QStringLiteral("e\u0301z")));

    AgentRunStoreTestAccess::append(store, QStringLiteral("!"), run.id);
    EXPECT_TRUE(store.run(run.id)->wasTruncated);
}

TEST(OutputCapCounting, UnknownRunIsIgnored)
{
    AgentRunStore store;
    int changes = 0;
    QObject::connect(&store, &AgentRunStore::runsChanged, [&] { ++changes; });
    AgentRunStoreTestAccess::append(store, QStringLiteral("text"), QUuid::createUuid());
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(store.runs().isEmpty());
}

} // namespace
