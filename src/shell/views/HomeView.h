#pragma once

// The home screen: the queue's running and done counts, whether anything waits and of which
// kinds, open Improve suggestions, and how much Claude Code and Codex have been used. It keeps no
// state: every redraw reads AppState and CLIStatusStore.

#include "relay/TerminalRecords.h"
#include "agents/UsageProbe.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class AlertBoxView;
class AppState;
class CLIStatusStore;
class QLabel;
class QAbstractButton;
class QVBoxLayout;
class UsageRow;

class HomeView : public QWidget {
    Q_OBJECT
public:
    /// Reads the queue from `app` and the agents' status from `cli`; `showOnboarding` and
    /// `showImprove` raise the root view's two sheets.
    HomeView(AppState *app, CLIStatusStore *cli, std::function<void()> showOnboarding,
             std::function<void()> showImprove, QWidget *parent = nullptr);

    /// "2 questions", "1 approval", "3 choices": questions first, zero counts left out.
    static QStringList rows(qint64 approvals, qint64 questions, qint64 choices);
    /// "1 thing worth writing down", "n things worth writing down".
    static QString suggestionLine(qint64 count);
    /// Installed and signed in, as the relay reports it.
    static bool isConnected(const std::optional<CLIInfo> &info);
    /// The Claude row's status: the usage screen's totals, else the relay's counts, else
    /// "NOT CONNECTED".
    static QString claudeStatusText(const std::optional<CLIStatusResponse> &status,
                                    const std::optional<UsageProbe::ClaudeUsage> &usage);
    /// Another agent's row status: the relay's counts, or "NOT CONNECTED".
    static QString usageStatusText(const std::optional<CLIInfo> &info);

private:
    void redraw();

    QPointer<AppState> m_app;
    QPointer<CLIStatusStore> m_cli;
    std::function<void()> m_showOnboarding;
    std::function<void()> m_showImprove;

    QLabel *m_running = nullptr;
    QLabel *m_done = nullptr;
    AlertBoxView *m_needInput = nullptr;
    QWidget *m_kindBox = nullptr;
    QVBoxLayout *m_kindLayout = nullptr;
    QList<QLabel *> m_kindLabels;
    QLabel *m_nothingWaiting = nullptr;
    QAbstractButton *m_suggestions = nullptr;
    QLabel *m_suggestionsText = nullptr;
    AlertBoxView *m_connectPrompt = nullptr;
    UsageRow *m_claudeRow = nullptr;
    UsageRow *m_codexRow = nullptr;
};
