#pragma once

// The main window's content for the application's environment: the root view is handed the
// stores its screens and sheets use, and shows what the environment asks for after the first
// sign-in (the terminal drawer, the onboarding sheet). The drawer is the environment's at the
// time of the call.

#include <memory>

class AppEnvironment;
class RootView;

std::unique_ptr<RootView> makeMainWindow(AppEnvironment *environment);
