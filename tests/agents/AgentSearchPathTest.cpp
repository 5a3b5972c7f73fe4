// One way to find the agents: an agent reachable only through a folder that ~/.bashrc puts on
// PATH (as the agents' installers tell users to do) is found by the relay's status, typed by the
// drawer's tab and run by the orchestrator alike; a missing agent is reported with the folders
// searched.

#include "AgentTestEnvironment.h"

#include "platform/ConfigFolder.h"
#include "relay/TerminalRecords.h"
#include "terminal/AgentLocator.h"
#include "terminal/CLIStatusStore.h"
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
/// shell is interactive, then adds the agents' folder. No other file names that folder.
void writeBashStartupFiles(const QString &agentsFolder)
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
                  "PS1='$ '\n"));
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
        handover = ConfigFolder::agentPathFile(configFolder.path());
        AgentLocator::shared().setHandoverFile(handover);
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
    EXPECT_EQ(file.readAll().trimmed(), path.toLocal8Bit());

    // The status: the relay reads the handed-over path, not its own PATH.
    RelayStandIn::Options options;
    options.extraEnvironment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    options.extraEnvironment.insert(QStringLiteral("TESK_RELAY_AGENT_PATH_FILE"), handover);
    QProcessEnvironment cleared;
    clearAgentKeys(cleared);
    for (const QString &key : cleared.keys())
        options.extraEnvironment.insert(key, QString());
    RelayStandIn standIn(options);
    ASSERT_TRUE(standIn.start()) << standIn.error().toStdString();
    const auto client = std::make_shared<RelayClient>(standIn.baseUrl(), standIn.localToken());
    CLIStatusStore cli;
    await(cli.refresh(client));
    ASSERT_TRUE(cli.status());
    EXPECT_EQ(cli.status()->claude, (CLIInfo{true, true, 0, 0}));
    EXPECT_EQ(cli.status()->codex, (CLIInfo{true, true, 0, 0}));

    // The run: the agent's own path, the prompt on its input, in a plain folder.
    AgentRunStore store;
    QTemporaryDir project;
    const auto id = store.launch(LocalAgent::claude, AgentSafety::plan, QStringLiteral("hello"), project.path(),
                                 client);
    ASSERT_TRUE(id);
    const AgentRun run = waitForEnd(store, *id);
    EXPECT_EQ(run.status, AgentRunStatus::completed) << run.output.toStdString();
    EXPECT_TRUE(run.output.startsWith(QStringLiteral("claude -p --output-format text --permission-mode plan\n")))
        << run.output.toStdString();

    // The tab: the same executable typed into the user's shell, which runs it.
    QWidget window;
    window.resize(600, 300);
    auto *tab = new TerminalRepresentable(nullptr, TerminalRepresentable::AutoRun{QStringLiteral("claude"), true, true},
                                          project.path(), true, &window, std::chrono::milliseconds(100));
    tab->resize(window.size());
    window.show();
    TerminalSurface *surface = tab->terminalView()->surface();
    const QString typed = fakesFolder() + QStringLiteral("/claude");
    ASSERT_TRUE(QTest::qWaitFor([&] { return surface->screenText().contains(typed); }, 15'000))
        << surface->screenText().toStdString();
    surface->send(QByteArrayLiteral("\x04"));   // end of the prompt the fake reads
    EXPECT_TRUE(QTest::qWaitFor([&] { return surface->screenText().contains(QStringLiteral("cwd<")); }, 15'000))
        << surface->screenText().toStdString();
    EXPECT_FALSE(surface->screenText().contains(QStringLiteral("not found"))) << surface->screenText().toStdString();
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

    // The tab says the same and types nothing.
    QWidget window;
    auto *tab = new TerminalRepresentable(nullptr, TerminalRepresentable::AutoRun{QStringLiteral("codex"), true, true},
                                          project.path(), true, &window, std::chrono::milliseconds(100));
    window.show();
    TerminalSurface *surface = tab->terminalView()->surface();
    EXPECT_TRUE(QTest::qWaitFor([&] { return surface->screenText().contains(QStringLiteral("codex was not found")); },
                                15'000))
        << surface->screenText().toStdString();
}

} // namespace
