#include "shell/views/DrawerContent.h"

#include "shell/AppEnvironment.h"
#include "shell/AppState.h"
#include "agents/CLIStatusStore.h"
#include "terminal/views/TerminalDrawerController.h"
#include "terminal/views/TerminalPanelView.h"

#include <QPointer>

QWidget *makeDrawerContent(AppEnvironment *environment, RelayClientPtr client)
{
    CLIStatusStore *cli = environment ? environment->cli() : nullptr;
    AppState *app = environment ? environment->app() : nullptr;
    // Only whether each agent is installed picks its command; being signed in does not.
    const TerminalPanelView::AutoRunCommands commands =
        TerminalPanelView::autoRunCommands(cli ? cli->status() : std::nullopt);
    const QPointer<TerminalDrawerController> owner = environment ? environment->drawer() : nullptr;
    return new TerminalPanelView(std::move(client), commands.claude, commands.codex,
                                 app ? app->terminalWorkingDirectory() : QString(), [owner] {
                                     if (owner)
                                         owner->hide();
                                 });
}
