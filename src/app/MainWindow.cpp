/*
 * Builds the root view over the environment's stores and forwards the environment's terminal and
 * onboarding requests to it; the caller owns the returned view and must keep the environment alive
 * as long as the view.
 */
#include "app/MainWindow.h"

#include "app/environment/AppEnvironment.h"
#include "shell/views/RootView.h"

std::unique_ptr<RootView> makeMainWindow(AppEnvironment *environment)
{
    auto root = std::make_unique<RootView>(RootView::Stores{
        .app = environment->app(),
        .auth = environment->auth(),
        .cli = environment->cli(),
        .agentRuns = environment->agentRuns(),
        .improveSettings = environment->improveSettings(),
        .improve = environment->improve(),
        .projects = environment->projects(),
        .relayProcess = environment->relayProcess(),
        .drawer = environment->drawer(),
    });
    // Opening the drawer and offering onboarding are showing windows: the view's.
    RootView *view = root.get();
    // The view is the receiver and context of both connections, so once it is destroyed these
    // lambdas stop running.
    QObject::connect(environment, &AppEnvironment::terminalWanted, view, [view] { view->openTerminal(false); });
    QObject::connect(environment, &AppEnvironment::onboardingWanted, view, [view] { view->showOnboarding(); });
    return root;
}
