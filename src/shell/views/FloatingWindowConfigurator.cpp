#include "shell/views/FloatingWindowConfigurator.h"

#include "ui/Theme.h"

#include <QEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWindow>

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
    // Light and white whatever the desktop's colour scheme.
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, Theme::paper());
    palette.setColor(QPalette::WindowText, Theme::ink());
    window->setPalette(palette);
    window->setAutoFillBackground(true);
}

bool FloatingWindowConfigurator::eventFilter(QObject *watched, QEvent *event)
{
    // A press that no control took reaches the window itself: the background moves the window.
    if (watched == m_dragWindow && event->type() == QEvent::MouseButtonPress) {
        auto *press = static_cast<QMouseEvent *>(event);
        if (press->button() == Qt::LeftButton && m_dragWindow->windowHandle())
            m_dragWindow->windowHandle()->startSystemMove();
    }
    return QObject::eventFilter(watched, event);
}
