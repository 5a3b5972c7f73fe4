#pragma once

// One drawer tab's terminal: the user's login shell in the project folder, every byte in either
// direction captured to the tab's pipeline, the tab's command typed shortly after the shell starts.
// The shell's output is read only while the pipeline does not hold the terminal back.
// Taking it down ends the pipeline (last upload, session closed) and terminates the shell.

#include "terminal/TerminalPipeline.h"

#include <QPointer>
#include <QString>
#include <QWidget>


#include <chrono>
#include <optional>

class CapturingTerminalView;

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
    const TerminalPipelinePtr &pipeline() const { return m_pipeline; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void updateFocus();
    void typeAutoRun(const AutoRun &autoRun);

    TerminalPipelinePtr m_pipeline;   // kept so the pipeline can be ended when this goes
    CapturingTerminalView *m_view;
    bool m_isActive;
};
