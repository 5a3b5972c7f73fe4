#pragma once

// The drawer's terminals apart from any view: CLAUDE and CODEX tabs, each an interactive shell in
// the project folder that types its tab's command shortly after it starts, each captured to its
// own relay session through its own pipeline; and the recovery of what earlier runs left in the
// capture spool, started with the first drawer of a run. The drawer's views show them. Taking this
// down ends both tabs: each pipeline's last upload and close, each shell terminated.

#include "relay/RelayClientFwd.h"
#include "relay/TerminalRecords.h"
#include "terminal/TerminalPipeline.h"
#include "terminal/TerminalShell.h"
#include "terminal/TerminalTab.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class TerminalDrawerSessions : public QObject {
    Q_OBJECT
public:
    /// The auto-run texts for a status: the agent itself when it is reported installed, else its
    /// installer (an absent status counts as not installed).
    struct AutoRunCommands {
        QString claude;
        QString codex;
    };
    static AutoRunCommands autoRunCommands(const std::optional<CLIStatusResponse> &status);
    static QString claudeInstallCommand();
    static QString codexInstallCommand();
    /// Installers are typed for the user to read and run, never run by themselves.
    static bool isInstallCommand(const QString &command);

    struct Setup {
        RelayClientPtr client;
        /// Typed into each tab's shell after it starts; empty: nothing.
        AutoRunCommands commands;
        QString workingDirectory;
        TerminalShell::Launch shell;
    };

    /// Starts both tabs' shells and, unless it ran already in this run, the spool's recovery.
    explicit TerminalDrawerSessions(Setup setup, QObject *parent = nullptr);
    ~TerminalDrawerSessions() override;

    TerminalShell *shell(TerminalTab tab) const;
    const TerminalPipelinePtr &pipeline(TerminalTab tab) const;

    /// Why the spool folder cannot be used (claude's tab first); absent while it can.
    std::optional<QString> spoolError() const;
    /// What an earlier run captured and could not be sent, once the recovery has tried; empty
    /// when all went well.
    QString spoolReport() const;
    /// Puts the report away for the rest of the run (a later line is shown again).
    void dismissSpoolReport();

    /// The programs the shells run in the foreground (vim, an agent, ...), by name.
    QStringList foregroundPrograms() const;

Q_SIGNALS:
    void spoolErrorChanged();
    void spoolReportChanged();

private:
    TerminalShell *m_claude = nullptr;
    TerminalShell *m_codex = nullptr;
};
