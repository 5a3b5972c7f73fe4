#include "agents/AgentLocator.h"

#include "support/FakeAgents.h"
#include "support/Await.h"
#include "support/FileTree.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::await;

namespace {

struct OutputCase {
    const char *name;
    QByteArray output;
    std::optional<QStringList> environment;   // "NAME=value", sorted
};
void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }

class ShellOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(ShellOutput, OnlyTheMarkedPartIsTheEnvironment)
{
    const std::optional<QProcessEnvironment> read = AgentLocator::environmentFromShellOutput(GetParam().output);
    std::optional<QStringList> entries;
    if (read) {
        entries = read->toStringList();
        entries->sort();
    }
    EXPECT_EQ(entries, GetParam().environment);
}

const QByteArray kBegin("\x1e" "ORVANTA-ENV\x1e");
const QByteArray kEnd("\x1e" "ORVANTA-END\x1e");

/// What `env -0` prints for these entries: each one ended by a NUL.
QByteArray nulEnded(const QList<QByteArray> &entries)
{
    QByteArray printed;
    for (const QByteArray &entry : entries)
        printed += entry + '\0';
    return printed;
}

INSTANTIATE_TEST_SUITE_P(
    AgentLocator, ShellOutput,
    testing::Values(
        OutputCase{"alone", kBegin + nulEnded({"PATH=/a:/b", "HOME=/h"}) + kEnd, QStringList{"HOME=/h", "PATH=/a:/b"}},
        OutputCase{"start_up_files_print_around_it",
                   "Welcome\nPATH=/wrong\n" + kBegin + nulEnded({"PATH=/a"}) + kEnd + "\nbye\n",
                   QStringList{"PATH=/a"}},
        // What each shell sets for itself is not the user's.
        OutputCase{"the_shells_own_left_out",
                   kBegin + nulEnded({"PWD=/x", "SHLVL=2", "_=/usr/bin/env", "OLDPWD=/", "KEY=v"}) + kEnd,
                   QStringList{"KEY=v"}},
        // A value may hold '=', line feeds and even the end mark; only a NUL ends it.
        OutputCase{"values_hold_anything_but_nul",
                   kBegin + nulEnded({"A=b=c\nd", "X=" + kEnd, "Y=1"}) + kEnd,
                   QStringList{"A=b=c\nd", "X=" + QString::fromLatin1(kEnd), "Y=1"}},
        OutputCase{"empty_environment", kBegin + kEnd, QStringList{}},
        OutputCase{"no_end_mark", kBegin + nulEnded({"PATH=/a"}), std::nullopt},
        OutputCase{"nothing_printed", "", std::nullopt},
        OutputCase{"the_command_echoed", AgentLocator::printEnvironmentCommand().toUtf8() + "\n", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

QProcessEnvironment environmentOf(const QStringList &entries)
{
    QProcessEnvironment environment;
    for (const QString &entry : entries)
        environment.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
    return environment;
}

TEST(AgentLocator, WhatTheProfileSetsOrChangesIsMergedOverTheApplicationsEnvironment)
{
    const QProcessEnvironment application = environmentOf({"A=1", "B=2", "TERM=dumb", "GONE=app"});
    const QProcessEnvironment given = environmentOf({"A=1", "B=2", "TERM=xterm-256color", "LANG=C.UTF-8", "GONE=app"});
    const QProcessEnvironment shell = environmentOf({"A=1", "B=3", "TERM=xterm-256color", "LANG=C.UTF-8", "KEY=new"});
    QStringList merged = AgentLocator::merged(application, given, shell).toStringList();
    merged.sort();
    // B changed and KEY is new; what only the terminal was given does not spread; what the profile
    // unset stays as the application has it.
    EXPECT_EQ(merged, (QStringList{"A=1", "B=3", "GONE=app", "KEY=new", "TERM=dumb"}));
}

TEST(AgentLocator, TheRelayIsToldTheSearchPathAndFoldersButOnlyTheNamesOfOtherVariables)
{
    const QProcessEnvironment environment = environmentOf(
        {"PATH=/a:/b", "CODEX_HOME=/c", "ANTHROPIC_API_KEY=sk-ant-secret", "BLANK=  ", "EMPTY="});
    const QJsonObject variables =
        QJsonDocument::fromJson(AgentLocator::handoverDocument(environment)).object().value("variables").toObject();
    EXPECT_EQ(variables, (QJsonObject{{"PATH", "/a:/b"}, {"CODEX_HOME", "/c"}, {"ANTHROPIC_API_KEY", true}}));
}

struct StartCase {
    const char *name;
    const char *variable;
    QByteArray value;
    std::optional<QString> expected;   // absent: left out
};
void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

class ShellStart : public testing::TestWithParam<StartCase> {};

// An agent's shell starts with the application's environment, less what only describes the session
// the application runs in, in the terminal's own terms.
TEST_P(ShellStart, TheApplicationsEnvironmentInTheTerminalsTerms)
{
    const StartCase &c = GetParam();
    const std::optional<QByteArray> saved =
        qEnvironmentVariableIsSet(c.variable) ? std::optional(qgetenv(c.variable)) : std::nullopt;
    qputenv(c.variable, c.value);
    const QProcessEnvironment environment = AgentLocator::shellStartEnvironment();
    if (saved)
        qputenv(c.variable, *saved);
    else
        qunsetenv(c.variable);
    EXPECT_EQ(environment.contains(c.variable), c.expected.has_value());
    if (c.expected) {
        EXPECT_EQ(environment.value(c.variable), *c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    AgentLocator, ShellStart,
    testing::Values(StartCase{"a_key_of_the_application", "ORVANTA_TEST_KEY", "sk-app", QString("sk-app")},
                    StartCase{"the_launching_terminal", "TERM_PROGRAM", "other-terminal", std::nullopt},
                    StartCase{"the_launching_folder", "PWD", "/somewhere", std::nullopt},
                    StartCase{"terminal_type", "TERM", "dumb", QString("xterm-256color")},
                    StartCase{"utf8_character_type", "LC_CTYPE", "C.UTF-8", QString("C.UTF-8")},
                    StartCase{"character_type_the_terminal_cannot_speak", "LC_CTYPE", "POSIX", std::nullopt},
                    StartCase{"all_categories_not_utf8", "LC_ALL", "C", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AgentLocator, WhichTakesTheFirstExecutableInAnAbsoluteFolder)
{
    QTemporaryDir root;
    QDir(root.path()).mkpath("a");
    QDir(root.path()).mkpath("b");
    QDir(root.path()).mkpath("b/tool.d");
    QFile plain(root.filePath("a/tool"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();   // not executable
    QFile runnable(root.filePath("b/tool"));
    ASSERT_TRUE(runnable.open(QIODevice::WriteOnly));
    runnable.close();
    runnable.setPermissions(QFile::ReadOwner | QFile::ExeOwner);

    const QString path = "relative:" + root.filePath("a") + "::" + root.filePath("b");
    EXPECT_EQ(AgentLocator::which("tool", path), root.filePath("b/tool"));
    EXPECT_EQ(AgentLocator::which("tool.d", path), QString()) << "a folder is no program";
    EXPECT_EQ(AgentLocator::which("missing", path), QString());
    EXPECT_EQ(AgentLocator::which("b/tool", root.path()), QString()) << "names only";
}

class Resolution : public testing::Test {
protected:
    void SetUp() override { fake_agents::useShell("/bin/sh"); }

    static ::testing::AssertionResult writeProfile(const QByteArray &text)
    {
        return testing_support::writeFile(fake_agents::home() + "/.profile", text);
    }
};

TEST_F(Resolution, TheEnvironmentIsTheLoginShellsOverTheApplicationsAndIsSummedUpWithoutSecrets)
{
    fake_agents::writeScript("claude", "exit 0\n");
    ASSERT_TRUE(writeProfile("echo 'noise from the profile'\nexport PATH=\"$HOME/bin:/usr/bin:/bin\"\n"
                             "export ORVANTA_TEST_KEY=sk-from-the-profile\nexport CODEX_HOME=\"$HOME/codex-home\"\n"));
    qputenv("ORVANTA_APP_ONLY", "from-the-application");
    QTemporaryDir config;
    AgentLocator locator;
    locator.setHandoverFile(config.filePath("sub/agent-environment"));
    EXPECT_EQ(locator.cachedSearchPath(), QString()) << "nothing resolved yet";
    const AgentLocator::Found found = await(locator.locate("claude"), 15'000);
    qunsetenv("ORVANTA_APP_ONLY");
    ASSERT_TRUE(found) << found.missingMessage().toStdString();
    EXPECT_EQ(found.executable, fake_agents::binFolder() + "/claude");
    EXPECT_EQ(found.searchPath, fake_agents::home() + "/bin:/usr/bin:/bin");
    EXPECT_EQ(found.shell, "/bin/sh");
    EXPECT_EQ(found.environment.value("PATH"), found.searchPath);
    EXPECT_EQ(locator.cachedSearchPath(), found.searchPath);
    EXPECT_EQ(found.environment.value("ORVANTA_TEST_KEY"), "sk-from-the-profile");
    EXPECT_EQ(found.environment.value("ORVANTA_APP_ONLY"), "from-the-application");
    EXPECT_EQ(found.environment.value("TERM"), qEnvironmentVariable("TERM")) << "the terminal's own does not spread";
    EXPECT_EQ(locator.environment().toStringList(), found.environment.toStringList());

    QFile handover(config.filePath("sub/agent-environment"));
    ASSERT_TRUE(handover.open(QIODevice::ReadOnly));
    const QByteArray written = handover.readAll();
    EXPECT_FALSE(written.contains("sk-from-the-profile")) << "no value that may be a key is written";
    const QJsonObject variables = QJsonDocument::fromJson(written).object().value("variables").toObject();
    EXPECT_EQ(variables.value("PATH").toString(), found.searchPath);
    EXPECT_EQ(variables.value("CODEX_HOME").toString(), fake_agents::home() + "/codex-home");
    EXPECT_EQ(variables.value("ORVANTA_TEST_KEY"), QJsonValue(true));
}

TEST_F(Resolution, AProfileThatLeavesNoUsablePathIsStillRead)
{
    ASSERT_TRUE(writeProfile("export PATH=/nowhere\nexport ORVANTA_TEST_KEY=still-read\n"));
    AgentLocator locator;
    const AgentLocator::Found found = await(locator.locate("claude"), 15'000);
    EXPECT_FALSE(found);
    EXPECT_EQ(found.searchPath, "/nowhere");
    EXPECT_EQ(found.environment.value("ORVANTA_TEST_KEY"), "still-read");
}

TEST_F(Resolution, AMissResolvesAgainOnceTheLastResolutionIsOldEnough)
{
    ASSERT_TRUE(writeProfile("export PATH=\"$HOME/bin:/usr/bin:/bin\"\n"));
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
    EXPECT_EQ(found.searchPath, fake_agents::home() + "/bin:" + fake_agents::home() + "/later:/usr/bin:/bin");
    EXPECT_EQ(eager.cachedSearchPath(), found.searchPath) << "the path resolved again is the one kept";
    EXPECT_EQ(eager.environment().value("PATH"), found.searchPath);
}

TEST_F(Resolution, AStartUpFileThatHangsEndsAtTheTimeOutWithTheApplicationsPath)
{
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
