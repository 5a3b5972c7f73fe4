#include "terminal/views/TerminalRepresentable.h"

#include "platform/LoginShell.h"
#include "agents/AgentLocator.h"
#include "terminal/TerminalSession.h"
#include "terminal/views/CapturingTerminalView.h"

#include <QPalette>
#include <QTimer>
#include <QVBoxLayout>

TerminalRepresentable::TerminalRepresentable(TerminalPipelinePtr pipeline, std::optional<AutoRun> autoRun,
                                             QString workingDirectory, bool isActive, QWidget *parent,
                                             std::chrono::milliseconds autoRunDelay)
    : QWidget(parent)
    , m_session(new TerminalSession(std::move(pipeline), this))
    , m_view(new CapturingTerminalView(m_session, this))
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

    // The user's interactive shell in the agents' environment, so it finds the agents where the
    // status found them.
    const AgentLocator &agents = AgentLocator::shared();
    QStringList arguments = agents.shellOptions();
    arguments << QStringLiteral("-i");
    m_session->start(loginShell(), arguments,
                     AgentLocator::shellStartEnvironment(agents.environment()).toStringList(), workingDirectory);

    if (autoRun) {
        // Owned by this widget: taken down before it is due, nothing is typed.
        QTimer::singleShot(autoRunDelay, this, [this, run = *autoRun] { typeAutoRun(run); });
    }

    if (const TerminalPipelinePtr &own = m_session->pipeline()) {
        // Mirrors the host re-evaluating the terminal whenever its pipeline publishes.
        connect(own.get(), &TerminalPipeline::sessionIdChanged, this, &TerminalRepresentable::updateFocus);
        connect(own.get(), &TerminalPipeline::lastErrorChanged, this, &TerminalRepresentable::updateFocus);
    }
}

TerminalRepresentable::~TerminalRepresentable()
{
    // What the pipeline reports from now on is for no part of this terminal.
    if (const TerminalPipelinePtr &own = m_session->pipeline())
        disconnect(own.get(), nullptr, this, nullptr);
    m_session->end();
}

const TerminalPipelinePtr &TerminalRepresentable::pipeline() const
{
    return m_session->pipeline();
}

void TerminalRepresentable::typeAutoRun(const AutoRun &autoRun)
{
    // Typed as it is: the interactive shell finds the agent on the path its profile sets up, the
    // one AgentLocator reads, and says so itself when it is missing.
    m_view->typeText(autoRun.pressEnter ? autoRun.command + u'\n' : autoRun.command);
    // Only the selected tab takes the keyboard: the one beneath types its command too.
    updateFocus();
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
