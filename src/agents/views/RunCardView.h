#pragma once

// One run of the orchestrator's run list: status dot, agent, boundary, preset, status and a
// CANCEL button; the prompt on at most two lines; and the output, behind a disclosure that starts
// collapsed, with COPY OUTPUT.

#include "agents/AgentRun.h"
#include "ui/OutlinedBox.h"

#include <QUuid>

class ActivityIndicator;
class ClippedText;
class Disclosure;
class DotMark;
class ElidedText;
class PlainButton;
class QLabel;
class QPlainTextEdit;
class QWidget;

class RunCardView : public OutlinedBox {
    Q_OBJECT
public:
    /// The output view shows a longer line as several paragraphs of at most this many characters:
    /// laying out one long wrapped paragraph would cost far more than its length.
    static constexpr qsizetype maxShownLineLength = 2000;

    explicit RunCardView(const AgentRun &run, QWidget *parent = nullptr);

    QUuid runId() const { return m_run.id; }
    const AgentRun &run() const { return m_run; }
    /// Shows the run as it stands now.
    void setRun(const AgentRun &run);

    /// Opens or closes the output, as its disclosure does.
    void setOutputExpanded(bool expanded);

    /// Fill of the status dot: solid ink while running or completed, paper otherwise.
    static QColor statusFill(AgentRunStatus status);
    /// "OUTPUT", or "OUTPUT · EXIT n" once the run has an exit code.
    static QString outputTitle(const AgentRun &run);

Q_SIGNALS:
    void cancelRequested(const QUuid &id);

private:
    void refresh();
    void refreshOutputText();

    AgentRun m_run;
    bool m_expanded = false;
    QString m_shownOutput;   // what the output text holds, so growth is appended, not re-set

    DotMark *m_dot;
    QLabel *m_agent;
    QLabel *m_safety;
    ElidedText *m_preset;
    QLabel *m_status;
    PlainButton *m_cancel;
    ClippedText *m_prompt;
    QWidget *m_working;
    ActivityIndicator *m_workingIndicator;
    QWidget *m_outputGroup;
    Disclosure *m_toggle;
    QWidget *m_outputContent;
    QPlainTextEdit *m_outputText;
    PlainButton *m_copy;
};
