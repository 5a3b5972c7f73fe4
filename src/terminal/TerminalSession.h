#pragma once

// One terminal apart from any view: the child on its pseudo-terminal and the screen model it draws
// into (the surface), with every block in either direction handed to the tab's capture pipeline.
//
// Capture: `onOutput` is called with each block the child wrote, after it has been drawn;
// `onInput` with each block sent to the child while it runs (keys, pastes, typed text, the
// emulator's own replies), after it has been written. With a pipeline both hand the bytes to it,
// holding it only weakly, except what is typed at a password prompt, which is recorded nowhere.
// Installed before the child starts, so its first output is captured too (the pipeline keeps it
// until its relay session exists).
//
// Flow control: while the pipeline holds the terminal back (the relay stores more slowly than the
// child prints), the child's output is not read; the child waits on its writes and nothing is lost.
//
// A view paints surface() (repainting on its damaged() signal) and sends what the user types
// through it inside an InputScope, so that the password check sees the terminal's mode before the
// bytes reach the child.

#include "terminal/TerminalPipeline.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class TerminalSurface;

class TerminalSession : public QObject {
    Q_OBJECT
public:
    /// Without a pipeline nothing is captured and nothing holds the terminal back.
    explicit TerminalSession(TerminalPipelinePtr pipeline, QObject *parent = nullptr);
    /// Ends the session as end() does.
    ~TerminalSession() override;

    TerminalSurface *surface() const { return m_surface; }
    const TerminalPipelinePtr &pipeline() const { return m_pipeline; }

    /// Starts the child, then the pipeline's relay session (which does nothing when it has one or
    /// is ending). False when the child could not be started; the terminal then stays empty.
    /// `environment` absent: the engine's default child environment.
    bool start(const QString &program, const QStringList &arguments,
               const std::optional<QStringList> &environment = std::nullopt,
               const QString &workingDirectory = QString());
    /// Ends the pipeline (the last upload and the relay session's close go on in the background),
    /// then terminates the child without waiting for it. Once; later calls do nothing.
    void end();

    /// Types text into the terminal as if from the keyboard.
    void typeText(const QString &text);

    /// Whether the input being handed to `onInput` goes to a password prompt: the mode noted by
    /// the innermost InputScope, or, outside one (the emulator's replies), the mode now.
    bool inputIsSecret() const;

    /// Notes the terminal's mode for the input sent while it lives. Read before the bytes are
    /// written: read afterwards, a fast program may already have switched to a password prompt
    /// after taking a line that was no secret.
    class InputScope {
    public:
        explicit InputScope(TerminalSession &session);
        ~InputScope();
        InputScope(const InputScope &) = delete;
        InputScope &operator=(const InputScope &) = delete;

    private:
        TerminalSession &m_session;
        std::optional<bool> m_outer;
    };

    std::function<void(const QByteArray &)> onOutput;
    std::function<void(const QByteArray &)> onInput;

private:
    void followHoldingBack();

    TerminalPipelinePtr m_pipeline;   // kept so the pipeline can be ended when the terminal goes
    TerminalSurface *m_surface;
    std::optional<bool> m_secretBeforeInput;
    bool m_ended = false;
};
