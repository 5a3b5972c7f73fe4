#include "shell/views/FloatingWindowConfigurator.h"

#include "platform/X11Desktops.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWindow>

namespace {

/// The X window of a top-level widget that has one already (none is made here).
xcb_window_t x11Window(const QWidget *window)
{
    return window && window->windowHandle() && window->windowHandle()->handle() ? xcb_window_t(window->winId())
                                                                                : xcb_window_t(XCB_WINDOW_NONE);
}

/// Asks for the window on `desktop`: the property a window manager reads when it takes the window
/// on, and, for a window on screen, the request it takes from then on.
void moveToDesktop(QWidget *window, quint32 desktop)
{
    xcb_connection_t *connection = x11::applicationConnection();
    const xcb_window_t id = x11Window(window);
    if (!connection || id == XCB_WINDOW_NONE)
        return;
    x11::setDesktop(connection, id, desktop);
    if (window->isVisible())
        x11::requestDesktop(connection, id, desktop, x11::Source::application);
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
    moveToDesktop(window, x11::allDesktops);
}

void FloatingWindowConfigurator::copyDesktops(const QWidget *from, QWidget *to)
{
    xcb_connection_t *connection = x11::applicationConnection();
    const xcb_window_t source = x11Window(from);
    if (!connection || source == XCB_WINDOW_NONE)
        return;
    if (const std::optional<quint32> desktop = x11::desktopOf(connection, source))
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
