#include "AgentTestEnvironment.h"
#include "agents/UsageProbe.h"
#include "support/Quiet.h"

#include "support/FakeAgents.h"
#include "support/Await.h"
#include "support/Patience.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::await;

namespace {

struct ParseCase {
    const char *name;
    QString screen;
    std::optional<UsageProbe::ClaudeUsage> usage;
};
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

class UsageParse : public testing::TestWithParam<ParseCase> {};

TEST_P(UsageParse, ReadsBothTotalsOrNothing)
{
    EXPECT_EQ(UsageProbe::parse(GetParam().screen), GetParam().usage);
}

using U = UsageProbe::ClaudeUsage;
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageParse,
    testing::Values(
        ParseCase{"two_lines", "  Usage\n  Total tokens: 1,234,567\n  Sessions: 42\n", U{"1,234,567", "42"}},
        ParseCase{"value_on_the_next_line", "Total tokens:\n9.1M   \nSessions:   7", U{"9.1M", "7"}},
        ParseCase{"sessions_not_a_number", "Total tokens: 5\nSessions: n/a", std::nullopt},
        ParseCase{"lower_case_label", "total tokens: 5\nSessions: 1", std::nullopt},
        ParseCase{"first_of_two", "Total tokens: 10\nSessions: 1\nTotal tokens: 20", U{"10", "1"}},
        ParseCase{"labels_in_any_order", "Sessions: 3 | Total tokens: 12k", U{"12k", "3"}},
        ParseCase{"tokens_only", "Total tokens: 12", std::nullopt},
        ParseCase{"empty_rows", QString(54, u'\n'), std::nullopt},
        // White space and digits are ASCII only: no-break spaces belong to the total, and
        // digits of other scripts are not a count.
        ParseCase{"no_break_space_separators", QStringLiteral("Total tokens: 9\u00a0876\u00a0543\nSessions: 4"),
                  U{QStringLiteral("9\u00a0876\u00a0543"), "4"}},
        ParseCase{"narrow_no_break_space_separators", QStringLiteral("Total tokens: 1\u202f234\nSessions: 2"),
                  U{QStringLiteral("1\u202f234"), "2"}},
        ParseCase{"arabic_indic_sessions", QStringLiteral("Total tokens: 12\nSessions: \u0664\u0662"), std::nullopt},
        ParseCase{"ideographic_space_is_not_a_gap", QStringLiteral("Total tokens:\u30005\nSessions: 1"),
                  U{QStringLiteral("\u30005"), "1"}}));

class UsageCapture : public testing::Test {
protected:
    void SetUp() override
    {
        fake_agents::useShell("/bin/sh");
        fake_agents::writeProfile();
        agents_test::readTheShellAgain();
    }
};

const UsageProbe::Timing kQuick{900ms, 500ms, 500ms, 6000ms};

TEST_F(UsageCapture, TypesClaudeUsageAndTabThenReadsTheUsageTab)
{
    fake_agents::writeFakeClaudeWithUsage("42");
    QTemporaryDir root;
    QDir(root.path()).mkdir("project");
    const std::optional<QString> screen = await(UsageProbe::captureUsageTab(root.filePath("project"), kQuick), 10000);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->count(u'\n'), UsageProbe::kRows - 1) << "every row, joined by line feeds";
    EXPECT_EQ(UsageProbe::parse(*screen), (U{"project", "42"})) << screen->toStdString();
}

TEST_F(UsageCapture, AnAgentThatDrawsNothingGetsNoKeyAndTheDeadlineAnswersNothing)
{
    // Neither its prompt nor a dialog: the probe waits for one, typing nothing, up to its deadline.
    fake_agents::writeScript("claude", "stty raw -echo\nexec cat > \"$HOME/typed.log\"\n");
    QFile::remove(fake_agents::home() + "/typed.log");
    QTemporaryDir folder;
    const std::optional<QString> screen = await(UsageProbe::captureUsageTab(folder.path(), kQuick), 10000);
    EXPECT_FALSE(screen);
    QFile log(fake_agents::home() + "/typed.log");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(log.readAll(), QByteArray());
}

// What claude's screen shows decides whether the usage command is typed: only its input prompt
// takes it; a question or a choice is never answered.
struct ScreenCase {
    const char *name;
    QString screen;
    UsageProbe::Screen shows;
};
void PrintTo(const ScreenCase &c, std::ostream *os) { *os << c.name; }

class ClaudeScreen : public testing::TestWithParam<ScreenCase> {};

TEST_P(ClaudeScreen, OnlyTheInputPromptTakesTheUsageCommand)
{
    EXPECT_EQ(UsageProbe::classify(GetParam().screen), GetParam().shows);
}

using S = UsageProbe::Screen;
const QString kApiKeyDialog = QStringLiteral(
    "\u256d\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u256e\n"
    "\u2502 Detected a custom API key in your environment \u2502\n"
    "\u2502 ANTHROPIC_API_KEY: sk-ant-...abcd             \u2502\n"
    "\u2502 Do you want to use this API key?              \u2502\n"
    "\u2502   Yes                                         \u2502\n"
    "\u2502 \u276f No (recommended)                           \u2502\n"
    "\u2570\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u256f\n"
    "   Enter to confirm \u00b7 Esc to exit\n");
const QString kTrustDialog = QStringLiteral(
    " Do you trust the files in this folder?\n\n /home/user/project\n\n"
    " \u276f 1. Yes, proceed\n   2. No, exit\n");

INSTANTIATE_TEST_SUITE_P(
    UsageCapture, ClaudeScreen,
    testing::Values(
        ScreenCase{"prompt_in_a_box",
                   QStringLiteral("\u2502 \u273b Welcome to Claude Code!  \u2502\n\n"
                                  "\u2502 > Try \"edit <filepath> to...\" \u2502\n  ? for shortcuts"),
                   S::inputPrompt},
        ScreenCase{"prompt_between_rules",
                   QStringLiteral("\u2500\u2500\u2500\u2500\n> \n\u2500\u2500\u2500\u2500\n  ? for shortcuts"),
                   S::inputPrompt},
        ScreenCase{"prompt_sign_alone", QStringLiteral("\u276f"), S::inputPrompt},
        ScreenCase{"prompt_under_numbered_tips",
                   QStringLiteral(" Tips for getting started:\n\n 1. Run /init to create a CLAUDE.md file\n"
                                  " 2. Use Claude to help with file analysis\n\n> \n  ? for shortcuts"),
                   S::inputPrompt},
        ScreenCase{"api_key_question", kApiKeyDialog, S::dialog},
        // As Claude Code 2.1.347 draws them at 120 columns.
        ScreenCase{"api_key_question_as_drawn",
                   QStringLiteral("\u2500\u2500\u2500\u2500\n"
                                  "  Detected a custom API key in your environment\n"
                                  "  ANTHROPIC_API_KEY: sk-ant-...12345678901234567890\n"
                                  "  Do you want to use this API key?\n"
                                  "    Yes\n"
                                  "  \u276f No (recommended)\n"
                                  "  enter to confirm \u00b7 esc to cancel\n"),
                   S::dialog},
        ScreenCase{"folder_trust_as_drawn",
                   QStringLiteral("\u2500\u2500\u2500\u2500\n"
                                  " Accessing workspace:\n /tmp/proj\n"
                                  " Quick safety check: Is this a project you created or one you trust? (Like your own code, a well-known open source\n"
                                  " project, or work from your team). If not, take a moment to review what's in this folder first.\n"
                                  " \u276f No, exit\n"
                                  "   Yes, I trust this folder\n"
                                  " enter to confirm \u00b7 esc to cancel\n"),
                   S::dialog},
        ScreenCase{"prompt_as_drawn",
                   QStringLiteral(" Claude Code v2.1.347\n"
                                  "\u2500\u2500\u2500\u2500\n\u276f \n\u2500\u2500\u2500\u2500\n"
                                  "  \u23f5\u23f5 auto mode on (shift+tab to cycle) \u00b7 \u2190 for agents"),
                   S::inputPrompt},
        ScreenCase{"folder_trust_choice", kTrustDialog, S::dialog},
        ScreenCase{"numbered_choice_without_a_question",
                   QStringLiteral(" Select login method:\n"
                                  " > 1. Claude account with subscription\n   2. Console account"),
                   S::dialog},
        ScreenCase{"yes_no_prompt", QStringLiteral("Update now (y/n)\n> "), S::dialog},
        ScreenCase{"question_over_the_prompt", QStringLiteral("Continue where you left off?\n> "), S::dialog},
        ScreenCase{"nothing_drawn_yet", QString(54, u'\n'), S::other},
        ScreenCase{"a_banner_only", QStringLiteral("Claude Code v2.1\nLoading..."), S::other}),
    [](const auto &info) { return std::string(info.param.name); });

// A claude that opens a dialog first: no byte reaches it, nothing is chosen, and it is ended.
struct DialogCase {
    const char *name;
    QString dialog;
};
void PrintTo(const DialogCase &c, std::ostream *os) { *os << c.name; }

class ProbeDialog : public UsageCapture, public testing::WithParamInterface<DialogCase> {};

TEST_P(ProbeDialog, IsNeverAnsweredAndClaudeIsEnded)
{
    const QString dialogFile = fake_agents::home() + "/dialog.txt";
    QFile dialog(dialogFile);
    ASSERT_TRUE(dialog.open(QIODevice::WriteOnly | QIODevice::Truncate));
    dialog.write(GetParam().dialog.toUtf8());
    dialog.close();
    const QString typed = fake_agents::home() + "/typed.log";
    const QString ended = fake_agents::home() + "/ended.log";
    QFile::remove(typed);
    QFile::remove(ended);
    // Every byte it is sent is logged as it comes; its end (SIGTERM, or the hang-up after it) too.
    fake_agents::writeScript("claude",
                             "trap 'echo ended > \"$HOME/ended.log\"; exit 143' TERM HUP\n"
                             "stty raw -echo\n"
                             "cat \"$HOME/dialog.txt\" | sed 's/$/\\r/'\n"
                             "cat < /dev/tty > \"$HOME/typed.log\" &\n"
                             "wait\n");
    QTemporaryDir folder;
    QElapsedTimer clock;
    clock.start();
    const std::optional<QString> screen = await(UsageProbe::captureUsageTab(folder.path(), kQuick), 10000);
    EXPECT_FALSE(screen);
    EXPECT_LT(clock.elapsed(), kQuick.deadline.count()) << "it gave up when the dialog showed, not at the deadline";
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(ended); }, testing_support::kPatienceMs)) << "claude was ended";
    QFile log(typed);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(log.readAll(), QByteArray()) << "no key, no Return, no Ctrl-C";
}

INSTANTIATE_TEST_SUITE_P(UsageCapture, ProbeDialog,
                         testing::Values(DialogCase{"api_key_question", kApiKeyDialog},
                                         DialogCase{"folder_trust_choice", kTrustDialog}),
                         [](const auto &info) { return std::string(info.param.name); });

// Keys go to claude only while it holds the terminal: an agent that has ended, or one that has
// handed the terminal to a job of its own, gets nothing, and the probe gives up before its time.
struct NoKeysCase {
    const char *name;
    QByteArray claude;
};
void PrintTo(const NoKeysCase &c, std::ostream *os) { *os << c.name; }

class ProbeKeys : public UsageCapture, public testing::WithParamInterface<NoKeysCase> {};

TEST_P(ProbeKeys, NothingIsTypedWhenClaudeIsNotTheForeground)
{
    fake_agents::writeScript("claude", GetParam().claude);
    const QString typed = fake_agents::home() + "/typed.log";
    QFile::remove(typed);
    QTemporaryDir folder;
    QElapsedTimer clock;
    clock.start();
    const std::optional<QString> screen = await(UsageProbe::captureUsageTab(folder.path(), kQuick), 10000);
    EXPECT_FALSE(screen) << "the probe gave up: " << screen.value_or(QString()).toStdString();
    EXPECT_LT(clock.elapsed(), 5000) << "it gave up when the usage command was due, not at the deadline";
    QFile log(typed);
    const QByteArray received = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    EXPECT_FALSE(received.contains("usage")) << received.toStdString();
    EXPECT_FALSE(received.contains('\t')) << received.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    UsageCapture, ProbeKeys,
    testing::Values(
        // Ends well before the usage command is due.
        NoKeysCase{"agent_ended", "printf 'signed out\\n'\nexit 0\n"},
        // Runs a job of its own in front (job control gives it its own process group), which would
        // read whatever is typed.
        NoKeysCase{"job_in_front", "set -m\ncat > \"$HOME/typed.log\"\n"}),
    [](const auto &info) { return std::string(info.param.name); });

QCoro::Task<void> probeCounting(QString folder, UsageProbe::Timing timing, int *answers,
                                std::optional<QString> *result)
{
    const std::optional<QString> screen = co_await UsageProbe::captureUsageTab(folder, timing);
    *result = screen;
    ++*answers;
}

QCoro::Task<void> probeOwned(QString folder, UsageProbe::Timing timing, QObject *owner, int *answers,
                             std::optional<QString> *result)
{
    const std::optional<QString> screen = co_await UsageProbe::captureUsageTab(folder, timing, owner);
    *result = screen;
    ++*answers;
}

TEST_F(UsageCapture, AnOwnerThatGoesMidwayAnswersNothingAtOnceAndTheLaterStepsDoNothing)
{
    // The probe ends with its owner, also when no event loop runs any more: the caller is not
    // left suspended for good.
    fake_agents::writeFakeClaudeWithUsage("42");
    QTemporaryDir folder;
    const UsageProbe::Timing slow{200ms, 300ms, 400ms, 60s};
    auto owner = std::make_unique<QObject>();
    int answers = 0;
    std::optional<QString> result = QStringLiteral("unset");
    probeOwned(folder.path(), slow, owner.get(), &answers, &result);
    EXPECT_EQ(answers, 0);
    owner.reset();
    EXPECT_EQ(answers, 1) << "resumed inside the owner's end";
    EXPECT_FALSE(result);
    // Past every step of the probe, none of which may resume the caller again.
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return answers == 1; }, 1200));
}

TEST_F(UsageCapture, TheDeadlineAnswersWithNothingWhenItComesFirstAndTheCallerIsResumedOnce)
{
    fake_agents::writeFakeClaudeWithUsage("42");
    QTemporaryDir folder;
    const UsageProbe::Timing late{200ms, 300ms, 1500ms, 1000ms};
    int answers = 0;
    std::optional<QString> result = QStringLiteral("unset");
    QElapsedTimer clock;
    clock.start();
    probeCounting(folder.path(), late, &answers, &result);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers > 0; }, testing_support::kPatienceMs));
    EXPECT_LT(clock.elapsed(), 1900) << "the deadline answered, not the late read";
    EXPECT_FALSE(result);
    // Past the read step (1.5 s) too, which must not resume the caller a second time.
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return answers == 1; }, 1500));
}

} // namespace
