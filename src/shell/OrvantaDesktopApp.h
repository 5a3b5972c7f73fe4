#pragma once

// The application itself: the six long-lived stores, created once and in a fixed order (AppState,
// AuthStore, TerminalDrawerController, CLIStatusStore, AgentRunStore, and the project list when
// it comes), the one 320 x 480 main window around the root view, and the quit hooks. The relay is
// stopped at quit only if this application launched it.

#include <QObject>
#include <QPointer>

#include <memory>

class AgentRunStore;
class AppState;
class AuthStore;
class CLIStatusStore;
class RootView;
class TerminalDrawerController;

class OrvantaDesktopApp : public QObject {
    Q_OBJECT
public:
    static constexpr int windowWidth = 320;
    static constexpr int windowHeight = 480;

    explicit OrvantaDesktopApp(QObject *parent = nullptr);
    ~OrvantaDesktopApp() override;

    /// Before the application object exists: on a desktop that offers both Wayland and X11, and
    /// with no platform chosen by the user, start on X11, where the drawer can be placed beside
    /// the main window.
    static void choosePlatform();
    /// After the application object exists: one light look whatever the desktop's scheme.
    static void applyLightAppearance();

    /// Shows the window and brings it to the front: once the sign-in check has an outcome, or
    /// after `firstShowGraceMs` at the latest, whatever the relay or the keychain still do.
    void show();
    bool isShown() const { return m_shown; }

    /// How long the first showing waits for the sign-in check. A relay that answers at once signs in
    /// well within it, so the first thing painted is the screen the user lands on rather than a
    /// moment of the sign-in screen.
    static constexpr int firstShowGraceMs = 120;

    AppState *app() const { return m_app.get(); }
    AuthStore *auth() const { return m_auth.get(); }
    TerminalDrawerController *drawer() const { return m_drawer.get(); }
    CLIStatusStore *cli() const { return m_cli.get(); }
    AgentRunStore *agentRuns() const { return m_agentRuns.get(); }
    RootView *window() const { return m_window.get(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class CloseRequestFilter;

    std::unique_ptr<AppState> m_app;
    std::unique_ptr<AuthStore> m_auth;
    std::unique_ptr<TerminalDrawerController> m_drawer;
    std::unique_ptr<CLIStatusStore> m_cli;
    std::unique_ptr<AgentRunStore> m_agentRuns;
    std::unique_ptr<RootView> m_window;
    bool m_shown = false;
    std::unique_ptr<CloseRequestFilter> m_closeRequests;
};
