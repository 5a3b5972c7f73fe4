// One environment for the agents: an agent reachable only through a folder that ~/.bashrc puts on
// PATH (as the agents' installers tell users to do), or signed in by a key only ~/.bashrc exports,
// is found and reported signed in by the relay's status, runs from the drawer's tab and from the
// orchestrator alike; a missing agent is reported with the folders searched.

#include "AgentTestEnvironment.h"

#include "platform/ConfigFolder.h"
#include "relay/TerminalRecords.h"
#include "agents/AgentLocator.h"
#include "agents/CLIStatusStore.h"
#include "terminal/engine/TerminalSurface.h"
#include "terminal/views/CapturingTerminalView.h"
#include "terminal/views/TerminalRepresentable.h"
#include "support/Await.h"

#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

using namespace agents_test;
using testing_support::await;

namespace {

/// Debian's start-up files: the login profile reads ~/.bashrc, which returns at once unless the
/// shell is interactive, then adds the agents' folder (and whatever else is given). No other file
/// names that folder.
void writeBashStartupFiles(const QString &agentsFolder, const QByteArray &more = {})
{
    ASSERT_TRUE(writeHomeFile(QStringLiteral(".profile"),
                  "if [ -n \"$BASH_VERSION\" ] && [ -f \"$HOME/.bashrc\" ]; then\n"
                  "    . \"$HOME/.bashrc\"\n"
                  "fi\n"));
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
        auto *tab = new TerminalRepresentable(nullptr, TerminalRepresentable::AutoRun{command, true}, folder, true,
                                              &window, std::chrono::milliseconds(100));
        tab->resize(window.size());
        window.show();
        return tab->terminalView()->surface();
    }

    QTemporaryDir configFolder;
    QString handover;
};

TEST_F(AgentSearchPath, AnAgentOnlyBashrcAddsIsFoundByStatusTabAndRun)
{
    // The search path as the user's interactive login shell sets it up, handed over to the relay.
    const QString path = await(AgentLocator::shared().searchPath(), 15'000);
    ASSERT_TRUE(path.startsWith(fakesFolder() + u':')) << path.toStdString();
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

    // The tab: the agent's name typed into the user's shell, which finds it on its own path.
    QWidget window;
    TerminalSurface *surface = openTab(window, QStringLiteral("claude"), project.path());
    ASSERT_TRUE(QTest::qWaitFor([&] { return surface->screenText().contains(QStringLiteral("$ claude")); }, 15'000))
        << surface->screenText().toStdString();
    surface->send(QByteArrayLiteral("\x04"));   // end of the prompt the fake reads
    EXPECT_TRUE(QTest::qWaitFor([&] { return surface->screenText().contains(QStringLiteral("cwd<")); }, 15'000))
        << surface->screenText().toStdString();
    EXPECT_FALSE(surface->screenText().contains(fakesFolder())) << "no path typed";
    EXPECT_FALSE(surface->screenText().contains(QStringLiteral("not found"))) << surface->screenText().toStdString();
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
