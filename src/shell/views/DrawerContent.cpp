#include "shell/views/DrawerContent.h"

#include "agents/AgentLocator.h"
#include "agents/CLIStatusStore.h"
#include "terminal/views/TerminalDrawerController.h"
#include "terminal/views/TerminalPanelView.h"

#include <QPointer>

QWidget *makeDrawerContent(TerminalDrawerController *drawer, CLIStatusStore *cli, QString workingDirectory,
                           RelayClientPtr client)
{
    // The drawer keeps the terminals; without one there is nothing to show.
    const QPointer<TerminalDrawerController> owner = drawer;
    if (!owner)
        return nullptr;
    // Only whether each agent is installed picks its command; being signed in does not.
    TerminalDrawerSessions *sessions = owner->startSessions(
        {std::move(client), TerminalDrawerSessions::autoRunCommands(cli ? cli->status() : std::nullopt),
         std::move(workingDirectory), AgentLocator::shared().interactiveShell()});
    return new TerminalPanelView(sessions, [owner] {
        if (owner)
            owner->hide();
    });
}
