/*
 * Tests for AgentLocator: reading the marked PATH out of a login shell's output, finding a program
 * by name in a PATH string, and resolving an agent through the user's login shell. The resolution
 * tests run /bin/sh as the login shell and write a fresh ~/.profile for each case, and each
 * locate() result is awaited for at most 15 s. They check that the found path is written to a
 * handover file, that a miss is retried only once the last resolution is old enough, that a
 * profile that hangs falls back to the application's PATH at the time-out, and that lookups made
 * together start a single shell.
 */
#include "terminal/AgentLocator.h"

#include "FakeAgents.h"
#include "support/Await.h"
#include "support/FileTree.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::await;

namespace {

// One shell output and the path expected from it: nullopt means no path was found, while an empty
// QString means the marked part was there but empty.
struct OutputCase {
    const char *name;
    QByteArray output;
    std::optional<QString> path;
};
// Lets gtest print a failing case by its name instead of dumping its bytes.
void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }

class ShellOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(ShellOutput, OnlyTheMarkedPartIsThePath)
{
    EXPECT_EQ(AgentLocator::pathFromShellOutput(GetParam().output), GetParam().path);
}

// The last case is the shell echoing the command back: its printf text holds \036 escapes rather
// than the mark byte itself, so no path may be read from it. Each instance is named after its
// case.
INSTANTIATE_TEST_SUITE_P(
    AgentLocator, ShellOutput,
    testing::Values(
        OutputCase{"alone", "\x1eORVANTA-PATH\x1e/a:/b\x1e", QStringLiteral("/a:/b")},
        OutputCase{"start_up_files_print_around_it", "Welcome\nPATH=/wrong\n\x1eORVANTA-PATH\x1e/a\x1e\nbye\n",
                   QStringLiteral("/a")},
        OutputCase{"empty_path", "\x1eORVANTA-PATH\x1e\x1e", QString()},
        OutputCase{"no_end_mark", "\x1eORVANTA-PATH\x1e/a:/b", std::nullopt},
        OutputCase{"nothing_printed", "", std::nullopt},
        OutputCase{"the_command_echoed", "printf '\\036ORVANTA-PATH\\036%s\\036' \"$PATH\"\n", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AgentLocator, WhichTakesTheFirstExecutableInAnAbsoluteFolder)
{
    QTemporaryDir root;
    QDir(root.path()).mkpath("a");
    QDir(root.path()).mkpath("b");
    // A folder with a program's name, used to check that folders are never returned as programs.
    QDir(root.path()).mkpath("b/tool.d");
    QFile plain(root.filePath("a/tool"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    // Left without the execute bit, so the lookup must skip a/tool even though "a" comes before
    // "b" in the path.
    plain.close();   // not executable
    QFile runnable(root.filePath("b/tool"));
    ASSERT_TRUE(runnable.open(QIODevice::WriteOnly));
    runnable.close();
    runnable.setPermissions(QFile::ReadOwner | QFile::ExeOwner);

    // The relative entry and the empty entry between the two colons must give nothing, so "b" is
    // the only folder left where tool can be found.
    const QString path = "relative:" + root.filePath("a") + "::" + root.filePath("b");
    EXPECT_EQ(AgentLocator::which("tool", path), root.filePath("b/tool"));
    EXPECT_EQ(AgentLocator::which("tool.d", path), QString()) << "a folder is no program";
    EXPECT_EQ(AgentLocator::which("missing", path), QString());
    EXPECT_EQ(AgentLocator::which("b/tool", root.path()), QString()) << "names only";
}

class Resolution : public testing::Test {
protected:
    // Every resolution here runs /bin/sh as the login shell, and that shell reads the ~/.profile
    // each test writes.
    void SetUp() override { fake_agents::useShell("/bin/sh"); }

    static ::testing::AssertionResult writeProfile(const QByteArray &text)
    {
        return testing_support::writeFile(fake_agents::home() + "/.profile", text);
    }
};

TEST_F(Resolution, ThePathIsTheLoginShellsAndIsHandedOver)
{
    fake_agents::writeScript("claude", "exit 0\n");
    ASSERT_TRUE(writeProfile("echo 'noise from the profile'\nexport PATH=\"$HOME/bin:/usr/bin:/bin\"\n"));
    QTemporaryDir config;
    AgentLocator locator;
    // The "sub" folder does not exist yet, so this also checks that the locator creates it before
    // writing the searchPath and a newline.
    locator.setHandoverFile(config.filePath("sub/agent-path"));
    const AgentLocator::Found found = await(locator.locate("claude"), 15'000);
    ASSERT_TRUE(found) << found.missingMessage().toStdString();
    EXPECT_EQ(found.executable, fake_agents::binFolder() + "/claude");
    EXPECT_EQ(found.searchPath, fake_agents::home() + "/bin:/usr/bin:/bin");
    EXPECT_EQ(found.shell, "/bin/sh");
    QFile handover(config.filePath("sub/agent-path"));
    ASSERT_TRUE(handover.open(QIODevice::ReadOnly));
    EXPECT_EQ(handover.readAll(), (found.searchPath + "\n").toLocal8Bit());
}

TEST_F(Resolution, AMissResolvesAgainOnceTheLastResolutionIsOldEnough)
{
    ASSERT_TRUE(writeProfile("export PATH=\"$HOME/bin:/usr/bin:/bin\"\n"));
    // Both locators have a 5 s shell time-out. "patient" reuses a resolution for 60 s, while
    // "eager" resolves again on every miss.
    AgentLocator patient(AgentLocator::Setup{5000ms, 60'000ms});
    AgentLocator eager(AgentLocator::Setup{5000ms, 0ms});
    ASSERT_FALSE(await(patient.locate("late-agent"), 15'000));
    ASSERT_FALSE(await(eager.locate("late-agent"), 15'000));

    // Installed since, in a folder the profile now adds.
    QDir().mkpath(fake_agents::home() + "/later");
    QFile agent(fake_agents::home() + "/later/late-agent");
    ASSERT_TRUE(agent.open(QIODevice::WriteOnly));
    agent.close();
    agent.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    ASSERT_TRUE(writeProfile("export PATH=\"$HOME/bin:$HOME/later:/usr/bin:/bin\"\n"));

    EXPECT_FALSE(await(patient.locate("late-agent"), 15'000)) << "the path is reused while it is recent";
    const AgentLocator::Found found = await(eager.locate("late-agent"), 15'000);
    EXPECT_EQ(found.executable, fake_agents::home() + "/later/late-agent");
}

TEST_F(Resolution, AStartUpFileThatHangsEndsAtTheTimeOutWithTheApplicationsPath)
{
    // The profile sets a PATH that leads nowhere and then sleeps. The 1 s time-out must stop the
    // shell well within 8 s and use the process's own PATH instead.
    ASSERT_TRUE(writeProfile("export PATH=/nowhere\n/bin/sleep 60\n"));
    AgentLocator locator(AgentLocator::Setup{1000ms, 60'000ms});
    QElapsedTimer clock;
    clock.start();
    const AgentLocator::Found found = await(locator.locate("no-such-agent"), 15'000);
    EXPECT_LT(clock.elapsed(), 8000);
    EXPECT_FALSE(found);
    EXPECT_EQ(found.searchPath, qEnvironmentVariable("PATH"));
    const QString message = found.missingMessage();
    EXPECT_TRUE(message.startsWith("no-such-agent was not found in the folders your login shell (/bin/sh) puts on PATH: "))
        << message.toStdString();
    EXPECT_TRUE(message.contains("/usr/bin")) << message.toStdString();
}

TEST_F(Resolution, ConcurrentLookupsShareOneShell)
{
    fake_agents::writeScript("claude", "exit 0\n");
    fake_agents::writeScript("codex", "exit 0\n");
    // Each shell that reads the profile leaves a mark.
    ASSERT_TRUE(writeProfile("echo x >> \"$HOME/shells.log\"\nexport PATH=\"$HOME/bin:/usr/bin:/bin\"\n"));
    // Clears marks left by earlier shells, so a single "x" line shows that one shell served both
    // lookups.
    QFile::remove(fake_agents::home() + "/shells.log");
    AgentLocator locator;
    auto first = locator.locate("claude");
    auto second = locator.locate("codex");
    EXPECT_TRUE(await(std::move(first), 15'000));
    EXPECT_TRUE(await(std::move(second), 15'000));
    QFile log(fake_agents::home() + "/shells.log");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(log.readAll(), "x\n");
}

} // namespace
