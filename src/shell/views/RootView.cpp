/*
 * Builds the window's root: a stack holding a blank page, the signed-in page and, while signed
 * out, a sign-in page that exists only then. The signed-in page has a header whose buttons and
 * shortcuts open one sheet per panel, a project picker, a slot holding the current screen, and a
 * toast label over all of it. The sign-in state picks the page and the state's current screen
 * picks what fills the slot; each new screen replaces and deletes the old one. An application-wide
 * event filter handles Ctrl+, for settings, re-places the toast on resize and copies this window's
 * desktops to the terminal drawer when it shows.
 */
#include "shell/views/RootView.h"

#include "agents/views/OrchestratorView.h"
#include "improve/views/ImproveView.h"
#include "auth/AuthStore.h"
#include "auth/views/LoginView.h"
#include "auth/views/OnboardingView.h"
#include "routing/views/RoutingView.h"
#include "project/ProjectStore.h"
#include "project/views/IntegrationsView.h"
#include "project/views/ProjectContextView.h"
#include "project/views/ProjectPicker.h"
#include "ui/PlainButton.h"
#include "shell/AppState.h"
#include "shell/views/DrawerContent.h"
#include "shell/views/FloatingWindowConfigurator.h"
#include "shell/views/HomeView.h"
#include "shell/views/ItemView.h"
#include "shell/views/QueueView.h"
#include "shell/views/SettingsView.h"
#include "ui/LabelText.h"
#include "ui/RuleView.h"
#include "ui/StatusDot.h"
#include "ui/Theme.h"
#include "terminal/views/TerminalDrawerController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

// The steps run in order: the pages are built, a page is picked for the current sign-in state, and
// only then are the key filter and the state signals connected.
RootView::RootView(Stores stores, QWidget *parent)
    : QWidget(parent)
    , m_stores(stores)
{
    // The root paints its whole background in the paper colour through the palette.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::paper());
    setPalette(palette);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_pages = new QStackedWidget(this);
    // First, so the signed-in page is not made current (and laid out) while nothing shows.
    m_unseen = new QWidget(m_pages);
    m_pages->addWidget(m_unseen);
    // `buildSignedIn` also sets `m_signedIn` itself, because the first screen it builds needs that
    // pointer before this assignment runs.
    m_signedIn = buildSignedIn();
    m_pages->addWidget(m_signedIn);
    layout->addWidget(m_pages);
    // The first call happens while the window is still hidden, so a check still running shows the
    // blank page.
    followSignInState();
    // Settings open from every state of the window, signed in or not, and over every sheet: a
    // shortcut of this window would be blocked by a sheet, so the key is watched application-wide.
    qApp->installEventFilter(this);

    // Every later sign-in state change runs the same choice again.
    connect(auth(), &AuthStore::stateChanged, this, &RootView::followSignInState);

    // The configurator starts with the state's always-on-top setting; its callback hands a window
    // to the drawer's `attach`, and only when there is a drawer.
    m_configurator = new FloatingWindowConfigurator(this, app()->alwaysOnTop(), [this](QWidget *window) {
        if (TerminalDrawerController *drawer = this->drawer())
            drawer->attach(window);
    }, this);
    // The configurator follows each later change of the setting.
    connect(app(), &AppState::alwaysOnTopChanged, this, [this] { m_configurator->setAlwaysOnTop(app()->alwaysOnTop()); });
}

RootView::~RootView() = default;

AppState *RootView::app() const
{
    return m_stores.app;
}

AuthStore *RootView::auth() const
{
    return m_stores.auth;
}

TerminalDrawerController *RootView::drawer() const
{
    return m_stores.drawer;
}

QWidget *RootView::buildSignedIn()
{
    // The page is parented to the stack before it is added, and the panel buttons are made with
    // the same parent.
    auto *page = new QWidget(m_pages);
    page->setObjectName(QStringLiteral("signedIn"));
    // Set here, not only by the caller, because `showScreen` and `focusScreen` below compare
    // against and parent to `m_signedIn`.
    m_signedIn = page;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(Theme::Spacing::xl, Theme::Spacing::xl, Theme::Spacing::xl, Theme::Spacing::xl);
    column->setSpacing(0);

    auto *header = new QHBoxLayout();
    header->setSpacing(0);
    header->addWidget(new LabelText(QStringLiteral("orvanta"), page), 0, Qt::AlignVCenter);
    header->addStretch(1);
    // The dot starts at the current online state; the connection further down keeps it in step.
    m_statusDot = new StatusDot(app()->online(), page);
    m_statusDot->setObjectName(QStringLiteral("statusDot"));
    header->addWidget(m_statusDot, 0, Qt::AlignVCenter);
    header->addSpacing(Theme::Spacing::m);
    // The glyph shown here is only the first one; `updateToggle` replaces it whenever the drawer
    // opens or closes.
    m_toggle = glyphButton(QStringLiteral("\u25c0"), QStringLiteral("Toggle terminal (Ctrl+`)"));
    m_toggle->setObjectName(QStringLiteral("terminalToggle"));
    // Shortcuts live on the signed-in page: while the sign-in screen shows they do nothing.
    auto *toggleShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_QuoteLeft), page);
    connect(toggleShortcut, &QShortcut::activated, this, &RootView::toggleTerminal);
    connect(m_toggle, &QAbstractButton::clicked, this, &RootView::toggleTerminal);
    header->addWidget(m_toggle, 0, Qt::AlignVCenter);

    // Panel buttons: integrations, the model router, project context, the orchestrator, Improve
    // and settings.
    header->addSpacing(Theme::Spacing::m);
    auto *integrationsButton = glyphButton(QStringLiteral("\u21c4"), QStringLiteral("Integrations"));
    integrationsButton->setObjectName(QStringLiteral("integrationsButton"));
    connect(integrationsButton, &QAbstractButton::clicked, this, &RootView::showIntegrations);
    header->addWidget(integrationsButton, 0, Qt::AlignVCenter);
    header->addSpacing(Theme::Spacing::m);
    auto *routerButton = glyphButton(QStringLiteral("\u2301"), QStringLiteral("Model router"));
    routerButton->setObjectName(QStringLiteral("routerButton"));
    auto *routerShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R), page);
    connect(routerShortcut, &QShortcut::activated, this, &RootView::showRouting);
    connect(routerButton, &QAbstractButton::clicked, this, &RootView::showRouting);
    header->addWidget(routerButton, 0, Qt::AlignVCenter);
    header->addSpacing(Theme::Spacing::m);
    auto *projectContextButton = glyphButton(QStringLiteral("\u25ce"), QStringLiteral("Project context"));
    projectContextButton->setObjectName(QStringLiteral("projectContextButton"));
    auto *projectContextShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), page);
    connect(projectContextShortcut, &QShortcut::activated, this, &RootView::showProjectContext);
    connect(projectContextButton, &QAbstractButton::clicked, this, &RootView::showProjectContext);
    header->addWidget(projectContextButton, 0, Qt::AlignVCenter);
    header->addSpacing(Theme::Spacing::m);
    auto *orchestratorButton = glyphButton(QStringLiteral("\u25c7"), QStringLiteral("Agent orchestrator"));
    orchestratorButton->setObjectName(QStringLiteral("orchestratorButton"));
    auto *orchestratorShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A), page);
    connect(orchestratorShortcut, &QShortcut::activated, this, &RootView::showOrchestrator);
    connect(orchestratorButton, &QAbstractButton::clicked, this, &RootView::showOrchestrator);
    header->addWidget(orchestratorButton, 0, Qt::AlignVCenter);
    header->addSpacing(Theme::Spacing::m);
    auto *improveButton = glyphButton(QStringLiteral("\u25d4"), QStringLiteral("Improve \u2014 corrections, steering, frustration"));
    improveButton->setObjectName(QStringLiteral("improveButton"));
    auto *improveShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I), page);
    connect(improveShortcut, &QShortcut::activated, this, &RootView::showImprove);
    connect(improveButton, &QAbstractButton::clicked, this, &RootView::showImprove);
    header->addWidget(improveButton, 0, Qt::AlignVCenter);
    header->addSpacing(Theme::Spacing::m);
    auto *settingsButton = glyphButton(QStringLiteral("\u2699"), QStringLiteral("Settings (Ctrl+,)"));
    settingsButton->setObjectName(QStringLiteral("settingsButton"));
    connect(settingsButton, &QAbstractButton::clicked, this, &RootView::showSettings);
    header->addWidget(settingsButton, 0, Qt::AlignVCenter);
    column->addLayout(header);
    column->addSpacing(Theme::Spacing::m);
    column->addWidget(new RuleView(page));
    column->addSpacing(Theme::Spacing::s);
    // The lambdas given to the picker hold the state weakly: once it is gone they read an empty
    // folder and ignore writes.
    const QPointer<AppState> state = app();
    ProjectPicker::WorkingFolder folder{[state] { return state ? state->terminalWorkingDirectory() : QString(); },
                                        [state](QString path) {
                                            if (state)
                                                state->setTerminalWorkingDirectory(std::move(path));
                                        }};
    // The picker's callback discards the drawer's sessions before opening the terminal, so the new
    // shells start in the folder just picked.
    auto *picker = new ProjectPicker(std::move(folder), auth()->clientSource(), m_stores.projects, drawer(), [this] {
        // New shells in the current folder: the old ones end with their window.
        if (TerminalDrawerController *drawer = this->drawer())
            drawer->discardSessions();
        openTerminal();
    }, 8, page);
    if (state)
        connect(state, &AppState::terminalWorkingDirectoryChanged, picker, &ProjectPicker::workingFolderChanged);
    column->addWidget(picker);
    column->addSpacing(Theme::Spacing::s);
    column->addWidget(new RuleView(page));

    column->addSpacing(Theme::Spacing::xl);
    // This inner layout holds only the current screen; `showScreen` swaps the widget inside it.
    m_screenLayout = new QVBoxLayout();
    m_screenLayout->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_screenLayout, 1);

    m_toast = new QLabel(page);
    m_toast->setObjectName(QStringLiteral("toast"));
    m_toast->setFont(Theme::mono(Theme::FontSize::display, QFont::Bold));
    // Plain text, so the toast shows whatever it is given exactly as written.
    m_toast->setTextFormat(Qt::PlainText);
    m_toast->setWordWrap(true);
    m_toast->setAlignment(Qt::AlignCenter);
    m_toast->setContentsMargins(20, 14, 20, 14);
    m_toast->setAutoFillBackground(true);
    QPalette toastPalette = m_toast->palette();
    toastPalette.setColor(QPalette::Window, Theme::ink());
    toastPalette.setColor(QPalette::WindowText, Theme::paper());
    m_toast->setPalette(toastPalette);
    // Mouse events pass through the toast to whatever lies under it.
    m_toast->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_toastOpacity = new QGraphicsOpacityEffect(m_toast);
    // The toast starts fully transparent and hidden; `showToast` fades it in from there.
    m_toastOpacity->setOpacity(0);
    m_toast->setGraphicsEffect(m_toastOpacity);
    m_toast->hide();
    m_toastFade = new QPropertyAnimation(m_toastOpacity, "opacity", this);
    m_toastFade->setDuration(150);
    m_toastFade->setEasingCurve(QEasingCurve::InOutQuad);
    // The label is hidden only after a fade that ends at zero opacity; a fade-in leaves it shown.
    connect(m_toastFade, &QPropertyAnimation::finished, this, [this] {
        if (m_toastOpacity->opacity() <= 0.0)
            m_toast->hide();
    });
    // The page's resizes come through `eventFilter`, which re-centres a visible toast.
    page->installEventFilter(this);

    connect(app(), &AppState::onlineChanged, this, [this] { m_statusDot->setOnline(app()->online()); });
    connect(app(), &AppState::screenChanged, this, &RootView::showScreen);
    connect(app(), &AppState::sentToastChanged, this, &RootView::showToast);
    if (drawer())
        connect(drawer(), &TerminalDrawerController::isOpenChanged, this, &RootView::updateToggle);
    connect(app(), &AppState::terminalWorkingDirectoryChanged, this, [this] {
        // Only an orchestrator sheet that is still open is refreshed.
        if (auto *orchestrator = qobject_cast<OrchestratorView *>(m_orchestratorSheet.data()))
            orchestrator->refreshWorkingDirectory();
    });
    // The window is not visible yet, so `focusScreen` returns early here; `showEvent` gives the
    // focus later.
    showScreen();
    updateToggle();
    return page;
}

PlainButton *RootView::glyphButton(const QString &glyph, const QString &help)
{
    auto *button = new PlainButton(glyph, Theme::glyphFont(), Theme::ink(), m_pages);
    // An empty help text leaves the button without a tooltip.
    if (!help.isEmpty())
        button->setToolTip(help);
    return button;
}

bool RootView::isSignedInShown() const
{
    return m_pages->currentWidget() == m_signedIn;
}

// Makes the signed-in page lay itself out at the stack's size before it becomes current, so its
// first frame has the right geometry; when it is already current there is nothing to do.
void RootView::prepareSignedIn()
{
    if (isSignedInShown())
        return;
    m_signedIn->ensurePolished();
    if (QLayout *whole = layout())
        whole->activate();
    m_signedIn->resize(m_pages->size());
    if (QLayout *column = m_signedIn->layout())
        column->activate();
}

void RootView::followSignInState()
{
    // The sign-in screen exists only while it shows: each time it comes back (after a sign-out)
    // its form starts empty, and nothing typed into it outlives the sign-in.
    const bool signedIn = auth()->state().kind == AuthStore::State::Kind::signedIn;
    // Signing in shows the signed-in page and gets rid of the sign-in page, if one exists.
    if (signedIn) {
        m_pages->setCurrentWidget(m_signedIn);
        if (m_login) {
            m_pages->removeWidget(m_login);
            m_login->hide();
            // `deleteLater` defers the deletion to the event loop, so code still running on the
            // stack that uses the sign-in view keeps a live object.
            m_login->deleteLater();
            m_login = nullptr;
        }
        focusScreen();
        return;
    }
    // Nor is it built for the first check while the window has not shown yet: a relay that
    // answers at once signs in before then, and the screen would go unseen.
    if (!m_login && !isVisible() && auth()->state().kind == AuthStore::State::Kind::checking) {
        m_pages->setCurrentWidget(m_unseen);
        return;
    }
    // While signed out, one sign-in view is kept; later state changes show the same one again.
    if (!m_login) {
        m_login = new LoginView(auth(), m_pages);
        connect(m_login, &LoginView::settingsWanted, this, &RootView::showSettings);
        m_pages->addWidget(m_login);
    }
    m_pages->setCurrentWidget(m_login);
}

void RootView::showEvent(QShowEvent *event)
{
    // Showing while the check still runs shows the sign-in screen, built now.
    if (m_pages->currentWidget() == m_unseen)
        followSignInState();
    QWidget::showEvent(event);
    // Not the first button of the header: the screen's own first control.
    focusScreen();
}

void RootView::showScreen()
{
    // The keyboard goes to the new screen when it was the old one's, on a button or nowhere; a
    // field elsewhere in the window (the project picker's) keeps it.
    QWidget *focused = QApplication::focusWidget();
    // The screen takes the focus when nothing has it, when it is in another window, when it is
    // inside the old screen, or when it is on any button.
    const bool screenTakesFocus = !focused || focused->window() != window() || (m_screen && m_screen->isAncestorOf(focused))
                                  || qobject_cast<QAbstractButton *>(focused);
    // A screen is made fresh each time it is shown; the old one goes once its own events end.
    if (m_screen) {
        // Hidden at once so the new screen does not appear next to it before the deletion runs.
        m_screen->hide();
        m_screen->deleteLater();
    }
    QWidget *screen = nullptr;
    // Each screen is built new from the state: home gets callbacks that open onboarding and
    // Improve, and the queue measures ages with the system clock.
    switch (app()->screen()) {
    case Screen::home:
        screen = new HomeView(app(), m_stores.cli, [this] { showOnboarding(); }, [this] { showImprove(); }, m_signedIn);
        break;
    case Screen::queue:
        screen = new QueueView(app(), {}, m_signedIn);
        break;
    case Screen::item:
        screen = new ItemView(app(), m_signedIn);
        break;
    }
    m_screen = screen;
    m_screenLayout->addWidget(screen);
    // A new child is stacked above its older siblings, so a toast that is showing is raised again
    // to stay on top.
    if (m_toast->isVisible())
        m_toast->raise();
    if (screenTakesFocus)
        focusScreen();
}

void RootView::focusScreen()
{
    // The focus is given only when a screen exists, the signed-in page is current and the window
    // is visible.
    if (!m_screen || !isSignedInShown() || !isVisible())
        return;
    m_screen->show();
    m_screen->setFocus(Qt::OtherFocusReason);
}

void RootView::showToast()
{
    const std::optional<QString> text = app()->sentToast();
    // Any running fade is stopped and the next one starts from the current opacity, so a toast
    // that changes in mid-fade does not jump.
    m_toastFade->stop();
    if (text) {
        m_toast->setText(*text);
        placeToast();
        m_toast->show();
        m_toast->raise();
        m_toastFade->setStartValue(m_toastOpacity->opacity());
        m_toastFade->setEndValue(1.0);
    } else {
        m_toastFade->setStartValue(m_toastOpacity->opacity());
        m_toastFade->setEndValue(0.0);
    }
    m_toastFade->start();
}

void RootView::placeToast()
{
    // As wide as the text on one line, up to the page's width; the text wraps inside the
    // 20 px padding only when it is wider than that.
    const QRect area = m_signedIn->rect();
    const QMargins padding = m_toast->contentsMargins();
    const int widest = area.width() - padding.left() - padding.right();
    const QFontMetrics metrics(m_toast->font());
    int textWidth = 0;
    for (const QString &line : m_toast->text().split(QLatin1Char('\n')))
        textWidth = qMax(textWidth, metrics.horizontalAdvance(line));
    // Example with a page 400 wide and 20 px padding on each side: text 300 wide gives 301 + 40 =
    // 341 px at x = 29; text 500 wide is capped at 360 + 40 = 400 px and wraps.
    const int width = qMin(textWidth + 1, widest) + padding.left() + padding.right();
    m_toast->setMaximumWidth(area.width());
    // A label that returns no height for a width falls back to its size hint's height.
    const int height = m_toast->heightForWidth(width) > 0 ? m_toast->heightForWidth(width) : m_toast->sizeHint().height();
    m_toast->setGeometry(area.left() + (area.width() - width) / 2, area.top() + (area.height() - height) / 2, width,
                         height);
}

bool RootView::eventFilter(QObject *watched, QEvent *event)
{
    // This filter sees events for every object in the application; the key check applies only to
    // widgets.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Ctrl+, counts only in this window or a sheet parented under it; the drawer's terminals
        // keep the key.
        if (key->keyCombination() == QKeyCombination(Qt::ControlModifier, Qt::Key_Comma)
            && isOwnWindow(static_cast<QWidget *>(watched)->window())) {
            if (!key->isAutoRepeat())
                showSettings();
            // The key is consumed even on auto-repeat, which opens nothing more, so a held key
            // neither reaches the focused widget nor opens settings again.
            return true;
        }
    }
    // Only the signed-in page's resizes move the toast, and only while it is visible.
    if (watched == m_signedIn && event->type() == QEvent::Resize && m_toast->isVisible())
        placeToast();
    // The drawer is recognised by its object name, and only when it is a top-level window.
    if (event->type() == QEvent::Show && watched->isWidgetType()
        && watched->objectName() == QLatin1String("terminalDrawer") && static_cast<QWidget *>(watched)->isWindow()) {
        // Sent before the drawer goes on screen: it is on every desktop exactly when this window
        // is, as it is at this showing.
        FloatingWindowConfigurator::copyDesktops(this, static_cast<QWidget *>(watched));
    }
    return QWidget::eventFilter(watched, event);
}

void RootView::updateToggle()
{
    const QString glyph = drawer() && drawer()->isOpen() ? QStringLiteral("\u25b6") : QStringLiteral("\u25c0");
    // Both the label inside the button and the button's own text get the glyph.
    m_toggle->label()->setText(glyph);
    m_toggle->setText(glyph);
}

QWidget *RootView::buildDrawerContent(RelayClientPtr client)
{
    // The drawer's shells start now, in the current folder: that is the folder they run in until
    // they are discarded (hiding and showing the drawer again keeps them where they are).
    if (TerminalDrawerController *drawer = this->drawer())
        drawer->setSessionDirectory(app()->terminalWorkingDirectory());
    return makeDrawerContent(drawer(), m_stores.cli, app()->terminalWorkingDirectory(), std::move(client));
}

void RootView::openTerminal(bool userAsked)
{
    // Without a drawer controller there is no terminal to open.
    TerminalDrawerController *drawer = this->drawer();
    if (!drawer)
        return;
    const RelayClientPtr client = auth()->client();
    // An open drawer is left alone; only a closed one is opened.
    if (drawer->isOpen())
        return;
    // The content builder captures the relay client current at this call; the focus moves into the
    // drawer only when the user asked for it.
    drawer->open([this, client] { return buildDrawerContent(client); },
                 userAsked ? TerminalDrawerController::Focus::take : TerminalDrawerController::Focus::leave);
}

void RootView::toggleTerminal()
{
    TerminalDrawerController *drawer = this->drawer();
    if (!drawer)
        return;
    const RelayClientPtr client = auth()->client();
    // The builder is passed on each toggle; whether it is used is up to the drawer.
    drawer->toggle([this, client] { return buildDrawerContent(client); });
}

bool RootView::isOwnWindow(const QWidget *window) const
{
    // This window and the sheets over it (the drawer's terminals keep their keys).
    for (const QWidget *w = window; w; w = w->parentWidget()) {
        if (w == this)
            return true;
    }
    return false;
}

void RootView::showSettings()
{
    // While a settings sheet is held, another request does nothing.
    if (m_settingsSheet)
        return;
    // Over the sheet on top, if one is open, so it is the one that waits for Settings to close.
    QWidget *over = this;
    // A modal sheet that belongs to this window becomes the parent, so settings open over it.
    if (QWidget *modal = QApplication::activeModalWidget(); modal && isOwnWindow(modal))
        over = modal;
    auto *sheet = new SettingsView(app(), auth(), m_stores.improveSettings, m_stores.relayProcess, over);
    // Onboarding asked for from settings opens over the settings sheet.
    connect(sheet, &SettingsView::onboardingWanted, this, [this, sheet] { showOnboarding(sheet); });
    m_settingsSheet = sheet;
    sheet->open();
}

void RootView::showIntegrations()
{
    // Each panel opens at most once: while the pointer held for its sheet is set, the request
    // returns early.
    if (m_integrationsSheet)
        return;
    auto *sheet = new IntegrationsView(auth()->clientSource(), this);
    m_integrationsSheet = sheet;
    sheet->open();
}

void RootView::showProjectContext()
{
    if (m_projectContextSheet)
        return;
    const QPointer<AppState> state = app();
    // The sheet reads the folder through a weak reference to the state, so it gets an empty folder
    // once the state is gone.
    auto *sheet = new ProjectContextView([state] { return state ? state->terminalWorkingDirectory() : QString(); },
                                         auth()->clientSource(), this);
    m_projectContextSheet = sheet;
    sheet->open();
}

void RootView::showOrchestrator()
{
    if (m_orchestratorSheet)
        return;
    // The providers outlive the sheet (a launch still being prepared reads them): they hold the
    // stores weakly.
    const QPointer<AppState> state = app();
    auto orchestrator = AgentOrchestrator::create(
        m_stores.agentRuns, m_stores.cli, auth()->clientSource(),
        [state] { return state ? state->terminalWorkingDirectory() : QString(); });
    auto *sheet = new OrchestratorView(std::move(orchestrator), this);
    m_orchestratorSheet = sheet;
    sheet->open();
}

void RootView::showRouting()
{
    // As with the other panels, a second request while the sheet is held does nothing.
    if (m_routingSheet)
        return;
    auto *sheet = new RoutingView(auth()->clientSource(), this);
    m_routingSheet = sheet;
    sheet->open();
}

void RootView::showOnboarding(QWidget *over)
{
    if (m_onboardingSheet)
        return;
    // Onboarding opens over the given widget, or over this window when none is given; its callback
    // opens the terminal.
    auto *sheet = new OnboardingView(m_stores.cli, auth(), [this] { openTerminal(); }, over ? over : this);
    m_onboardingSheet = sheet;
    sheet->open();
}

void RootView::showImprove()
{
    if (m_improveSheet)
        return;
    // The Improve sheet works on the improve store from the stores passed in.
    auto *sheet = new ImproveView(m_stores.improve, this);
    m_improveSheet = sheet;
    sheet->open();
}
