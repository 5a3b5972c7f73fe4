#pragma once

// One drawer tab's terminal on screen: the view of the tab's shell (TerminalShell), which takes the
// keyboard while it is the selected tab's. The shell's owner takes it down; this only shows it.

#include "terminal/TerminalShell.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class CapturingTerminalView;

class TerminalRepresentable : public QWidget {
    Q_OBJECT
public:
    TerminalRepresentable(TerminalShell *shell, bool isActive, QWidget *parent = nullptr);
    ~TerminalRepresentable() override;

    /// The selected tab's terminal takes the keyboard whenever its window is visible.
    void setActive(bool active);
    bool isActive() const { return m_isActive; }

    CapturingTerminalView *terminalView() const { return m_view; }
    TerminalShell *shell() const { return m_shell; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void updateFocus();

    QPointer<TerminalShell> m_shell;
    std::weak_ptr<TerminalPipeline> m_pipeline;   // may outlive the shell while it ends
    CapturingTerminalView *m_view;
    bool m_isActive;
};
