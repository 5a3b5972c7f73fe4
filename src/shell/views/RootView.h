#pragma once

// The main window's content: the sign-in screen until signed in, then the signed-in frame around
// the home, queue and item screens (header with wordmark, connection dot, terminal toggle and
// panel buttons; the outcome toast), the sheets, and the reactions to sign-in: the queue connects
// and disconnects, and the first sign-in opens the terminal drawer, starts agent status polling
// and usage probing, and offers onboarding when the agents are not ready.

#include "auth/AuthStore.h"
#include "terminal/views/TerminalDrawerController.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <chrono>

class AgentRunStore;
class AppState;
class CLIStatusStore;
class FloatingWindowConfigurator;
class LoginView;
class PlainButton;
class ProjectPicker;
class ProjectStore;
class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QStackedWidget;
class QVBoxLayout;
class StatusDot;

class RootView : public QWidget {
    Q_OBJECT
public:
    struct Options {
        /// How long after the first sign-in the agents' status is read again before onboarding
        /// is offered.
        std::chrono::milliseconds onboardingDelay{5'000};
        /// The relay's project list for the project picker; the view keeps one of its own when
        /// none is given.
        ProjectStore *projects = nullptr;
    };

    RootView(AppState *app, AuthStore *auth, TerminalDrawerController *drawer, CLIStatusStore *cli,
             AgentRunStore *agentRuns, QWidget *parent = nullptr);
    RootView(AppState *app, AuthStore *auth, TerminalDrawerController *drawer, CLIStatusStore *cli,
             AgentRunStore *agentRuns, Options options, QWidget *parent = nullptr);
    ~RootView() override;

    /// Opens the terminal drawer if it is closed (and records the project folder for it).
    void openTerminal();
    /// Opens or hides the terminal drawer.
    void toggleTerminal();

    void showSettings();
    void showIntegrations();
    void showProjectContext();
    void showOrchestrator();
    void showOnboarding();
    /// The home screen's suggestions line asks for the Improve sheet, which comes with the
    /// Improve screen; until then it opens nothing.
    void showImprove();

    // For tests and screenshots.
    bool isSignedInShown() const;
    bool hasAutoOpenedTerminal() const { return m_hasAutoOpenedTerminal; }
    QWidget *currentScreen() const { return m_screen; }
    /// The sign-in screen while it shows; none while signed in.
    LoginView *loginView() const { return m_login; }
    QLabel *toast() const { return m_toast; }
    StatusDot *statusDot() const { return m_statusDot; }
    PlainButton *terminalToggle() const { return m_toggle; }
    PlainButton *settingsButton() const { return m_settingsButton; }
    PlainButton *orchestratorButton() const { return m_orchestratorButton; }
    PlainButton *integrationsButton() const { return m_integrationsButton; }
    PlainButton *projectContextButton() const { return m_projectContextButton; }
    ProjectPicker *projectPicker() const { return m_picker; }
    QDialog *integrationsSheet() const { return m_integrationsSheet; }
    QDialog *projectContextSheet() const { return m_projectContextSheet; }
    QDialog *settingsSheet() const { return m_settingsSheet; }
    QDialog *orchestratorSheet() const { return m_orchestratorSheet; }
    QDialog *onboardingSheet() const { return m_onboardingSheet; }
    /// The drawer's content as it would be built now.
    QWidget *buildDrawerContent(RelayClientPtr client);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *buildSignedIn();
    PlainButton *glyphButton(const QString &glyph, const QString &help);
    void onAuthStateChanged(const AuthStore::State &state);
    QCoro::Task<void> firstSignIn();
    void showScreen();
    void showToast();
    void placeToast();
    void updateToggle();
    void followSignInState();

    QPointer<AppState> m_app;
    QPointer<AuthStore> m_auth;
    QPointer<TerminalDrawerController> m_drawer;
    QPointer<CLIStatusStore> m_cli;
    QPointer<AgentRunStore> m_agentRuns;
    Options m_options;

    bool m_hasAutoOpenedTerminal = false;
    AuthStore::State m_lastState;

    QStackedWidget *m_pages = nullptr;
    LoginView *m_login = nullptr;
    QWidget *m_signedIn = nullptr;
    StatusDot *m_statusDot = nullptr;
    PlainButton *m_toggle = nullptr;
    PlainButton *m_orchestratorButton = nullptr;
    PlainButton *m_integrationsButton = nullptr;
    PlainButton *m_projectContextButton = nullptr;
    ProjectPicker *m_picker = nullptr;
    PlainButton *m_settingsButton = nullptr;
    QVBoxLayout *m_screenLayout = nullptr;
    QPointer<QWidget> m_screen;
    QLabel *m_toast = nullptr;
    QGraphicsOpacityEffect *m_toastOpacity = nullptr;
    QPropertyAnimation *m_toastFade = nullptr;
    FloatingWindowConfigurator *m_configurator = nullptr;

    QPointer<QDialog> m_settingsSheet;
    QPointer<QDialog> m_orchestratorSheet;
    QPointer<QDialog> m_integrationsSheet;
    QPointer<QDialog> m_projectContextSheet;
    QPointer<QDialog> m_onboardingSheet;
};
