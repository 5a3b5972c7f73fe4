#include "terminal/TerminalShell.h"

#include "terminal/TerminalSession.h"

#include <QTimer>

#include <utility>

TerminalShell::TerminalShell(TerminalPipelinePtr pipeline, const Launch &launch, const QString &workingDirectory,
                             std::optional<AutoRun> autoRun, QObject *parent, std::chrono::milliseconds autoRunDelay)
    : QObject(parent)
    , m_session(new TerminalSession(std::move(pipeline), this))
{
    m_session->start(launch.program, launch.arguments, launch.environment, workingDirectory);
    if (!autoRun)
        return;
    // Owned by the shell: taken down before it is due, nothing is typed. Typed as it is: the
    // interactive shell finds the agent on the path its profile sets up, and says so itself when it
    // is missing.
    QTimer::singleShot(autoRunDelay, this, [this, run = std::move(*autoRun)] {
        m_session->typeText(run.pressEnter ? run.command + u'\n' : run.command);
        Q_EMIT autoRunTyped();
    });
}

// The session goes with the shell (a child): it ends its pipeline and terminates the shell.
TerminalShell::~TerminalShell() = default;

const TerminalPipelinePtr &TerminalShell::pipeline() const
{
    return m_session->pipeline();
}
