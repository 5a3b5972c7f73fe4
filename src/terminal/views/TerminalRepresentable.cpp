#include "terminal/views/TerminalRepresentable.h"

#include "terminal/TerminalSession.h"
#include "terminal/views/CapturingTerminalView.h"

#include <QPalette>
#include <QVBoxLayout>

TerminalRepresentable::TerminalRepresentable(TerminalShell *shell, bool isActive, QWidget *parent)
    : QWidget(parent)
    , m_shell(shell)
    , m_pipeline(shell->pipeline())
    , m_view(new CapturingTerminalView(shell->session(), this))
    , m_isActive(isActive)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    // Opaque, so a terminal lying beneath this one is not painted for nothing.
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Qt::white);
    setPalette(colours);

    m_view->setBackgroundColor(Qt::white);
    m_view->setTextColor(Qt::black);
    m_view->setCaretColor(Qt::black);

    // Only the selected tab takes the keyboard: the one beneath types its command too.
    connect(shell, &TerminalShell::autoRunTyped, this, &TerminalRepresentable::updateFocus);
    if (const TerminalPipelinePtr &own = shell->pipeline()) {
        // Mirrors the host re-evaluating the terminal whenever its pipeline publishes.
        connect(own.get(), &TerminalPipeline::sessionIdChanged, this, &TerminalRepresentable::updateFocus);
        connect(own.get(), &TerminalPipeline::lastErrorChanged, this, &TerminalRepresentable::updateFocus);
    }
}

TerminalRepresentable::~TerminalRepresentable()
{
    // What the pipeline reports from now on is for no part of this terminal.
    if (const TerminalPipelinePtr own = m_pipeline.lock())
        disconnect(own.get(), nullptr, this, nullptr);
}

void TerminalRepresentable::setActive(bool active)
{
    m_isActive = active;
    updateFocus();
}

void TerminalRepresentable::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    updateFocus();
}

void TerminalRepresentable::updateFocus()
{
    if (m_isActive && window() && window()->isVisible())
        m_view->setFocus(Qt::OtherFocusReason);
}
