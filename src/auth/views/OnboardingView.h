#pragma once

// The "connect your clis" sheet: says that Claude Code and Codex run and sign in in the terminal
// drawer, shows whether each is installed and signed in, opens the drawer and reads the status
// again. A kit sheet, made anew for each showing.

#include "relay/TerminalRecords.h"
#include "ui/Sheet.h"

#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AuthStore;
class CLIStatusStore;
class DotMark;
class PlainButton;
class QLabel;
class ActivityIndicator;

class OnboardingView : public Sheet {
    Q_OBJECT
public:
    /// Reads the agents' status from `cli` and the relay client from `auth`; `onOpenTerminal` is
    /// the presenter's way of opening the terminal drawer.
    OnboardingView(CLIStatusStore *cli, AuthStore *auth, std::function<void()> onOpenTerminal,
                   QWidget *parent = nullptr);

    bool isRefreshing() const { return m_isRefreshing; }

    /// One agent's status line: "…" before any answer, then CONNECTED, NOT CONNECTED or
    /// NOT INSTALLED; only CONNECTED has a filled dot.
    static QString statusText(const std::optional<CLIInfo> &info);
    static bool isConnected(const std::optional<CLIInfo> &info);
    /// What the row says under its status: the agent's own reason for not being signed in, when
    /// the relay gives one and the agent is installed; else nothing.
    static QString reasonText(const std::optional<CLIInfo> &info);

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct AgentRow {
        DotMark *dot = nullptr;
        QLabel *status = nullptr;
        QLabel *reason = nullptr;
    };

    QWidget *agentRow(const QString &name, const QString &objectName, AgentRow &row);
    void showStatus();
    void refresh();
    void setRefreshing(bool refreshing);
    QCoro::Task<void> runRefresh(bool drivesButton);

    QPointer<CLIStatusStore> m_cli;
    QPointer<AuthStore> m_auth;
    std::function<void()> m_onOpenTerminal;
    bool m_isRefreshing = false;
    bool m_appeared = false;

    AgentRow m_claude;
    AgentRow m_codex;
    PlainButton *m_refreshButton = nullptr;
    ActivityIndicator *m_refreshSpinner = nullptr;
    QLabel *m_refreshText = nullptr;
};
