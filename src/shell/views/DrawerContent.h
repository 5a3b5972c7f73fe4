#pragma once

#include "relay/RelayClient.h"

class AppState;
class CLIStatusStore;
class QWidget;
class TerminalDrawerController;

/// The terminal drawer's content as the root view and the settings sheet both build it: the two
/// agent tabs for that relay client, each typing its agent's command when the status reports it
/// installed (else its installer), in the current project folder, with a close button that hides
/// the drawer. The status and the folder are read when it is built.
QWidget *makeDrawerContent(RelayClientPtr client, CLIStatusStore *cli, AppState *app, TerminalDrawerController *drawer);
