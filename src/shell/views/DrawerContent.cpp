#include "shell/views/DrawerContent.h"

#include "app/environment/AppEnvironment.h"
#include "shell/AppState.h"
#include "agents/AgentLocator.h"
#include "agents/CLIStatusStore.h"
#include "terminal/views/TerminalDrawerController.h"
#include "terminal/views/TerminalPanelView.h"

#include <QPointer>

QWidget *makeDrawerContent(AppEnvironment *environment, RelayClientPtr client)
{
    // The drawer keeps the terminals; without one there is nothing to show.
    const QPointer<TerminalDrawerController> owner = environment ? environment->drawer() : nullptr;
    if (!owner)
        return nullptr;
    // Only whether each agent is installed picks its command; being signed in does not.
    CLIStatusStore *cli = environment->cli();
    TerminalDrawerSessions *sessions = owner->startSessions(
        {std::move(client), TerminalDrawerSessions::autoRunCommands(cli ? cli->status() : std::nullopt),
         environment->app()->terminalWorkingDirectory(), AgentLocator::shared().interactiveShell()});
    return new TerminalPanelView(sessions, [owner] {
        if (owner)
            owner->hide();
    });
}
