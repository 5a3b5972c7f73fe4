#include "shell/OrvantaDesktopApp.h"

#include "agents/AgentRunStore.h"
#include "auth/AuthStore.h"
#include "auth/RelayProcessManager.h"
#include "shell/AppState.h"
#include "shell/RootView.h"
#include "terminal/CLIStatusStore.h"
#include "terminal/TerminalDrawerController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>

OrvantaDesktopApp::OrvantaDesktopApp(QObject *parent)
    : QObject(parent)
{
    // Created in this order; only the first two start work (the demo queue, the relay bootstrap).
    m_app = std::make_unique<AppState>();
    m_auth = std::make_unique<AuthStore>();
    m_drawer = std::make_unique<TerminalDrawerController>();
    m_cli = std::make_unique<CLIStatusStore>();
    m_agentRuns = std::make_unique<AgentRunStore>();

    m_window = std::make_unique<RootView>(m_app.get(), m_auth.get(), m_drawer.get(), m_cli.get(), m_agentRuns.get());
    m_window->setWindowTitle(QStringLiteral("Orvanta"));
    m_window->setFixedSize(windowWidth, windowHeight);
    // The level is right from the first showing; the window's configurator keeps it so.
    m_window->setWindowFlag(Qt::WindowStaysOnTopHint, m_app->alwaysOnTop());
    m_window->installEventFilter(this);

    // The drawer's terminals upload what they captured and end their sessions (a few seconds at
    // most) while the relay is still there; then a relay this application launched goes with it,
    // and one that was already running stays.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        m_drawer->finishForQuit();
        RelayProcessManager::shared().stop();
    });
}

OrvantaDesktopApp::~OrvantaDesktopApp()
{
    // The window goes first: its views hold the stores.
    m_window.reset();
}

void OrvantaDesktopApp::choosePlatform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
}

void OrvantaDesktopApp::applyLightAppearance()
{
    if (QStyle *style = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(style);
        QApplication::setPalette(style->standardPalette());
    }
}

void OrvantaDesktopApp::show()
{
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        m_window->move(area.center() - QPoint(windowWidth / 2, windowHeight / 2));
    }
    const auto showNow = [this] {
        if (m_shown)
            return;
        m_shown = true;
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
    };
    if (m_shown || m_auth->state().kind != AuthStore::State::Kind::checking) {
        m_shown = false;
        showNow();
        return;
    }
    auto *waiting = new QObject(this);
    const auto settle = [waiting, showNow] {
        showNow();
        waiting->deleteLater();
    };
    connect(m_auth.get(), &AuthStore::stateChanged, waiting, [this, settle] {
        if (m_auth->state().kind != AuthStore::State::Kind::checking)
            settle();
    });
    QTimer::singleShot(firstShowGraceMs, waiting, settle);
}

bool OrvantaDesktopApp::eventFilter(QObject *watched, QEvent *event)
{
    // There is no dock to bring a closed window back from: closing the main window quits.
    if (watched == m_window.get() && event->type() == QEvent::Close && event->isAccepted())
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}
