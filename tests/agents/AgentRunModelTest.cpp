// The run model's values and the store's pure helpers.

#include "agents/AgentRun.h"
#include "agents/AgentRunStore.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <ostream>

namespace {

TEST(AgentRunModel, RawValuesRoundTripAndOnlyExactTextsConstruct)
{
    for (const LocalAgent agent : allLocalAgents)
        EXPECT_EQ(localAgentFromRawValue(rawValue(agent)), agent);
    for (const AgentSafety safety : allAgentSafeties)
        EXPECT_EQ(agentSafetyFromRawValue(rawValue(safety)), safety);

    EXPECT_EQ(localAgentFromRawValue(QStringLiteral("api router")), LocalAgent::api);
    EXPECT_EQ(localAgentFromRawValue(QStringLiteral("api")), std::nullopt);
    EXPECT_EQ(agentSafetyFromRawValue(QStringLiteral("plan only")), AgentSafety::plan);
    EXPECT_EQ(agentSafetyFromRawValue(QStringLiteral("Plan Only")), std::nullopt);
    EXPECT_EQ(agentSafetyFromRawValue(QStringLiteral("plan only ")), std::nullopt);
    EXPECT_EQ(agentSafetyFromRawValue(QStringLiteral("plan")), std::nullopt);
    EXPECT_EQ(agentRunStatusFromRawValue(QStringLiteral("cancelling")), AgentRunStatus::cancelling);
    EXPECT_EQ(agentRunStatusFromRawValue(QStringLiteral("Running")), std::nullopt);

    EXPECT_EQ(id(LocalAgent::codex), QStringLiteral("codex"));
    EXPECT_EQ(id(AgentSafety::workspace), QStringLiteral("workspace edits"));
}

TEST(AgentRunModel, OnlyStartingRunningAndCancellingAreActive)
{
    EXPECT_TRUE(isActive(AgentRunStatus::starting));
    EXPECT_TRUE(isActive(AgentRunStatus::running));
    EXPECT_TRUE(isActive(AgentRunStatus::cancelling));
    EXPECT_FALSE(isActive(AgentRunStatus::completed));
    EXPECT_FALSE(isActive(AgentRunStatus::failed));
    EXPECT_FALSE(isActive(AgentRunStatus::cancelled));
}

TEST(AgentRunModel, RunIdIsUpperCaseCanonicalText)
{
    AgentRun run;
    run.id = QUuid(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
    EXPECT_EQ(run.runId(), QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"));
}

struct CommandCase {
    const char *name;
    LocalAgent agent;
    AgentSafety safety;
    QStringList arguments;
    const char *runName;
};

void PrintTo(const CommandCase &c, std::ostream *os)
{
    *os << c.name;
}

class CommandTable : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandTable, CommandAndRunName)
{
    const CommandCase &c = GetParam();
    EXPECT_EQ(AgentRunStore::arguments(c.agent, c.safety), c.arguments);
    EXPECT_EQ(AgentRunStore::runName(c.agent, c.safety), QString::fromUtf8(c.runName));
}

INSTANTIATE_TEST_SUITE_P(
    Agents, CommandTable,
    ::testing::Values(
        CommandCase{"claude_plan", LocalAgent::claude, AgentSafety::plan,
                    QStringList{"-p", "--output-format", "text", "--permission-mode", "plan"}, "claude · plan only"},
        CommandCase{"claude_workspace", LocalAgent::claude, AgentSafety::workspace,
                    QStringList{"-p", "--output-format", "text", "--permission-mode", "acceptEdits"},
                    "claude · workspace edits"},
        CommandCase{"codex_plan", LocalAgent::codex, AgentSafety::plan,
                    QStringList{"exec", "--color", "never", "--sandbox", "read-only", "--skip-git-repo-check", "-"},
                    "codex · plan only"},
        CommandCase{"codex_workspace", LocalAgent::codex, AgentSafety::workspace,
                    QStringList{"exec", "--color", "never", "--sandbox", "workspace-write", "--skip-git-repo-check",
                                "-"},
                    "codex · workspace edits"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AgentRunModel, TimestampIsUtcWithWholeSeconds)
{
    const QString ts = AgentRunStore::timestamp();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$")).match(ts).hasMatch())
        << ts.toStdString();
}

} // namespace
