#pragma once

// The drawer's content: CLAUDE and CODEX tabs, each an interactive login shell in the project folder
// that types its tab's command shortly after it starts, each captured to its own relay session; a
// sync badge for the selected tab and a close button.

#include "relay/RelayClientFwd.h"
#include "relay/TerminalRecords.h"
#include "terminal/TerminalPipeline.h"
#include "terminal/TerminalTab.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QStackedWidget;
class PlainButton;
class SyncBadge;
class TerminalRepresentable;
class TabButton;

class TerminalPanelView : public QWidget {
    Q_OBJECT
public:
    /// The auto-run texts for a status: the agent itself when it is reported installed, else its
    /// installer (an absent status counts as not installed).
    struct AutoRunCommands {
        QString claude;
        QString codex;
    };
    static AutoRunCommands autoRunCommands(const std::optional<CLIStatusResponse> &status);
    static QString claudeInstallCommand();
    static QString codexInstallCommand();
    /// Installers are typed for the user to read and run, never run by themselves.
    static bool isInstallCommand(const QString &command);

    TerminalPanelView(RelayClientPtr client, QString claudeAutoRun, QString codexAutoRun, QString workingDirectory,
                      std::function<void()> onClose, QWidget *parent = nullptr);
    ~TerminalPanelView() override;

    /// The tab on show; its terminal lies above the other's and takes the keyboard.
    TerminalTab selectedTab() const { return m_selectedTab; }
    void setSelectedTab(TerminalTab tab);

Q_SIGNALS:
    void selectedTabChanged();

private:
    const TerminalPipelinePtr &pipeline(TerminalTab tab) const;
    TerminalRepresentable *terminal(TerminalTab tab) const;
    void updateBadge();

    TerminalPipelinePtr m_claudePipeline;
    TerminalPipelinePtr m_codexPipeline;
    TerminalTab m_selectedTab = TerminalTab::claude;
    QString m_claudeAutoRun;
    QString m_codexAutoRun;
    std::function<void()> m_onClose;

    TabButton *m_claudeButton = nullptr;
    TabButton *m_codexButton = nullptr;
    SyncBadge *m_badge = nullptr;
    PlainButton *m_closeButton = nullptr;
    QStackedWidget *m_terminals = nullptr;
    TerminalRepresentable *m_claudeTerminal = nullptr;
    TerminalRepresentable *m_codexTerminal = nullptr;
};
