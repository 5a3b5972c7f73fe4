/*
 * Builds the drawer's two terminal tabs and answers questions about them. The constructor makes
 * one pipeline per tab from the shared drawer options, forwards each pipeline's spool error signal
 * and the shared recovery's report signal, starts that recovery, and then hands each pipeline to a
 * new TerminalShell with its tab's auto-run command. The shells are children of this object, so
 * later queries reach them and their Pty objects through it.
 */
#include "terminal/TerminalDrawerSessions.h"

#include "terminal/CaptureSpool.h"
#include "terminal/Pty.h"

QString TerminalDrawerSessions::claudeInstallCommand()
{
    return QStringLiteral("curl -fsSL https://claude.ai/install.sh | sh");
}

QString TerminalDrawerSessions::codexInstallCommand()
{
    return QStringLiteral("npm install -g @openai/codex");
}

bool TerminalDrawerSessions::isInstallCommand(const QString &command)
{
    // An exact comparison: any other text, even an installer line with an extra space, counts as
    // an ordinary command.
    return command == claudeInstallCommand() || command == codexInstallCommand();
}

TerminalDrawerSessions::AutoRunCommands
TerminalDrawerSessions::autoRunCommands(const std::optional<CLIStatusResponse> &status)
{
    // Only `installed` matters: an agent that is installed but signed out starts and asks itself.
    return {status && status->claude.installed ? QStringLiteral("claude") : claudeInstallCommand(),
            status && status->codex.installed ? QStringLiteral("codex") : codexInstallCommand()};
}

TerminalDrawerSessions::TerminalDrawerSessions(Setup setup, QObject *parent)
    : QObject(parent)
{
    // Both tabs and the recovery of an earlier run's captures share the one spool folder.
    const TerminalPipeline::Options options = TerminalPipeline::drawerOptions();
    TerminalPipelinePtr claude = TerminalPipeline::create(setup.client, options);
    TerminalPipelinePtr codex = TerminalPipeline::create(setup.client, options);
    for (const TerminalPipelinePtr &each : {claude, codex})
        connect(each.get(), &TerminalPipeline::spoolErrorChanged, this, &TerminalDrawerSessions::spoolErrorChanged);
    CaptureSpoolRecovery &recovery = CaptureSpoolRecovery::shared();
    connect(&recovery, &CaptureSpoolRecovery::reportChanged, this, &TerminalDrawerSessions::spoolReportChanged);
    // Connected before the start, so a report change during it still reaches this object's signal.
    recovery.startOnce(setup.client, options.spoolFolder);

    // An empty command gives no auto-run. Otherwise the flag is false only for the two installer
    // lines: "claude" gives true, claude's install line gives false.
    const auto autoRunFor = [](const QString &command) -> std::optional<TerminalShell::AutoRun> {
        if (command.isEmpty())
            return std::nullopt;
        return TerminalShell::AutoRun{command, !isInstallCommand(command)};
    };
    m_claude = new TerminalShell(std::move(claude), setup.shell, setup.workingDirectory,
                                 autoRunFor(setup.commands.claude), this);
    m_codex = new TerminalShell(std::move(codex), setup.shell, setup.workingDirectory,
                                autoRunFor(setup.commands.codex), this);
}

// The shells go with this object (children): each ends its pipeline and terminates its shell.
TerminalDrawerSessions::~TerminalDrawerSessions() = default;

TerminalShell *TerminalDrawerSessions::shell(TerminalTab tab) const
{
    return tab == TerminalTab::claude ? m_claude : m_codex;
}

const TerminalPipelinePtr &TerminalDrawerSessions::pipeline(TerminalTab tab) const
{
    return shell(tab)->pipeline();
}

std::optional<QString> TerminalDrawerSessions::spoolError() const
{
    const std::optional<QString> &claude = m_claude->pipeline()->spoolError();
    // Claude's tab's error wins; codex's is consulted only while claude's is absent.
    return claude ? claude : m_codex->pipeline()->spoolError();
}

QString TerminalDrawerSessions::spoolReport() const
{
    return CaptureSpoolRecovery::summary(CaptureSpoolRecovery::shared().shownReport());
}

void TerminalDrawerSessions::dismissSpoolReport()
{
    CaptureSpoolRecovery::shared().dismissReport();
}

QStringList TerminalDrawerSessions::foregroundPrograms() const
{
    QStringList programs;
    // findChildren searches recursively, so it reaches the Pty objects owned by the shells. A Pty
    // whose child is itself in the foreground, or has ended, adds nothing.
    for (const Pty *pty : findChildren<Pty *>()) {
        if (const std::optional<QString> program = pty->foregroundProgram())
            programs << *program;
    }
    return programs;
}
