#pragma once

// The agent orchestrator sheet: on the left the composer (execution lane, agent preset, permission
// boundary, shared-context switch, task, LAUNCH AGENT, warnings and errors), on the right every
// run of this application run as a live card. A window-modal dialog, built anew at each opening;
// it deletes itself when closed. Runs outlive it: they belong to the run store.

#include "agents/AgentOrchestrator.h"

#include "ui/Sheet.h"

#include <QHash>
#include <QUuid>

#include <memory>

class AgentRunStore;
class CLIStatusStore;
class LabelText;
class QCheckBox;
class DropDown;
class ErrorCard;
class PlainButton;
class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QSplitter;
class QVBoxLayout;
class RunCardView;
class SegmentedPicker;

class OrchestratorView : public Sheet {
    Q_OBJECT
public:
    /// The sheet shows and edits `orchestrator`'s state and lists the runs of its run store. The
    /// orchestrator outlives the sheet while a launch it started is still being prepared.
    explicit OrchestratorView(std::shared_ptr<AgentOrchestrator> orchestrator, QWidget *parent = nullptr);
    ~OrchestratorView() override;

    AgentOrchestrator *orchestrator() const { return m_orchestrator.get(); }

    /// Texts shown under the pickers, by the sheet's state.
    static QString laneExplanationText(const QString &lane);
    static QString boundaryExplanationText(const QString &lane, AgentSafety safety);
    static QString presetExplanationText(const QString &selectedPreset);
    /// "@PRESET/CODE-REVIEW · V3".
    static QString presetLabel(const InferencePreset &preset);

public Q_SLOTS:
    /// The project folder changed: the list header shows it.
    void refreshWorkingDirectory();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *buildComposer();
    QWidget *buildRunList();
    void refreshLane();
    void refreshSafety();
    void refreshPresets();
    void refreshPrompt();
    void refreshPreparing();
    void refreshError();
    /// Redraws what follows the run store; bursts of output are drawn once per event-loop turn.
    void scheduleRunsRefresh();
    void refreshRuns();
    void refreshLaunchControl();

    std::shared_ptr<AgentOrchestrator> m_orchestrator;
    AgentRunStore *m_runStore;
    bool m_presetsRequested = false;
    bool m_runsRefreshScheduled = false;

    QSplitter *m_splitter = nullptr;

    SegmentedPicker *m_lanePicker = nullptr;
    QLabel *m_laneExplanation = nullptr;
    QWidget *m_presetSection = nullptr;
    DropDown *m_presetPicker = nullptr;
    QLabel *m_presetExplanation = nullptr;
    SegmentedPicker *m_safetyPicker = nullptr;
    QLabel *m_boundaryExplanation = nullptr;
    QCheckBox *m_contextSwitch = nullptr;
    QPlainTextEdit *m_taskEditor = nullptr;
    PlainButton *m_launchButton = nullptr;
    QLabel *m_capWarning = nullptr;
    ErrorCard *m_errorBox = nullptr;

    LabelText *m_runsHeader = nullptr;
    QLabel *m_folderLabel = nullptr;
    QString m_folder;
    QLabel *m_emptyText = nullptr;
    QWidget *m_emptyPane = nullptr;
    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_cardsLayout = nullptr;
    QHash<QUuid, RunCardView *> m_cards;
    QList<QUuid> m_cardOrder;
};
