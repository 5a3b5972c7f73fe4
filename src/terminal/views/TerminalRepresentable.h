#pragma once

// One drawer tab's terminal: the view of a terminal session (TerminalSession) running the user's
// login shell in the project folder, captured to the tab's pipeline, the tab's command typed
// shortly after the shell starts. Taking it down ends the session: the pipeline's last upload and
// close, and the shell terminated.

#include "terminal/TerminalPipeline.h"

#include <QString>
#include <QWidget>


#include <chrono>
#include <optional>

class CapturingTerminalView;
class TerminalSession;

class TerminalRepresentable : public QWidget {
    Q_OBJECT
public:
    /// What is typed into the shell after it starts. `pressEnter` false leaves the line for the
    /// user to read and run (installers: code from the network is never run unasked).
    struct AutoRun {
        QString command;
        bool pressEnter = true;
    };

    TerminalRepresentable(TerminalPipelinePtr pipeline, std::optional<AutoRun> autoRun, QString workingDirectory,
                          bool isActive, QWidget *parent = nullptr,
                          std::chrono::milliseconds autoRunDelay = std::chrono::milliseconds(400));
    ~TerminalRepresentable() override;

    /// The selected tab's terminal takes the keyboard whenever its window is visible.
    void setActive(bool active);
    bool isActive() const { return m_isActive; }

    CapturingTerminalView *terminalView() const { return m_view; }
    TerminalSession *session() const { return m_session; }
    const TerminalPipelinePtr &pipeline() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void updateFocus();
    void typeAutoRun(const AutoRun &autoRun);

    TerminalSession *m_session;
    CapturingTerminalView *m_view;
    bool m_isActive;
};
