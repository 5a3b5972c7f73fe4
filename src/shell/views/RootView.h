#pragma once

// The main window's content: the sign-in screen until signed in, then the signed-in frame around
// the home, queue and item screens (header with wordmark, connection dot, terminal toggle and
// panel buttons; the outcome toast) and the sheets. What the sign-in sets going is the
// application's; this view shows what it asks for (`openTerminal(false)`, `showOnboarding()`): the
// terminal drawer and the onboarding sheet after the first sign-in.

#include "relay/RelayClient.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

class AgentRunStore;
class AppState;
class AuthStore;
class CLIStatusStore;
class FloatingWindowConfigurator;
class ImproveSettingsStore;
class ImproveStore;
class LoginView;
class PlainButton;
class ProjectStore;
class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QStackedWidget;
class QVBoxLayout;
class RelayProcessManager;
class StatusDot;
class TerminalDrawerController;

class RootView : public QWidget {
    Q_OBJECT
public:
    /// What the screens and sheets use; each outlives the view. The drawer may be none.
    struct Stores {
        AppState *app = nullptr;
        AuthStore *auth = nullptr;
        CLIStatusStore *cli = nullptr;
        AgentRunStore *agentRuns = nullptr;
        ImproveSettingsStore *improveSettings = nullptr;
        ImproveStore *improve = nullptr;
        ProjectStore *projects = nullptr;
        /// The owner of the relay process the application launches, for the settings sheet.
        RelayProcessManager *relayProcess = nullptr;
        TerminalDrawerController *drawer = nullptr;
    };

    explicit RootView(Stores stores, QWidget *parent = nullptr);
    ~RootView() override;

    /// Opens the terminal drawer if it is closed. The folder recorded for its terminals is the one
    /// their shells start in, when the drawer builds them. Only an opening the user asked for
    /// takes the keyboard.
    void openTerminal(bool userAsked = true);
    /// Opens or hides the terminal drawer.
    void toggleTerminal();

    void showSettings();
    void showIntegrations();
    void showProjectContext();
    void showOrchestrator();
    /// The model router console, built anew at each opening.
    void showRouting();
    /// The onboarding sheet over this view, or over `over` (the settings sheet); its terminal
    /// button opens the drawer.
    void showOnboarding(QWidget *over = nullptr);
    /// The Improve sheet: from its panel button, Ctrl+Shift+I and the home screen's suggestions
    /// line.
    void showImprove();

    /// Polishes the signed-in page and lays it out while it does not show yet, so that showing it
    /// later finds that done. Nothing changes on screen.
    void prepareSignedIn();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QWidget *buildSignedIn();
    bool isSignedInShown() const;
    /// The drawer's content as it would be built now.
    QWidget *buildDrawerContent(RelayClientPtr client);
    PlainButton *glyphButton(const QString &glyph, const QString &help);
    void showScreen();
    /// Hands the keyboard to the screen on show (its own choice of control, else the screen
    /// itself), so no key typed next reaches a header button.
    void focusScreen();
    /// Whether the window is this view's own or a sheet over it.
    bool isOwnWindow(const QWidget *window) const;
    void showToast();
    void placeToast();
    void updateToggle();
    void followSignInState();

    AppState *app() const;
    AuthStore *auth() const;
    TerminalDrawerController *drawer() const;

    Stores m_stores;

    QStackedWidget *m_pages = nullptr;
    LoginView *m_login = nullptr;
    // Shows nothing: the page before the first check has an outcome, while the window is hidden.
    QWidget *m_unseen = nullptr;
    QWidget *m_signedIn = nullptr;
    StatusDot *m_statusDot = nullptr;
    PlainButton *m_toggle = nullptr;
    QVBoxLayout *m_screenLayout = nullptr;
    QPointer<QWidget> m_screen;
    QLabel *m_toast = nullptr;
    QGraphicsOpacityEffect *m_toastOpacity = nullptr;
    QPropertyAnimation *m_toastFade = nullptr;
    FloatingWindowConfigurator *m_configurator = nullptr;

    QPointer<QDialog> m_settingsSheet;
    QPointer<QDialog> m_routingSheet;
    QPointer<QDialog> m_orchestratorSheet;
    QPointer<QDialog> m_integrationsSheet;
    QPointer<QDialog> m_projectContextSheet;
    QPointer<QDialog> m_improveSheet;
    QPointer<QDialog> m_onboardingSheet;
};
