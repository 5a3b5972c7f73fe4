#pragma once

// The application itself: its environment (the long-lived stores), the terminal drawer, the one
// 320 x 480 main window around the root view, and the quit hooks. The relay is stopped at quit
// only if this application launched it.

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <memory>

class AgentRunStore;
class AppEnvironment;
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

    /// The stores, as every view reaches them.
    AppEnvironment *environment() const { return m_environment.get(); }
    AppState *app() const;
    AuthStore *auth() const;
    TerminalDrawerController *drawer() const { return m_drawer.get(); }
    CLIStatusStore *cli() const;
    AgentRunStore *agentRuns() const;
    RootView *window() const { return m_window.get(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class CloseRequestFilter;

    /// What waits for the window's first paint: the held preference writes, the agents' search
    /// path, then the work of the first sign-in.
    QCoro::Task<void> afterFirstPaint();

    std::unique_ptr<AppEnvironment> m_environment;
    std::unique_ptr<TerminalDrawerController> m_drawer;
    std::unique_ptr<RootView> m_window;
    bool m_shown = false;
    bool m_painted = false;
    std::unique_ptr<CloseRequestFilter> m_closeRequests;
};
