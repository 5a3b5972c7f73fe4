#include "shell/views/FloatingWindowConfigurator.h"

#include "ui/Theme.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {

// A window's desktop as window managers keep it (_NET_WM_DESKTOP): its desktop's number, or
// this value for every desktop.
constexpr quint32 allDesktops = 0xFFFFFFFF;

xcb_connection_t *x11Connection()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

/// The X window of a top-level widget that has one already (none is made here).
xcb_window_t x11Window(const QWidget *window)
{
    return window && window->windowHandle() && window->windowHandle()->handle() ? xcb_window_t(window->winId())
                                                                                : xcb_window_t(XCB_WINDOW_NONE);
}

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return value;
}

/// The 32-bit values of a window's property; empty when it has none.
QList<quint32> property(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    QList<quint32> values;
    xcb_get_property_reply_t *reply =
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, 64), nullptr);
    if (reply && reply->format == 32) {
        const auto *data = static_cast<const quint32 *>(xcb_get_property_value(reply));
        values = QList<quint32>(data, data + xcb_get_property_value_length(reply) / 4);
    }
    free(reply);
    return values;
}

/// The desktop the window manager shows the window on (allDesktops for every one); absent when
/// it has said nothing.
std::optional<quint32> desktopOf(xcb_connection_t *connection, xcb_window_t window)
{
    const QList<quint32> state = property(connection, window, atom(connection, "_NET_WM_STATE"), XCB_ATOM_ATOM);
    if (state.contains(atom(connection, "_NET_WM_STATE_STICKY")))
        return allDesktops;
    const QList<quint32> desktop = property(connection, window, atom(connection, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL);
    if (desktop.isEmpty())
        return std::nullopt;
    return desktop.first();
}

/// Asks for the window on `desktop`: the property a window manager reads when it takes the window
/// on, and, for a window on screen, the request it takes from then on.
void moveToDesktop(QWidget *window, quint32 desktop)
{
    xcb_connection_t *connection = x11Connection();
    const xcb_window_t id = x11Window(window);
    if (!connection || id == XCB_WINDOW_NONE)
        return;
    const xcb_atom_t name = atom(connection, "_NET_WM_DESKTOP");
    if (name == XCB_ATOM_NONE)
        return;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, name, XCB_ATOM_CARDINAL, 32, 1, &desktop);
    if (window->isVisible()) {
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, id), nullptr);
        if (tree) {
            xcb_client_message_event_t request;
            memset(&request, 0, sizeof request);
            request.response_type = XCB_CLIENT_MESSAGE;
            request.format = 32;
            request.window = id;
            request.type = name;
            request.data.data32[0] = desktop;
            request.data.data32[1] = 1;   // from an application
            xcb_send_event(connection, 0, tree->root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char *>(&request));
            free(tree);
        }
    }
    xcb_flush(connection);
}

} // namespace

FloatingWindowConfigurator::FloatingWindowConfigurator(QWidget *view, bool alwaysOnTop, Resolve onResolve,
                                                       QObject *parent)
    : QObject(parent)
    , m_view(view)
    , m_alwaysOnTop(alwaysOnTop)
    , m_onResolve(std::move(onResolve))
{
    scheduleConfiguration();
}

void FloatingWindowConfigurator::setAlwaysOnTop(bool alwaysOnTop)
{
    m_alwaysOnTop = alwaysOnTop;
    scheduleConfiguration();
}

void FloatingWindowConfigurator::scheduleConfiguration()
{
    QTimer::singleShot(0, this, &FloatingWindowConfigurator::configureNow);
}

void FloatingWindowConfigurator::configureNow()
{
    if (!m_view)
        return;
    QWidget *window = m_view->window();
    if (!window || !window->isWindow())
        return;
    configure(window, m_alwaysOnTop);
    if (m_dragWindow != window) {
        if (m_dragWindow)
            m_dragWindow->removeEventFilter(this);
        m_dragWindow = window;
        window->installEventFilter(this);
    }
    if (m_onResolve)
        m_onResolve(window);
}

void FloatingWindowConfigurator::configure(QWidget *window, bool alwaysOnTop)
{
    if (window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) != alwaysOnTop) {
        Qt::WindowFlags flags = window->windowFlags();
        flags.setFlag(Qt::WindowStaysOnTopHint, alwaysOnTop);
        if (QWindow *native = window->windowHandle()) {
            // Changed on the native window in place: setting a widget's flags re-creates its
            // native window, which would leave an open sheet attached to the old one and draw
            // the main window over its own modal sheet.
            window->overrideWindowFlags(flags);
            native->setFlags(flags);
        } else {
            window->setWindowFlags(flags);
        }
    }
    showOnAllDesktops(window);
    // Light and white whatever the desktop's colour scheme.
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, Theme::paper());
    palette.setColor(QPalette::WindowText, Theme::ink());
    window->setPalette(palette);
    window->setAutoFillBackground(true);
}

void FloatingWindowConfigurator::showOnAllDesktops(QWidget *window)
{
    moveToDesktop(window, allDesktops);
}

void FloatingWindowConfigurator::copyDesktops(const QWidget *from, QWidget *to)
{
    xcb_connection_t *connection = x11Connection();
    const xcb_window_t source = x11Window(from);
    if (!connection || source == XCB_WINDOW_NONE)
        return;
    if (const std::optional<quint32> desktop = desktopOf(connection, source))
        moveToDesktop(to, *desktop);
}

bool FloatingWindowConfigurator::eventFilter(QObject *watched, QEvent *event)
{
    // A press that no control took reaches the window itself: dragging the background moves the
    // window. The move starts only once the pointer has gone the platform's drag distance with the
    // button held; handed to the window manager at the press, a quick click could leave the window
    // following a pointer whose button is already up.
    if (watched != m_dragWindow)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Show:
        // Sent before the window is put on screen: the window manager finds the wish when it
        // takes the window on.
        showOnAllDesktops(m_dragWindow);
        break;
    case QEvent::MouseButtonPress: {
        auto *press = static_cast<QMouseEvent *>(event);
        m_pressedAt.reset();
        if (press->button() == Qt::LeftButton)
            m_pressedAt = press->globalPosition().toPoint();
        break;
    }
    case QEvent::MouseMove: {
        auto *move = static_cast<QMouseEvent *>(event);
        if (!m_pressedAt)
            break;
        if (!(move->buttons() & Qt::LeftButton)) {
            m_pressedAt.reset();
            break;
        }
        if ((move->globalPosition().toPoint() - *m_pressedAt).manhattanLength() < QApplication::startDragDistance())
            break;
        m_pressedAt.reset();
        ++m_movesStarted;
        if (m_dragWindow->windowHandle())
            m_dragWindow->windowHandle()->startSystemMove();
        break;
    }
    case QEvent::MouseButtonRelease:
        m_pressedAt.reset();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
