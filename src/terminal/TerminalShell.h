#pragma once

// One drawer tab's terminal apart from any view: an interactive shell on a terminal session
// (TerminalSession) in the project folder, captured to the tab's pipeline, the tab's command typed
// shortly after the shell starts. Taking it down ends the session: the pipeline's last upload and
// close, and the shell terminated. A view shows session() and types through it.

#include "terminal/TerminalPipeline.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

class TerminalSession;

class TerminalShell : public QObject {
    Q_OBJECT
public:
    /// The shell to start: the program, its arguments, and its environment (absent: the engine's
    /// default child environment).
    struct Launch {
        QString program;
        QStringList arguments;
        std::optional<QStringList> environment;
    };
    /// What is typed into the shell after it starts. `pressEnter` false leaves the line for the
    /// user to read and run (installers: code from the network is never run unasked).
    struct AutoRun {
        QString command;
        bool pressEnter = true;
    };

    /// Starts the shell at once. Without a pipeline nothing is captured.
    TerminalShell(TerminalPipelinePtr pipeline, const Launch &launch, const QString &workingDirectory,
                  std::optional<AutoRun> autoRun, QObject *parent = nullptr,
                  std::chrono::milliseconds autoRunDelay = std::chrono::milliseconds(400));
    ~TerminalShell() override;

    TerminalSession *session() const { return m_session; }
    const TerminalPipelinePtr &pipeline() const;

Q_SIGNALS:
    /// The tab's command has been typed.
    void autoRunTyped();

private:
    TerminalSession *m_session;
};
