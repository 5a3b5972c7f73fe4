#include "terminal/views/TerminalRepresentable.h"

#include "platform/LoginShell.h"
#include "agents/AgentLocator.h"
#include "terminal/views/CapturingTerminalView.h"
#include "terminal/engine/TerminalSurface.h"

#include <QPalette>
#include <QTimer>
#include <QVBoxLayout>

TerminalRepresentable::TerminalRepresentable(TerminalPipelinePtr pipeline, std::optional<AutoRun> autoRun,
                                             QString workingDirectory, bool isActive, QWidget *parent,
                                             std::chrono::milliseconds autoRunDelay)
    : QWidget(parent)
    , m_pipeline(std::move(pipeline))
    , m_view(new CapturingTerminalView(this))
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

    // Installed before the shell starts, so its first output is captured too (the pipeline keeps
    // it until its session exists).
    const std::weak_ptr<TerminalPipeline> weak = m_pipeline;
    m_view->onOutput = [weak](const QByteArray &block) {
        if (const TerminalPipelinePtr pipeline = weak.lock())
            pipeline->capture(QStringLiteral("output"), block);
    };
    TerminalSurface *surface = m_view->surface();
    CapturingTerminalView *view = m_view;
    m_view->onInput = [weak, view](const QByteArray &bytes) {
        // What is typed at a password prompt is not recorded anywhere.
        if (view->inputIsSecret())
            return;
        if (const TerminalPipelinePtr pipeline = weak.lock())
            pipeline->capture(QStringLiteral("input"), bytes);
    };

    // The agents' environment: the application's own, to which the login shell adds the profile's.
    const QStringList arguments{QStringLiteral("-l"), QStringLiteral("-i")};
    surface->start(loginShell(), arguments, AgentLocator::shellStartEnvironment().toStringList(), workingDirectory);

    if (m_pipeline)
        m_pipeline->start();

    if (autoRun) {
        // Owned by this widget: taken down before it is due, nothing is typed.
        QTimer::singleShot(autoRunDelay, this, [this, run = *autoRun] { typeAutoRun(run); });
    }

    if (m_pipeline) {
        // Mirrors the host re-evaluating the terminal whenever its pipeline publishes.
        connect(m_pipeline.get(), &TerminalPipeline::sessionIdChanged, this, &TerminalRepresentable::updateFocus);
        connect(m_pipeline.get(), &TerminalPipeline::lastErrorChanged, this, &TerminalRepresentable::updateFocus);
        // Flow control: while the relay stores more slowly than the shell prints, the shell waits
        // (blocked on its writes) instead of its output being dropped.
        const QPointer<TerminalSurface> guarded(surface);
        connect(m_pipeline.get(), &TerminalPipeline::holdingBackChanged, this, [this, guarded] {
            if (guarded)
                guarded->setReadingPaused(m_pipeline->isHoldingBack());
        });
        surface->setReadingPaused(m_pipeline->isHoldingBack());
    }
}

TerminalRepresentable::~TerminalRepresentable()
{
    if (m_pipeline) {
        // What the pipeline reports from now on is for no part of this terminal.
        disconnect(m_pipeline.get(), nullptr, this, nullptr);
        m_pipeline->end();
    }
    if (TerminalSurface *surface = m_view->surface())
        surface->terminate();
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
