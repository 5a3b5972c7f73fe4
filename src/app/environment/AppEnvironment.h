#pragma once

// The application's stores, created once and in a fixed order; the application hands each screen
// the stores it uses (see MainWindow.h). The terminal drawer is a window of its own, owned by the
// application and lent through this handle.
//
// It also turns the sign-in state into the stores' work, so that the views only show screens: the
// review queue connects on each change to signed in and disconnects on each change away from it;
// the first sign-in of the run reads the agents' status, asks for the terminal drawer, starts the
// status polling and the usage probing, and after a wait reads the status again and asks for the
// onboarding sheet unless both agents are ready. Later sign-ins only start polling and probing
// again (which does nothing while they run). The agent runs are stopped at quit.

#include "auth/AuthStore.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

class AgentRunStore;
class AppState;
class CLIStatusStore;
class ImproveSettingsStore;
class ImproveStore;
class RelayProcessManager;
class ProjectStore;
class TerminalDrawerController;

class AppEnvironment : public QObject {
    Q_OBJECT
public:
    /// Stores made elsewhere (tests make theirs with their own options); whatever is missing is
    /// made here with the application's defaults. They go in the reverse order of the members
    /// below: the Improve and project stores and the run store before agent status and the
    /// sign-in store, then the queue, and the relay's own manager last.
    struct Stores {
        /// Missing: the application's one manager (`RelayProcessManager::shared()`).
        std::unique_ptr<RelayProcessManager> relayProcess;
        std::unique_ptr<AppState> app;
        std::unique_ptr<AuthStore> auth;
        std::unique_ptr<CLIStatusStore> cli;
        std::unique_ptr<AgentRunStore> agentRuns;
        std::unique_ptr<ImproveSettingsStore> improveSettings;
        std::unique_ptr<ProjectStore> projects;
        std::unique_ptr<ImproveStore> improve;

        // Out of line, where every store's type is complete.
        Stores();
        Stores(Stores &&) noexcept;
        Stores &operator=(Stores &&) noexcept;
        ~Stores();
    };

    struct Options {
        /// How long after the first sign-in the agents' status is read again before onboarding
        /// is offered.
        std::chrono::milliseconds onboardingDelay{5'000};
        /// The work of the first sign-in (above) waits for `releaseFirstSignIn()`: the
        /// application keeps it off its first screen.
        bool holdFirstSignIn = false;
        /// How long a sign-out waits for the drawer's captures to reach the relay under the token
        /// they were made with, before the relay revokes it.
        std::chrono::milliseconds signOutHandover{10'000};
    };

    explicit AppEnvironment(QObject *parent = nullptr);
    explicit AppEnvironment(Stores stores, QObject *parent = nullptr);
    AppEnvironment(Stores stores, Options options, QObject *parent = nullptr);
    ~AppEnvironment() override;

    /// The review queue, its connection and the window's own settings.
    AppState *app() const { return m_stores.app.get(); }
    AuthStore *auth() const { return m_stores.auth.get(); }
    /// The relay client of the moment, for the stores and views that call the relay.
    ClientSource clientSource() const { return m_stores.auth->clientSource(); }
    CLIStatusStore *cli() const { return m_stores.cli.get(); }
    AgentRunStore *agentRuns() const { return m_stores.agentRuns.get(); }
    /// The relay's Improve automation, as the settings sheet shows it.
    ImproveSettingsStore *improveSettings() const { return m_stores.improveSettings.get(); }
    /// The Improve screen's suggestions, previews and writes into the current project.
    ImproveStore *improve() const { return m_stores.improve.get(); }
    /// The project folder guide and skill files are written into: the current project folder.
    QString projectFolder() const;
    /// The owner of the relay process this application launches (its configuration folder too).
    RelayProcessManager *relayProcess() const { return m_relayProcess; }
    /// The relay's project list for the project picker.
    ProjectStore *projects() const { return m_stores.projects.get(); }

    /// The terminal drawer; none until the application lends it.
    TerminalDrawerController *drawer() const { return m_drawer; }
    void setDrawer(TerminalDrawerController *drawer) { m_drawer = drawer; }

    const Options &options() const { return m_options; }
    /// The first change to signed in of this run has been seen (it never goes back).
    bool hasSeenFirstSignIn() const { return m_hasSeenFirstSignIn; }
    /// Starts the work of a first sign-in held back until now, and of one seen later at once.
    void releaseFirstSignIn();

Q_SIGNALS:
    /// The first sign-in has read the agents' status: the terminal drawer should open.
    void terminalWanted();
    /// The status read again after the wait does not report both agents installed and signed in
    /// (or could not be read): the onboarding sheet should show.
    void onboardingWanted();

private:
    void followSignIn();
    QCoro::Task<void> firstSignIn();

    Options m_options;
    /// Every store, all of them made by the constructor's end.
    Stores m_stores;
    RelayProcessManager *m_relayProcess = nullptr;
    TerminalDrawerController *m_drawer = nullptr;

    AuthStore::State m_lastState;
    bool m_hasSeenFirstSignIn = false;
    bool m_holdingFirstSignIn = false;
    bool m_firstSignInOwed = false;
};
