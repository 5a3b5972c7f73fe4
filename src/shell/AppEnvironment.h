#pragma once

// The application's stores, created once and in a fixed order, and the one handle every view
// reaches them through: a new store is one member and one accessor here, not an edit to every
// view's constructor. The terminal drawer is a window of its own, owned by the application and
// lent to the views through this handle.

#include <QObject>

#include <memory>

class AgentRunStore;
class AppState;
class AuthStore;
class CLIStatusStore;
class ProjectStore;
class TerminalDrawerController;

class AppEnvironment : public QObject {
    Q_OBJECT
public:
    /// Stores made elsewhere (tests make theirs with their own options); whatever is missing is
    /// made here with the application's defaults, in the order of the members below.
    struct Stores {
        std::unique_ptr<AppState> app;
        std::unique_ptr<AuthStore> auth;
        std::unique_ptr<CLIStatusStore> cli;
        std::unique_ptr<AgentRunStore> agentRuns;
        std::unique_ptr<ProjectStore> projects;
    };

    explicit AppEnvironment(QObject *parent = nullptr);
    explicit AppEnvironment(Stores stores, QObject *parent = nullptr);
    ~AppEnvironment() override;

    /// The review queue, its connection and the window's own settings.
    AppState *app() const { return m_app.get(); }
    AuthStore *auth() const { return m_auth.get(); }
    CLIStatusStore *cli() const { return m_cli.get(); }
    AgentRunStore *agentRuns() const { return m_agentRuns.get(); }
    /// The relay's project list for the project picker.
    ProjectStore *projects() const { return m_projects.get(); }

    /// The terminal drawer; none until the application lends it.
    TerminalDrawerController *drawer() const { return m_drawer; }
    void setDrawer(TerminalDrawerController *drawer) { m_drawer = drawer; }

private:
    std::unique_ptr<AppState> m_app;
    std::unique_ptr<AuthStore> m_auth;
    std::unique_ptr<CLIStatusStore> m_cli;
    std::unique_ptr<AgentRunStore> m_agentRuns;
    std::unique_ptr<ProjectStore> m_projects;
    TerminalDrawerController *m_drawer = nullptr;
};
