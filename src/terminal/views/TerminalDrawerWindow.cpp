#include "terminal/views/TerminalDrawerWindow.h"

#include <QCloseEvent>
#include <QSizeGrip>
#include <QVBoxLayout>

namespace {
constexpr int kGripSize = 12;
}

TerminalDrawerWindow::TerminalDrawerWindow(QWidget *content)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint)
    , m_content(content)
{
    // The main window decides when the application quits; a drawer left open must not keep it.
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Qt::white);
    setPalette(colours);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content);

    // A frameless window gets no resize border from the window manager; the grip sits in the
    // bottom-left corner, the one not against the main window.
    m_grip = new QSizeGrip(this);
    m_grip->resize(kGripSize, kGripSize);
    m_grip->raise();
}

void TerminalDrawerWindow::setStaysOnTop(bool onTop)
{
    if (bool(windowFlags() & Qt::WindowStaysOnTopHint) == onTop)
        return;
    const bool visible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
    if (visible)
        show();
}

void TerminalDrawerWindow::closeEvent(QCloseEvent *event)
{
    event->accept();
    Q_EMIT closedByWindowSystem();
}

void TerminalDrawerWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_grip->move(0, height() - m_grip->height());
    m_grip->raise();
}
