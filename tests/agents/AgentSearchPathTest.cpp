// One environment for the agents: an agent reachable only through a folder that ~/.bashrc puts on
// PATH (as the agents' installers tell users to do), whichever start-up file sources which, or
// signed in by a key only ~/.bashrc exports, or set up as the README says (Codex's model provider,
// Claude Code's key helper), is found and reported signed in by the relay's status, runs from the
// drawer's tab and from the orchestrator alike; a missing agent is reported with the folders
// searched.

#include "AgentTestEnvironment.h"

#include "platform/ConfigFolder.h"
#include "relay/TerminalRecords.h"
#include "agents/AgentLocator.h"
#include "agents/AgentOrchestrator.h"
#include "agents/CLIStatusStore.h"
#include "terminal/TerminalSurface.h"
#include "terminal/views/CapturingTerminalView.h"
#include "terminal/views/TerminalRepresentable.h"
#include "support/Await.h"

#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

using namespace agents_test;
using testing_support::await;
using testing_support::errorOf;

namespace {

/// Which of bash's start-up files reads which, as users' homes have them. Only ~/.bashrc names
/// the agents' folder.
enum class StartupFiles {
    profileSourcesBashrc,       // Debian's: the login profile reads ~/.bashrc
    bashrcOnly,                 // no login profile at all
    bashProfileWithoutBashrc,   // a ~/.bash_profile of its own (bash then skips ~/.profile)
};

/// Writes the start-up files: ~/.bashrc returns at once unless the shell is interactive, then
/// adds the agents' folder (and whatever else is given).
void writeBashStartupFiles(const QString &agentsFolder, const QByteArray &more = {},
                           StartupFiles files = StartupFiles::profileSourcesBashrc)
{
    const QByteArray sourceBashrc = "if [ -n \"$BASH_VERSION\" ] && [ -f \"$HOME/.bashrc\" ]; then\n"
                                    "    . \"$HOME/.bashrc\"\n"
                                    "fi\n";
    for (const char *name : {".profile", ".bash_profile"})
        QFile::remove(QDir::homePath() + u'/' + QLatin1String(name));
    if (files != StartupFiles::bashrcOnly) {
        ASSERT_TRUE(writeHomeFile(QStringLiteral(".profile"), sourceBashrc));
    }
    if (files == StartupFiles::bashProfileWithoutBashrc) {
        ASSERT_TRUE(writeHomeFile(QStringLiteral(".bash_profile"), "export ORVANTA_BASH_PROFILE=read\n"));
    }
    ASSERT_TRUE(writeHomeFile(QStringLiteral(".bashrc"),
                  "case $- in\n"
                  "    *i*) ;;\n"
                  "      *) return;;\n"
                  "esac\n"
                  "echo 'Welcome back'\n"
                  "export PATH=\"" + agentsFolder.toUtf8() + ":$PATH\"\n"
                  + more + "PS1='$ '\n"));
    qputenv("SHELL", "/bin/bash");
}

/// Variables of the test's own environment left out while it lives (a developer's keys), and put
/// back after.
class WithoutVariables {
public:
    explicit WithoutVariables(std::initializer_list<const char *> names)
    {
        for (const char *name : names) {
            if (qEnvironmentVariableIsSet(name))
                m_saved.emplace_back(name, qgetenv(name));
            qunsetenv(name);
        }
    }
    ~WithoutVariables()
    {
        for (const auto &[name, value] : m_saved)
            qputenv(name, value);
    }

private:
    std::vector<std::pair<const char *, QByteArray>> m_saved;
};

/// Codex's configuration as the README gives it for the relay's gateway.
const QByteArray kGatewayCodexConfig = "model = \"lane-id\"\n"
                                       "model_provider = \"orvanta\"\n"
                                       "\n"
                                       "[model_providers.orvanta]\n"
                                       "name = \"Orvanta relay\"\n"
                                       "base_url = \"http://127.0.0.1:8787/v1\"\n"
                                       "env_key = \"ORVANTA_GATEWAY_KEY\"\n"
                                       "wire_api = \"responses\"\n";

class AgentSearchPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fakes go to a folder only ~/.bashrc names; the relay's own PATH does not hold it.
        ASSERT_NO_FATAL_FAILURE(installFakeAgents());
        QFile::remove(QDir::homePath() + QStringLiteral("/.profile"));
        ASSERT_NO_FATAL_FAILURE(writeBashStartupFiles(fakesFolder()));
        ASSERT_NO_FATAL_FAILURE(signInFakeAgents());
        handover = ConfigFolder::agentEnvironmentFile(configFolder.path());
        AgentLocator::shared().setHandoverFile(handover);
        // Read again: an earlier test may have left another profile's.
        await(AgentLocator::shared().refreshIfOlderThan(std::chrono::milliseconds(0)), 15'000);
    }

    /// A stand-in relay that sees the handed-over summary, with neither the fakes on its own PATH
    /// nor a key of its own.
    RelayStandIn::Options relayOptions() const
    {
        RelayStandIn::Options options;
        options.extraEnvironment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        options.extraEnvironment.insert(QStringLiteral("TESK_RELAY_AGENT_ENVIRONMENT_FILE"), handover);
        QProcessEnvironment cleared;
        clearAgentKeys(cleared);
        for (const QString &key : cleared.keys())
            options.extraEnvironment.insert(key, QString());
        return options;
    }

    /// A drawer tab typing `command` in `folder`, in a shown window.
    static TerminalSurface *openTab(QWidget &window, const QString &command, const QString &folder)
    {
        window.resize(600, 300);
        auto *shell = new TerminalShell(nullptr, AgentLocator::shared().interactiveShell(), folder,
                                        TerminalShell::AutoRun{command, true}, &window, std::chrono::milliseconds(100));
        auto *tab = new TerminalRepresentable(shell, true, &window);
        tab->resize(window.size());
        window.show();
        return tab->terminalView()->surface();
    }

    QTemporaryDir configFolder;
    QString handover;
};

class AgentOnlyBashrcAdds : public AgentSearchPath, public ::testing::WithParamInterface<StartupFiles> {};

TEST_P(AgentOnlyBashrcAdds, IsFoundByStatusTabAndRunWhicheverFileSourcesWhich)
{
    ASSERT_NO_FATAL_FAILURE(writeBashStartupFiles(fakesFolder(), {}, GetParam()));
    await(AgentLocator::shared().refreshIfOlderThan(std::chrono::milliseconds(0)), 15'000);
    // The search path as the user's shells set it up, handed over to the relay.
    const QString path = await(AgentLocator::shared().searchPath(), 15'000);
    ASSERT_TRUE(path.startsWith(fakesFolder() + u':')) << path.toStdString();
    if (GetParam() == StartupFiles::bashProfileWithoutBashrc) {
        EXPECT_EQ(AgentLocator::shared().environment().value(QStringLiteral("ORVANTA_BASH_PROFILE")), "read");
    }
    QFile file(handover);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject variables = QJsonDocument::fromJson(file.readAll()).object().value("variables").toObject();
    EXPECT_EQ(variables.value(QStringLiteral("PATH")).toString(), path);

    // The status: the relay reads the handed-over path, not its own PATH.
    RelayStandIn standIn(relayOptions());
    ASSERT_TRUE(standIn.start()) << standIn.error().toStdString();
    const auto client = std::make_shared<RelayClient>(standIn.baseUrl(), standIn.localToken());
    CLIStatusStore cli;
    await(cli.refresh(client));
    ASSERT_TRUE(cli.status());
    EXPECT_EQ(cli.status()->claude, (CLIInfo{true, true, 0, 0}));
    EXPECT_EQ(cli.status()->codex, (CLIInfo{true, true, 0, 0}));

    // The run: the agent's own path run by the login shell, the prompt on its input, in a plain
    // folder.
    AgentRunStore store;
    QTemporaryDir project;
    const auto id = store.launch(LocalAgent::claude, AgentSafety::plan, QStringLiteral("hello"), project.path(),
                                 client);
    ASSERT_TRUE(id);
    const AgentRun run = waitForEnd(store, *id);
    EXPECT_EQ(run.status, AgentRunStatus::completed) << run.output.toStdString();
    EXPECT_TRUE(run.output.startsWith(QStringLiteral("claude -p --output-format text --permission-mode plan\n")))
        << run.output.toStdString();

    // The tab: the agent's name typed into the user's shell, which finds it on the agents' path.
    QWidget window;
    TerminalSurface *surface = openTab(window, QStringLiteral("claude"), project.path());
    ASSERT_TRUE(QTest::qWaitFor([&] { return surface->screenText().contains(QStringLiteral("$ claude")); }, 15'000))
        << surface->screenText().toStdString();
    // End of the prompt the fake reads, once the agent is the terminal's foreground job and the
    // terminal reads whole lines again: typed while the shell's line editor still held it raw, the
    // byte would reach the agent as a character, not as the end of its input.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !surface->childIsForeground() && surface->canonicalInput() == true; },
                                15'000));
    surface->send(QByteArrayLiteral("\x04"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return surface->screenText().contains(QStringLiteral("cwd<")); }, 15'000))
        << surface->screenText().toStdString();
    EXPECT_FALSE(surface->screenText().contains(fakesFolder())) << "no path typed";
    EXPECT_FALSE(surface->screenText().contains(QStringLiteral("not found"))) << surface->screenText().toStdString();
}

INSTANTIATE_TEST_SUITE_P(AgentSearchPath, AgentOnlyBashrcAdds,
                         ::testing::Values(StartupFiles::profileSourcesBashrc, StartupFiles::bashrcOnly,
                                           StartupFiles::bashProfileWithoutBashrc),
                         [](const auto &info) {
                             switch (info.param) {
                             case StartupFiles::profileSourcesBashrc:
                                 return std::string("profile_sources_bashrc");
                             case StartupFiles::bashrcOnly:
                                 return std::string("bashrc_only");
                             case StartupFiles::bashProfileWithoutBashrc:
                                 return std::string("bash_profile_without_bashrc");
                             }
                             return std::string();
                         });

TEST_F(AgentSearchPath, TheSetUpsTheReadmeGivesAreConnectedAndRun)
{
    // No stored sign-in. Codex goes to the gateway's model provider with the key ~/.bashrc exports;
    // Claude Code has its auth token and the gateway's URL there too. No login profile.
    const WithoutVariables keys{"ORVANTA_GATEWAY_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                                "ANTHROPIC_BASE_URL", "OPENAI_API_KEY", "CODEX_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"};
    QFile::remove(QDir::homePath() + QStringLiteral("/.claude/.credentials.json"));
    QFile::remove(QDir::homePath() + QStringLiteral("/.codex/auth.json"));
    ASSERT_TRUE(writeHomeFile(QStringLiteral(".codex/config.toml"), kGatewayCodexConfig));
    ASSERT_NO_FATAL_FAILURE(writeBashStartupFiles(fakesFolder(),
                                                  "export ORVANTA_GATEWAY_KEY=ovk_from_bashrc\n"
                                                  "export ANTHROPIC_BASE_URL=http://127.0.0.1:8787\n"
                                                  "export ANTHROPIC_AUTH_TOKEN=ovk_token_from_bashrc\n",
                                                  StartupFiles::bashrcOnly));

    RelayStandIn standIn(relayOptions());
    ASSERT_TRUE(standIn.start()) << standIn.error().toStdString();
    const auto client = std::make_shared<RelayClient>(standIn.baseUrl(), standIn.localToken());
    CLIStatusStore cli;
    await(cli.rereadAndRefresh(client), 20'000);
    ASSERT_TRUE(cli.status());
    EXPECT_EQ(cli.status()->claude, (CLIInfo{true, true, 0, 0}));
    EXPECT_EQ(cli.status()->codex, (CLIInfo{true, true, 0, 0}));
    QFile file(handover);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("ovk_")) << "no key is written to disk";

    // The orchestrator takes the Codex lane and the run gets the provider's key.
    AgentRunStore store;
    QTemporaryDir project;
    auto orchestrator = AgentOrchestrator::create(
        &store, &cli, [client] { return RelayClientPtr(client); }, [&project] { return project.path(); });
    orchestrator->setSelectedLane(QStringLiteral("codex"));
    EXPECT_EQ(await(orchestrator->resolveAgent(QStringLiteral("env ORVANTA_GATEWAY_KEY"))), LocalAgent::codex);
    const auto id = store.launch(LocalAgent::codex, AgentSafety::plan, QStringLiteral("env ORVANTA_GATEWAY_KEY"),
                                 project.path(), client);
    ASSERT_TRUE(id);
    const AgentRun run = waitForEnd(store, *id);
    EXPECT_EQ(run.status, AgentRunStatus::completed) << run.output.toStdString();
    EXPECT_EQ(run.output, "env<ovk_from_bashrc>\n");

    // Claude Code signed in by the key helper of its settings alone; Codex's key gone from the
    // shell: a refresh reads the shell again and sees both.
    ASSERT_TRUE(writeHomeFile(QStringLiteral(".claude/settings.json"), R"({"apiKeyHelper": "~/bin/gateway-key"})"));
    ASSERT_NO_FATAL_FAILURE(writeBashStartupFiles(fakesFolder(), {}, StartupFiles::bashrcOnly));
    await(cli.rereadAndRefresh(client), 20'000);
    ASSERT_TRUE(cli.status());
    EXPECT_EQ(cli.status()->claude, (CLIInfo{true, true, 0, 0}));
    // Its run counts among today's.
    EXPECT_EQ(std::pair(cli.status()->codex.installed, cli.status()->codex.authenticated), std::pair(true, false));
    orchestrator->setSelectedLane(QStringLiteral("codex"));
    EXPECT_EQ(errorOf(orchestrator->resolveAgent(QStringLiteral("task"))), "Codex is not connected.");
    QFile::remove(QDir::homePath() + QStringLiteral("/.claude/settings.json"));
    QFile::remove(QDir::homePath() + QStringLiteral("/.codex/config.toml"));
}

TEST_F(AgentSearchPath, ARefreshReadsTheShellAgain)
{
    // Installed since the environment was read, in a folder ~/.bashrc now adds.
    ASSERT_NO_FATAL_FAILURE(writeBashStartupFiles(QDir::homePath() + QStringLiteral("/not-yet"), {},
                                                  StartupFiles::bashrcOnly));
    await(AgentLocator::shared().refreshIfOlderThan(std::chrono::milliseconds(0)), 15'000);
    RelayStandIn standIn(relayOptions());
    ASSERT_TRUE(standIn.start()) << standIn.error().toStdString();
    const auto client = std::make_shared<RelayClient>(standIn.baseUrl(), standIn.localToken());
    CLIStatusStore cli;
    await(cli.refresh(client));
    ASSERT_TRUE(cli.status());
    EXPECT_EQ(cli.status()->claude, (CLIInfo{false, false, 0, 0}));

    ASSERT_NO_FATAL_FAILURE(writeBashStartupFiles(fakesFolder(), {}, StartupFiles::bashrcOnly));
    await(cli.rereadAndRefresh(client), 20'000);
    ASSERT_TRUE(cli.status());
    EXPECT_EQ(cli.status()->claude, (CLIInfo{true, true, 0, 0}));
    EXPECT_EQ(cli.status()->codex, (CLIInfo{true, true, 0, 0}));
}

TEST_F(AgentSearchPath, AKeyOnlyBashrcExportsSignsInForStatusRunAndTabAndIsNeverWritten)
{
    // No stored sign-in: only the key ~/.bashrc exports, which the application's own environment
    // lacks; and a variable only the application has.
    QFile::remove(QDir::homePath() + QStringLiteral("/.claude/.credentials.json"));
    QFile::remove(QDir::homePath() + QStringLiteral("/.codex/auth.json"));
    ASSERT_NO_FATAL_FAILURE(writeBashStartupFiles(fakesFolder(), "export ANTHROPIC_API_KEY=sk-ant-bashrc-only\n"));
    qputenv("ORVANTA_APP_ONLY", "from-the-application");
    const QByteArray savedKey = qgetenv("ANTHROPIC_API_KEY");
    qunsetenv("ANTHROPIC_API_KEY");
    await(AgentLocator::shared().refreshIfOlderThan(std::chrono::milliseconds(0)), 15'000);

    RelayStandIn standIn(relayOptions());
    ASSERT_TRUE(standIn.start()) << standIn.error().toStdString();
    const auto client = std::make_shared<RelayClient>(standIn.baseUrl(), standIn.localToken());
    CLIStatusStore cli;
    await(cli.refresh(client));
    ASSERT_TRUE(cli.status());
    EXPECT_EQ(cli.status()->claude, (CLIInfo{true, true, 0, 0})) << "signed in through ~/.bashrc";
    EXPECT_EQ(cli.status()->codex, (CLIInfo{true, false, 0, 0}));
    QFile file(handover);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("sk-ant-bashrc-only")) << "the key is not written to disk";

    // The run sees the profile's key and the application's variable.
    AgentRunStore store;
    QTemporaryDir project;
    for (const char *variable : {"ANTHROPIC_API_KEY", "ORVANTA_APP_ONLY"}) {
        const auto id = store.launch(LocalAgent::claude, AgentSafety::plan, QStringLiteral("env ") + variable,
                                     project.path(), client);
        ASSERT_TRUE(id);
        const AgentRun run = waitForEnd(store, *id);
        EXPECT_EQ(run.output, variable == QByteArray("ANTHROPIC_API_KEY") ? "env<sk-ant-bashrc-only>\n"
                                                                           : "env<from-the-application>\n");
    }

    // So does the tab.
    QWidget window;
    TerminalSurface *surface = openTab(window, QStringLiteral("echo \"k=$ANTHROPIC_API_KEY a=$ORVANTA_APP_ONLY\""),
                                       project.path());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return surface->screenText().contains(QStringLiteral("k=sk-ant-bashrc-only a=from-the-application")); },
        15'000))
        << surface->screenText().toStdString();

    qunsetenv("ORVANTA_APP_ONLY");
    if (!savedKey.isNull())
        qputenv("ANTHROPIC_API_KEY", savedKey);
}

TEST_F(AgentSearchPath, AMissingAgentIsReportedWithTheFoldersSearched)
{
    QFile::remove(fakesFolder() + QStringLiteral("/codex"));
    RelayStandIn::Options options;
    RelayStandIn standIn(options);
    ASSERT_TRUE(standIn.start()) << standIn.error().toStdString();
    const auto client = std::make_shared<RelayClient>(standIn.baseUrl(), standIn.localToken());

    AgentRunStore store;
    QTemporaryDir project;
    const auto id = store.launch(LocalAgent::codex, AgentSafety::plan, QStringLiteral("hello"), project.path(),
                                 client);
    ASSERT_TRUE(id);
    const AgentRun run = waitForEnd(store, *id);
    EXPECT_EQ(run.status, AgentRunStatus::failed);
    EXPECT_TRUE(run.output.startsWith(QStringLiteral("Could not start: codex was not found in the folders your login "
                                                     "shell (/bin/bash) puts on PATH: ")))
        << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(fakesFolder() + QStringLiteral(", "))) << run.output.toStdString();

    // The tab types the name all the same; the user's shell says it is missing.
    QWidget window;
    TerminalSurface *surface = openTab(window, QStringLiteral("codex"), project.path());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return surface->screenText().contains(QStringLiteral("codex: command not found")); }, 15'000))
        << surface->screenText().toStdString();
}

} // namespace
