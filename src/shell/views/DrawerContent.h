#pragma once

#include "relay/RelayClientFwd.h"

#include <QString>

class CLIStatusStore;
class QWidget;
class TerminalDrawerController;

/// The terminal drawer's content as the root view builds it: `drawer` starts its two agent tabs
/// for that relay client, each typing its agent's command when the agents' status (`cli`, may be
/// none) reports it installed (else its installer), in `workingDirectory`; the content shows them,
/// with a close button that hides the drawer. The status is read when it is built; without a
/// drawer there is none.
QWidget *makeDrawerContent(TerminalDrawerController *drawer, CLIStatusStore *cli, QString workingDirectory,
                           RelayClientPtr client);
