#include "shell/views/RootView.h"

#include "agents/AgentRunStore.h"
#include "agents/views/OrchestratorView.h"
#include "auth/views/LoginView.h"
#include "auth/views/OnboardingView.h"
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
#include "terminal/CLIStatusStore.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <qcoro/qcorotimer.h>

namespace {

bool bothAgentsReady(const std::optional<CLIStatusResponse> &status)
{
    return status && status->claude.installed && status->claude.authenticated && status->codex.installed
           && status->codex.authenticated;
}

} // namespace

RootView::RootView(AppState *app, AuthStore *auth, TerminalDrawerController *drawer, CLIStatusStore *cli,
                   AgentRunStore *agentRuns, QWidget *parent)
    : RootView(app, auth, drawer, cli, agentRuns, Options{}, parent)
{}

RootView::RootView(AppState *app, AuthStore *auth, TerminalDrawerController *drawer, CLIStatusStore *cli,
                   AgentRunStore *agentRuns, Options options, QWidget *parent)
    : QWidget(parent)
    , m_app(app)
    , m_auth(auth)
    , m_drawer(drawer)
    , m_cli(cli)
    , m_agentRuns(agentRuns)
    , m_options(options)
    , m_lastState(auth->state())
{
    if (!m_options.projects)
        m_options.projects = new ProjectStore(this);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::paper());
    setPalette(palette);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_pages = new QStackedWidget(this);
    m_signedIn = buildSignedIn();
    m_pages->addWidget(m_signedIn);
    layout->addWidget(m_pages);
    followSignInState();

    connect(auth, &AuthStore::stateChanged, this, [this] {
        followSignInState();
        const AuthStore::State state = m_auth->state();
        if (state == m_lastState)
            return;
        m_lastState = state;
        onAuthStateChanged(state);
    });

    m_configurator = new FloatingWindowConfigurator(this, app->alwaysOnTop(), [this](QWidget *window) {
        if (m_drawer)
            m_drawer->attach(window);
    }, this);
    connect(app, &AppState::alwaysOnTopChanged, this, [this] { m_configurator->setAlwaysOnTop(m_app->alwaysOnTop()); });

    // Runs that are still going are stopped at quit; nothing waits for them.
    connect(qApp, &QCoreApplication::aboutToQuit, agentRuns, &AgentRunStore::terminateAll);
}

RootView::~RootView() = default;

QWidget *RootView::buildSignedIn()
{
    auto *page = new QWidget(m_pages);
    page->setObjectName(QStringLiteral("signedIn"));
    m_signedIn = page;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(0);

    auto *header = new QHBoxLayout();
    header->setSpacing(0);
    header->addWidget(new LabelText(QStringLiteral("orvanta"), page), 0, Qt::AlignVCenter);
    header->addStretch(1);
    m_statusDot = new StatusDot(m_app->online(), page);
    header->addWidget(m_statusDot, 0, Qt::AlignVCenter);
    header->addSpacing(8);
    m_toggle = glyphButton(QStringLiteral("\u25c0"), QStringLiteral("Toggle terminal (Ctrl+`)"));
    m_toggle->setObjectName(QStringLiteral("terminalToggle"));
    // Shortcuts live on the signed-in page: while the sign-in screen shows they do nothing.
    auto *toggleShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_QuoteLeft), page);
    connect(toggleShortcut, &QShortcut::activated, this, &RootView::toggleTerminal);
    connect(m_toggle, &QAbstractButton::clicked, this, &RootView::toggleTerminal);
    header->addWidget(m_toggle, 0, Qt::AlignVCenter);

    // Panel buttons. The model router and Improve join this row with their own screens.
    header->addSpacing(8);
    m_integrationsButton = glyphButton(QStringLiteral("\u21c4"), QStringLiteral("Integrations"));
    m_integrationsButton->setObjectName(QStringLiteral("integrationsButton"));
    connect(m_integrationsButton, &QAbstractButton::clicked, this, &RootView::showIntegrations);
    header->addWidget(m_integrationsButton, 0, Qt::AlignVCenter);
    header->addSpacing(8);
    m_projectContextButton = glyphButton(QStringLiteral("\u25ce"), QStringLiteral("Project context"));
    m_projectContextButton->setObjectName(QStringLiteral("projectContextButton"));
    auto *projectContextShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), page);
    connect(projectContextShortcut, &QShortcut::activated, this, &RootView::showProjectContext);
    connect(m_projectContextButton, &QAbstractButton::clicked, this, &RootView::showProjectContext);
    header->addWidget(m_projectContextButton, 0, Qt::AlignVCenter);
    header->addSpacing(8);
    m_orchestratorButton = glyphButton(QStringLiteral("\u25c7"), QStringLiteral("Agent orchestrator"));
    m_orchestratorButton->setObjectName(QStringLiteral("orchestratorButton"));
    auto *orchestratorShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A), page);
    connect(orchestratorShortcut, &QShortcut::activated, this, &RootView::showOrchestrator);
    connect(m_orchestratorButton, &QAbstractButton::clicked, this, &RootView::showOrchestrator);
    header->addWidget(m_orchestratorButton, 0, Qt::AlignVCenter);
    header->addSpacing(8);
    m_settingsButton = glyphButton(QStringLiteral("\u2699"), QString());
    m_settingsButton->setObjectName(QStringLiteral("settingsButton"));
    connect(m_settingsButton, &QAbstractButton::clicked, this, &RootView::showSettings);
    header->addWidget(m_settingsButton, 0, Qt::AlignVCenter);
    column->addLayout(header);
    column->addSpacing(8);
    column->addWidget(new RuleView(page));
    column->addSpacing(6);
    m_picker = new ProjectPicker(m_app, m_auth, m_options.projects, m_drawer, [this] {
        // New shells in the current folder: the old ones end with their window.
        if (m_drawer)
            m_drawer->discardSessions();
        openTerminal();
    }, 8, page);
    column->addWidget(m_picker);
    column->addSpacing(6);
    column->addWidget(new RuleView(page));

    column->addSpacing(12);
    m_screenLayout = new QVBoxLayout();
    m_screenLayout->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_screenLayout, 1);

    m_toast = new QLabel(page);
    m_toast->setObjectName(QStringLiteral("toast"));
    m_toast->setFont(Theme::mono(34, QFont::Bold));
    m_toast->setTextFormat(Qt::PlainText);
    m_toast->setWordWrap(true);
    m_toast->setAlignment(Qt::AlignCenter);
    m_toast->setContentsMargins(20, 14, 20, 14);
    m_toast->setAutoFillBackground(true);
    QPalette toastPalette = m_toast->palette();
    toastPalette.setColor(QPalette::Window, Theme::ink());
    toastPalette.setColor(QPalette::WindowText, Theme::paper());
    m_toast->setPalette(toastPalette);
    m_toast->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_toastOpacity = new QGraphicsOpacityEffect(m_toast);
    m_toastOpacity->setOpacity(0);
    m_toast->setGraphicsEffect(m_toastOpacity);
    m_toast->hide();
    m_toastFade = new QPropertyAnimation(m_toastOpacity, "opacity", this);
    m_toastFade->setDuration(150);
    m_toastFade->setEasingCurve(QEasingCurve::InOutQuad);
    connect(m_toastFade, &QPropertyAnimation::finished, this, [this] {
        if (m_toastOpacity->opacity() <= 0.0)
            m_toast->hide();
    });
    page->installEventFilter(this);

    connect(m_app, &AppState::onlineChanged, this, [this] { m_statusDot->setOnline(m_app->online()); });
    connect(m_app, &AppState::screenChanged, this, &RootView::showScreen);
    connect(m_app, &AppState::sentToastChanged, this, &RootView::showToast);
    connect(m_drawer, &TerminalDrawerController::isOpenChanged, this, &RootView::updateToggle);
    connect(m_app, &AppState::terminalWorkingDirectoryChanged, this, [this] {
        if (auto *orchestrator = qobject_cast<OrchestratorView *>(m_orchestratorSheet.data()))
            orchestrator->refreshWorkingDirectory();
    });
    showScreen();
    updateToggle();
    return page;
}

PlainButton *RootView::glyphButton(const QString &glyph, const QString &help)
{
    auto *button = new PlainButton(glyph, Theme::mono(13, QFont::Medium), Theme::ink(), m_pages);
    if (!help.isEmpty())
        button->setToolTip(help);
    return button;
}

bool RootView::isSignedInShown() const
{
    return m_pages->currentWidget() == m_signedIn;
}

void RootView::followSignInState()
{
    // The sign-in screen exists only while it shows: each time it comes back (after a sign-out)
    // its form starts empty, and nothing typed into it outlives the sign-in.
    const bool signedIn = m_auth && m_auth->state().kind == AuthStore::State::Kind::signedIn;
    if (signedIn) {
        m_pages->setCurrentWidget(m_signedIn);
        if (m_login) {
            m_pages->removeWidget(m_login);
            m_login->hide();
            m_login->deleteLater();
            m_login = nullptr;
        }
        return;
    }
    if (!m_login) {
        m_login = new LoginView(m_auth, m_pages);
        m_pages->addWidget(m_login);
    }
    m_pages->setCurrentWidget(m_login);
}

void RootView::showScreen()
{
    // A screen is made fresh each time it is shown; the old one goes once its own events end.
    if (m_screen) {
        m_screen->hide();
        m_screen->deleteLater();
    }
    QWidget *screen = nullptr;
    switch (m_app->screen()) {
    case Screen::home:
        screen = new HomeView(m_app, m_cli, [this] { showOnboarding(); }, [this] { showImprove(); }, m_signedIn);
        break;
    case Screen::queue:
        screen = new QueueView(m_app, {}, m_signedIn);
        break;
    case Screen::item:
        screen = new ItemView(m_app, m_signedIn);
        break;
    }
    m_screen = screen;
    m_screenLayout->addWidget(screen);
    if (m_toast->isVisible())
        m_toast->raise();
}

void RootView::showToast()
{
    const std::optional<QString> text = m_app->sentToast();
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
    const int width = qMin(textWidth + 1, widest) + padding.left() + padding.right();
    m_toast->setMaximumWidth(area.width());
    const int height = m_toast->heightForWidth(width) > 0 ? m_toast->heightForWidth(width) : m_toast->sizeHint().height();
    m_toast->setGeometry(area.left() + (area.width() - width) / 2, area.top() + (area.height() - height) / 2, width,
                         height);
}

bool RootView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_signedIn && event->type() == QEvent::Resize && m_toast->isVisible())
        placeToast();
    return QWidget::eventFilter(watched, event);
}

void RootView::updateToggle()
{
    const QString glyph = m_drawer && m_drawer->isOpen() ? QStringLiteral("\u25b6") : QStringLiteral("\u25c0");
    m_toggle->label()->setText(glyph);
    m_toggle->setText(glyph);
}

void RootView::onAuthStateChanged(const AuthStore::State &state)
{
    if (state.kind != AuthStore::State::Kind::signedIn) {
        m_app->disconnectQueue();
        return;
    }
    m_app->connectToRelay(*m_auth->client());
    if (m_hasAutoOpenedTerminal) {
        m_cli->startPolling(m_auth->client());
        m_cli->startClaudeUsageProbing(m_app->terminalWorkingDirectory());
        return;
    }
    m_hasAutoOpenedTerminal = true;
    firstSignIn();
}

QCoro::Task<void> RootView::firstSignIn()
{
    // Never cancelled: signing out meanwhile does not stop it.
    const QPointer<RootView> self(this);
    const RelayClientPtr first = m_auth->client();
    co_await m_cli->refresh(first);
    if (!self || !self->m_auth || !self->m_cli)
        co_return;
    self->openTerminal();
    self->m_cli->startPolling(self->m_auth->client());
    self->m_cli->startClaudeUsageProbing(self->m_app->terminalWorkingDirectory());

    const std::chrono::milliseconds wait = self->m_options.onboardingDelay;
    co_await QCoro::sleepFor(wait);
    if (!self || !self->m_auth || !self->m_cli)
        co_return;
    const RelayClientPtr again = self->m_auth->client();
    co_await self->m_cli->refresh(again);
    if (!self || !self->m_cli)
        co_return;
    if (!bothAgentsReady(self->m_cli->status()))
        self->showOnboarding();
}

QWidget *RootView::buildDrawerContent(RelayClientPtr client)
{
    // The drawer's shells start now, in the current folder: that is the folder they run in until
    // they are discarded (hiding and showing the drawer again keeps them where they are).
    if (m_drawer && m_app)
        m_drawer->setSessionDirectory(m_app->terminalWorkingDirectory());
    return makeDrawerContent(std::move(client), m_cli, m_app, m_drawer);
}

void RootView::openTerminal()
{
    if (!m_drawer || !m_auth)
        return;
    const RelayClientPtr client = m_auth->client();
    if (m_drawer->isOpen())
        return;
    m_drawer->open([this, client] { return buildDrawerContent(client); });
}

void RootView::toggleTerminal()
{
    if (!m_drawer || !m_auth)
        return;
    const RelayClientPtr client = m_auth->client();
    m_drawer->toggle([this, client] { return buildDrawerContent(client); });
}

void RootView::showSettings()
{
    if (m_settingsSheet)
        return;
    auto *sheet = new SettingsView(m_app, m_auth, m_drawer, m_cli, this);
    m_settingsSheet = sheet;
    sheet->open();
}

void RootView::showIntegrations()
{
    if (m_integrationsSheet)
        return;
    auto *sheet = new IntegrationsView(m_auth, this);
    m_integrationsSheet = sheet;
    sheet->open();
}

void RootView::showProjectContext()
{
    if (m_projectContextSheet)
        return;
    auto *sheet = new ProjectContextView(m_app, m_auth, this);
    m_projectContextSheet = sheet;
    sheet->open();
}

void RootView::showOrchestrator()
{
    if (m_orchestratorSheet)
        return;
    const QPointer<AuthStore> auth = m_auth;
    const QPointer<AppState> app = m_app;
    auto *sheet = new OrchestratorView(
        m_agentRuns, m_cli, [auth] { return auth ? auth->client() : RelayClientPtr(); },
        [app] { return app ? app->terminalWorkingDirectory() : QString(); }, this);
    m_orchestratorSheet = sheet;
    sheet->open();
}

void RootView::showOnboarding()
{
    if (m_onboardingSheet)
        return;
    auto *sheet = new OnboardingView(m_cli, m_auth, [this] { openTerminal(); }, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, sheet, &QObject::deleteLater);
    m_onboardingSheet = sheet;
    sheet->open();
}

void RootView::showImprove()
{
}
