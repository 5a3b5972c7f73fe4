#pragma once

#include "relay/RelayClientFwd.h"

class AppEnvironment;
class QWidget;

/// The terminal drawer's content as the root view builds it: the environment's drawer starts its
/// two agent tabs for that relay client, each typing its agent's command when the agents' status
/// reports it installed (else its installer), in the current project folder; the content shows
/// them, with a close button that hides the drawer. The status and the folder are read when it is
/// built; without a drawer there is none.
QWidget *makeDrawerContent(AppEnvironment *environment, RelayClientPtr client);
