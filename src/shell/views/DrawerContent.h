#pragma once

#include "relay/RelayClientFwd.h"

class AppEnvironment;
class QWidget;

/// The terminal drawer's content as the root view builds it: the two agent tabs for that relay
/// client, each typing its agent's command when the agents' status reports it installed (else its
/// installer), in the current project folder, with a close button that hides the drawer. The
/// status and the folder are read when it is built.
QWidget *makeDrawerContent(AppEnvironment *environment, RelayClientPtr client);
