#pragma once

// The drawer's content: the CLAUDE and CODEX tabs of the drawer's terminals (TerminalDrawerSessions),
// a sync badge for the selected tab, what the spool's recovery could not send, a spool folder that
// cannot be used, and a close button.

#include "terminal/TerminalDrawerSessions.h"
#include "terminal/TerminalTab.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QStackedWidget;
class PlainButton;
class SyncBadge;
class TerminalRepresentable;
class TabButton;

class TerminalPanelView : public QWidget {
    Q_OBJECT
public:
    /// Shows `sessions`, which its owner keeps beyond this view.
    TerminalPanelView(TerminalDrawerSessions *sessions, std::function<void()> onClose, QWidget *parent = nullptr);
    ~TerminalPanelView() override;

    /// The tab on show; its terminal lies above the other's and takes the keyboard.
    TerminalTab selectedTab() const { return m_selectedTab; }
    void setSelectedTab(TerminalTab tab);

Q_SIGNALS:
    void selectedTabChanged();

private:
    TerminalRepresentable *terminal(TerminalTab tab) const;
    void updateBadge();

    QPointer<TerminalDrawerSessions> m_sessions;
    TerminalTab m_selectedTab = TerminalTab::claude;
    std::function<void()> m_onClose;

    TabButton *m_claudeButton = nullptr;
    TabButton *m_codexButton = nullptr;
    SyncBadge *m_badge = nullptr;
    PlainButton *m_closeButton = nullptr;
    QStackedWidget *m_terminals = nullptr;
    TerminalRepresentable *m_claudeTerminal = nullptr;
    TerminalRepresentable *m_codexTerminal = nullptr;
};
