#pragma once

// The orchestrator sheet's state and what happens between a press of LAUNCH AGENT and the
// hand-over to the run store: the lane check (a route preview for automatic routing), the shared
// project context put in front of the task, the boundary and preset for the run.
//
// The sheet owns one of these through a shared pointer; a launch being prepared holds another, so
// it runs to its end (and hands its run over) even when the sheet closes meanwhile.

#include "agents/AgentRunStore.h"
#include "agents/AgentSafety.h"
#include "agents/LocalAgent.h"
#include "relay/ClientSource.h"
#include "relay/PresetRecords.h"
#include "relay/RelayClientFwd.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class CLIStatusStore;

class AgentOrchestrator : public QObject, public std::enable_shared_from_this<AgentOrchestrator> {
    Q_OBJECT
public:
    /// The shared relay client as it is now (read anew at every relay call and at the hand-over).
    /// The current project folder as it is now.
    using FolderProvider = std::function<QString()>;

    /// Lane values; "auto" lets the relay's router choose between the two command-line agents.
    static inline const QString autoLane = QStringLiteral("auto");
    static inline const QString claudeLane = QStringLiteral("claude");
    static inline const QString codexLane = QStringLiteral("codex");
    static inline const QString apiLane = QStringLiteral("api");

    /// Size of the shared-context pack asked for, in characters.
    static constexpr qint64 contextCharacterBudget = 24000;
    static inline const QString capReachedMessage =
        QStringLiteral("Four runs are already active. Finish or cancel one before launching another.");

    static std::shared_ptr<AgentOrchestrator> create(AgentRunStore *runStore, CLIStatusStore *cli,
                                                     ClientSource client, FolderProvider folder);

    // The sheet's state, fresh for each presentation.
    QString selectedLane() const { return m_selectedLane; }
    /// A change to the API lane also sets the boundary to plan only.
    void setSelectedLane(const QString &lane);
    AgentSafety safety() const { return m_safety; }
    void setSafety(AgentSafety safety);
    bool includeContext() const { return m_includeContext; }
    void setIncludeContext(bool include);
    QString prompt() const { return m_prompt; }
    void setPrompt(const QString &prompt);
    const QList<InferencePreset> &presets() const { return m_presets; }
    void setPresets(QList<InferencePreset> presets);
    /// Slug of the chosen preset; empty means the router's defaults.
    QString selectedPreset() const { return m_selectedPreset; }
    void setSelectedPreset(const QString &slug);
    bool isPreparing() const { return m_isPreparing; }
    void setPreparing(bool preparing);
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    void setErrorMessage(std::optional<QString> message);

    AgentRunStore *runStore() const { return m_runStore; }
    QString workingDirectory() const { return m_folder ? m_folder() : QString(); }

    /// The launch control's rule: a task that is not blank, no launch being prepared, and room
    /// under the cap of four active runs.
    bool canLaunch() const;

    /// Starts preparing a launch of the typed task and returns at once.
    void launch();

    /// The agent for the task on the lane chosen now; throws OrchestratorError or the relay's error.
    QCoro::Task<LocalAgent> resolveAgent(QString taskText);
    /// The task with the project's shared context in front of it when that is switched on.
    QCoro::Task<QString> promptWithContext(QString taskText);
    /// Loads the relay's presets; on any failure the list is empty.
    QCoro::Task<void> loadPresets();

    /// Trims white space and line breaks at both ends.
    static QString trimmedTask(const QString &text);
    /// Input tokens the route preview is told: a quarter of the task's characters, at least 1.
    static qint64 estimatedInputTokens(const QString &taskText);

Q_SIGNALS:
    void selectedLaneChanged();
    void safetyChanged();
    void includeContextChanged();
    void promptChanged();
    void presetsChanged();
    void selectedPresetChanged();
    void isPreparingChanged();
    void errorMessageChanged();

private:
    AgentOrchestrator(AgentRunStore *runStore, CLIStatusStore *cli, ClientSource client, FolderProvider folder);

    static QCoro::Task<void> prepareLaunch(std::shared_ptr<AgentOrchestrator> self, QString taskText);
    RelayClientPtr client() const;

    QPointer<AgentRunStore> m_runStore;
    QPointer<CLIStatusStore> m_cli;
    ClientSource m_client;
    FolderProvider m_folder;

    QString m_selectedLane = autoLane;
    AgentSafety m_safety = AgentSafety::plan;
    bool m_includeContext = true;
    QString m_prompt;
    QList<InferencePreset> m_presets;
    QString m_selectedPreset;
    bool m_isPreparing = false;
    std::optional<QString> m_errorMessage;
};
