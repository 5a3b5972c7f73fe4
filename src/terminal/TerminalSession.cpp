#include "terminal/TerminalSession.h"

#include "terminal/PasswordEntry.h"
#include "terminal/TerminalSurface.h"

#include <utility>

TerminalSession::TerminalSession(TerminalPipelinePtr pipeline, QObject *parent)
    : QObject(parent)
    , m_pipeline(std::move(pipeline))
    , m_surface(new TerminalSurface(24, 80, this))
{
    // The surface draws each block before it calls its output hook, and calls its input hook for
    // everything it sends.
    m_surface->outputHook = [this](const QByteArray &block) {
        if (onOutput)
            onOutput(block);
    };
    m_surface->inputHook = [this](const QByteArray &bytes) {
        // The engine hands on what is sent whether or not a child takes it: keys typed after the
        // child has exited reach no one and are not input.
        if (onInput && m_surface->isRunning())
            onInput(bytes);
    };
    if (!m_pipeline)
        return;

    // Weakly: whoever made the session may let the pipeline go first.
    const std::weak_ptr<TerminalPipeline> weak = m_pipeline;
    onOutput = [weak](const QByteArray &block) {
        if (const TerminalPipelinePtr pipeline = weak.lock())
            pipeline->capture(QStringLiteral("output"), block);
    };
    onInput = [this, weak](const QByteArray &bytes) {
        // What is typed at a password prompt is not recorded anywhere.
        if (inputIsSecret())
            return;
        if (const TerminalPipelinePtr pipeline = weak.lock())
            pipeline->capture(QStringLiteral("input"), bytes);
    };
    connect(m_pipeline.get(), &TerminalPipeline::holdingBackChanged, this, &TerminalSession::followHoldingBack);
    followHoldingBack();
}

TerminalSession::~TerminalSession()
{
    end();
    // The surface is taken down with the children, after this part of the object.
    m_surface->outputHook = nullptr;
    m_surface->inputHook = nullptr;
}

void TerminalSession::followHoldingBack()
{
    m_surface->setReadingPaused(m_pipeline->isHoldingBack());
}

bool TerminalSession::start(const QString &program, const QStringList &arguments,
                            const std::optional<QStringList> &environment, const QString &workingDirectory)
{
    const bool started = m_surface->start(program, arguments, environment, workingDirectory);
    if (m_pipeline)
        m_pipeline->start();
    return started;
}

void TerminalSession::end()
{
    if (std::exchange(m_ended, true))
        return;
    if (m_pipeline)
        m_pipeline->end();
    m_surface->terminate();
}

void TerminalSession::typeText(const QString &text)
{
    const InputScope scope(*this);
    m_surface->sendText(text);
}

bool TerminalSession::inputIsSecret() const
{
    return m_secretBeforeInput.value_or(isPasswordEntry(*m_surface));
}

TerminalSession::InputScope::InputScope(TerminalSession &session)
    : m_session(session)
    , m_outer(std::exchange(session.m_secretBeforeInput, isPasswordEntry(*session.m_surface)))
{
}

TerminalSession::InputScope::~InputScope()
{
    m_session.m_secretBeforeInput = m_outer;
}
