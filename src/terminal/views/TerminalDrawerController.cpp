#include "terminal/views/TerminalDrawerController.h"

#include "terminal/views/TerminalDrawerWindow.h"
#include "terminal/TerminalPipeline.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

TerminalDrawerController::TerminalDrawerController(QObject *parent)
    : QObject(parent)
{}

// The content first: it shows the terminals.
TerminalDrawerController::~TerminalDrawerController()
{
    delete m_panel.data();
    m_sessions.reset();
}

void TerminalDrawerController::setIsOpen(bool open)
{
    m_isOpen = open;
    Q_EMIT isOpenChanged();
}

void TerminalDrawerController::setSessionDirectory(std::optional<QString> folder)
{
    m_sessionDirectory = std::move(folder);
    Q_EMIT sessionDirectoryChanged();
}

void TerminalDrawerController::attach(QWidget *mainWindow)
{
    m_mainWindow = mainWindow ? mainWindow->window() : nullptr;
}

QRect TerminalDrawerController::dockedFrame(const QRect &mainFrame, const std::optional<QRect> &visibleArea)
{
    const QRect visible = visibleArea.value_or(mainFrame);
    const int x = std::max(mainFrame.left() - kWidth, visible.left());
    return QRect(x, mainFrame.top(), kWidth, mainFrame.height());
}

void TerminalDrawerController::dock(QWidget *mainWindow)
{
    if (!m_panel || !mainWindow)
        return;
    const QRect frame = mainWindow->frameGeometry();
    std::optional<QRect> visible;
    if (QScreen *screen = QGuiApplication::screenAt(frame.center()))
        visible = screen->availableGeometry();
    m_panel->setGeometry(dockedFrame(frame, visible));
}

void TerminalDrawerController::open(const ContentBuilder &buildContent, Focus focus)
{
    QWidget *mainWindow = m_mainWindow.data();
    if (!mainWindow)
        return;
    if (!m_panel) {
        QWidget *content = buildContent ? buildContent() : nullptr;
        if (!content)
            content = new QWidget;
        m_panel = new TerminalDrawerWindow(content);
        m_panel->setObjectName(QStringLiteral("terminalDrawer"));
        connect(m_panel, &TerminalDrawerWindow::closedByWindowSystem, this, [this] {
            if (m_isOpen)
                setIsOpen(false);
        });
    }
    dock(mainWindow);
    // The drawer floats exactly when the main window does, as it was at this opening.
    m_panel->setStaysOnTop(mainWindow->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    m_panel->setAttribute(Qt::WA_ShowWithoutActivating, focus == Focus::leave);
    m_panel->show();
    m_panel->raise();
    if (focus == Focus::take)
        m_panel->activateWindow();
    m_panel->update();
    setIsOpen(true);

    if (!m_observing) {
        // Registered once, for the main window of this first opening.
        m_observing = true;
        m_observedWindow = mainWindow;
        mainWindow->installEventFilter(this);
    }
}

void TerminalDrawerController::toggle(const ContentBuilder &buildContent)
{
    if (m_isOpen)
        hide();
    else
        open(buildContent);
}

void TerminalDrawerController::hide()
{
    if (m_panel)
        m_panel->hide();
    setIsOpen(false);
}

void TerminalDrawerController::discardSessions()
{
    if (m_panel) {
        m_panel->hide();
        // Not at once, in case the call comes from inside the drawer itself.
        m_panel->deleteLater();
        m_panel = nullptr;
    }
    dropSessions();
    setSessionDirectory(std::nullopt);
    setIsOpen(false);
}

TerminalDrawerSessions *TerminalDrawerController::startSessions(TerminalDrawerSessions::Setup setup)
{
    dropSessions();
    m_sessions = std::make_unique<TerminalDrawerSessions>(std::move(setup));
    return m_sessions.get();
}

void TerminalDrawerController::dropSessions()
{
    // Each terminal ends its capture and its shell; not at once, in case the call comes from
    // inside the drawer, and after a content being dropped with them, which shows them.
    if (m_sessions)
        m_sessions.release()->deleteLater();
}

QStringList TerminalDrawerController::foregroundPrograms() const
{
    return m_sessions ? m_sessions->foregroundPrograms() : QStringList();
}

void TerminalDrawerController::finishForQuit(std::chrono::milliseconds limit)
{
    using namespace std::chrono_literals;
    QElapsedTimer clock;
    clock.start();
    if (m_sessions) {
        // What a shell printed just before the quit is on its way through the terminal: taken in
        // until the output pauses (a shell that keeps printing gets a quarter of the time).
        TerminalPipeline::waitForQuietOutput(100ms, std::min<std::chrono::milliseconds>(limit / 4, 1s));
    }
    if (m_panel) {
        m_panel->hide();
        delete m_panel.data();
        if (m_isOpen)
            setIsOpen(false);
    }
    // Each terminal ends its pipeline and terminates its shell.
    m_sessions.reset();
    const std::chrono::milliseconds left(std::max<qint64>(0, limit.count() - clock.elapsed()));
    TerminalPipeline::endAllAndWait(left);
}

bool TerminalDrawerController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_observedWindow && (event->type() == QEvent::Move || event->type() == QEvent::Resize)
        && !m_redockQueued) {
        // One turn later, when the window system has settled the new frame; a hidden drawer is
        // moved too and stays hidden.
        m_redockQueued = true;
        QTimer::singleShot(0, this, [this] {
            m_redockQueued = false;
            dock(m_observedWindow.data());
        });
    }
    return QObject::eventFilter(watched, event);
}
