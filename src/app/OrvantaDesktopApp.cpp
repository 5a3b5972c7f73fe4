#include "app/OrvantaDesktopApp.h"

#include "agents/AgentRunStore.h"
#include "auth/AuthStore.h"
#include "platform/KeychainHelper.h"
#include "auth/RelayProcessManager.h"
#include "platform/ConfigFolder.h"
#include "platform/WorkerThreads.h"
#include "providers/ProviderConfigurationStore.h"
#include "app/environment/AppEnvironment.h"
#include "shell/AppState.h"
#include "app/MainWindow.h"
#include "shell/views/RootView.h"
#include "agents/AgentLocator.h"
#include "agents/CLIStatusStore.h"
#include "terminal/views/TerminalDrawerController.h"
#include "ui/Theme.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

} // namespace

/// The window manager's request to close the main window. While a sheet is open Qt drops that
/// request (the window is blocked by the sheet's modality) before any close event is made, so it
/// is taken here, from the X connection itself.
class OrvantaDesktopApp::CloseRequestFilter : public QAbstractNativeEventFilter {
public:
    CloseRequestFilter(xcb_connection_t *connection, QWidget *window)
        : m_protocols(internAtom(connection, "WM_PROTOCOLS"))
        , m_deleteWindow(internAtom(connection, "WM_DELETE_WINDOW"))
        , m_window(window)
    {}

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t" || !m_window || m_protocols == XCB_ATOM_NONE)
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return false;
        const auto *request = reinterpret_cast<const xcb_client_message_event_t *>(event);
        if (request->format == 32 && request->type == m_protocols && request->data.data32[0] == m_deleteWindow
            && m_window->windowHandle() && request->window == xcb_window_t(m_window->winId()))
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        return false;   // Qt goes on as usual; an unblocked window closes (and quits) itself
    }

private:
    xcb_atom_t m_protocols;
    xcb_atom_t m_deleteWindow;
    QPointer<QWidget> m_window;
};

OrvantaDesktopApp::OrvantaDesktopApp(QObject *parent)
    : QObject(parent)
{
    // Qt's own pool: its threads fill large areas of the windows and read answers off the GUI thread.
    QThreadPool::globalInstance()->setExpiryTimeout(idleWorkerExpiryMs);
    // Every launch of the relay, the first one included, carries the provider inventory.
    RelayProcessManager::shared().setInventoryEnvironment(&ProviderConfigurationStore::managedInventoryEnvironment);
    // Every reading of the agents' environment is summed up for the relay's status.
    try {
        AgentLocator::shared().setHandoverFile(ConfigFolder::agentEnvironmentFile(ConfigFolder::path()));
    } catch (const std::exception &) {
        // No data folder: the relay looks on its own PATH.
    }
    // The preferences the start writes (the first start's marker, the relay adopted at sign-in)
    // wait until the window has painted: each is a synced file write. So does the work of the
    // first sign-in (the agents' status, the terminal drawer); see afterFirstPaint(). So does
    // keeping the first sign-in's token: the keychain is not even loaded before the paint unless
    // a stored token must be read.
    KeychainHelper::deferWrites(true);
    AppEnvironment::Stores stores;
    AppState::Options appOptions;
    appOptions.holdPreferenceWrites = true;
    stores.app = std::make_unique<AppState>(appOptions);
    AppEnvironment::Options environmentOptions;
    environmentOptions.holdFirstSignIn = true;
    m_environment = std::make_unique<AppEnvironment>(std::move(stores), environmentOptions);
    m_drawer = std::make_unique<TerminalDrawerController>();
    m_environment->setDrawer(m_drawer.get());

    m_window = makeMainWindow(m_environment.get());
    m_window->setWindowTitle(QStringLiteral("Orvanta"));
    m_window->setFixedSize(windowWidth, windowHeight);
    // The level is right from the first showing; the window's configurator keeps it so.
    m_window->setWindowFlag(Qt::WindowStaysOnTopHint, app()->alwaysOnTop());
    m_window->installEventFilter(this);
    auto *x11 = qGuiApp && QGuiApplication::platformName() == QLatin1String("xcb")
                    ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                    : nullptr;
    if (x11 && x11->connection()) {
        m_closeRequests = std::make_unique<CloseRequestFilter>(x11->connection(), m_window.get());
        qApp->installNativeEventFilter(m_closeRequests.get());
    }

    // The drawer's terminals upload what they captured and end their sessions (a few seconds at
    // most) while the relay is still there; then a relay this application launched goes with it,
    // and one that was already running stays.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        m_drawer->finishForQuit();
        m_environment->relayProcess()->stop();
    });
}

OrvantaDesktopApp::~OrvantaDesktopApp()
{
    if (m_closeRequests && qApp)
        qApp->removeNativeEventFilter(m_closeRequests.get());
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
    Theme::applyToApplication();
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
    if (m_shown || auth()->state().kind != AuthStore::State::Kind::checking) {
        m_shown = false;
        showNow();
        return;
    }
    auto *waiting = new QObject(this);
    // The first moment the event loop has nothing to do (the relay's answers are on their way),
    // the signed-in page gets ready, so that showing it costs less.
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance()) {
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, waiting, [this, dispatcher, waiting] {
            disconnect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, waiting, nullptr);
            m_window->prepareSignedIn();
        });
    }
    const auto settle = [waiting, showNow] {
        showNow();
        waiting->deleteLater();
    };
    connect(auth(), &AuthStore::stateChanged, waiting, [this, settle] {
        if (auth()->state().kind != AuthStore::State::Kind::checking)
            settle();
    });
    QTimer::singleShot(firstShowGraceMs, waiting, settle);
}

bool OrvantaDesktopApp::eventFilter(QObject *watched, QEvent *event)
{
    // After the whole of the first paint, not inside it.
    if (watched == m_window.get() && event->type() == QEvent::Paint && !m_painted) {
        m_painted = true;
        QMetaObject::invokeMethod(this, [this] { afterFirstPaint(); }, Qt::QueuedConnection);
    }
    // There is no dock to bring a closed window back from: closing the main window quits (with a
    // sheet open as well; see CloseRequestFilter).
    if (watched == m_window.get() && event->type() == QEvent::Close && event->isAccepted())
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}

QCoro::Task<void> OrvantaDesktopApp::afterFirstPaint()
{
    app()->releasePreferenceWrites();
    KeychainHelper::deferWrites(false);
    // The agents' search path comes from a login shell (a child process): it is resolved once the
    // window shows, and before the first sign-in reads the agents' status, which the relay looks
    // up on that path.
    const QPointer<OrvantaDesktopApp> self(this);
    auto resolving = AgentLocator::shared().searchPath();
    co_await std::move(resolving);
    if (self)
        self->m_environment->releaseFirstSignIn();
}

AppState *OrvantaDesktopApp::app() const { return m_environment->app(); }
AuthStore *OrvantaDesktopApp::auth() const { return m_environment->auth(); }
CLIStatusStore *OrvantaDesktopApp::cli() const { return m_environment->cli(); }
AgentRunStore *OrvantaDesktopApp::agentRuns() const { return m_environment->agentRuns(); }
