#pragma once

// The model router console: a sheet with, top to bottom, the gateway activity, smart
// suggestions, the routing policy, hard spend budgets, the route preview with its decision, the
// recent gateway runs and the execution lanes, and an error card. Built anew at each opening; it
// loads when first shown and keeps nothing when it closes.

#include "routing/RouterConsoleStore.h"

#include <QDialog>

class ActivityIndicator;
class InkButton;
class LabelText;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class SegmentedPicker;

class RoutingView : public QDialog {
    Q_OBJECT
public:
    explicit RoutingView(RouterConsoleStore::ClientSource clientSource, QWidget *parent = nullptr);
    ~RoutingView() override;

    RouterConsoleStore *store() const { return m_store; }

    // For tests and screenshots.
    QScrollArea *scrollArea() const { return m_scroll; }
    InkButton *previewButton() const { return m_previewButton; }
    QPushButton *budgetButton() const { return m_budgetButton; }
    ActivityIndicator *progress() const { return m_progress; }
    /// The error card's text as shown; empty while no card shows.
    QString errorCardText() const;
    /// Every text the sheet shows now, in order, for checks in tests.
    QStringList shownTexts() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildOverview(QVBoxLayout *column);
    void buildPolicy(QVBoxLayout *column);
    void buildBudgets(QVBoxLayout *column);
    void buildRequest(QVBoxLayout *column);
    void refreshOverview();
    void refreshSuggestions();
    void refreshPolicy();
    void refreshBudgets();
    void refreshDecision();
    void refreshGenerations();
    void refreshLanes();
    void refreshProgress();
    void refreshError();

    RouterConsoleStore *m_store;
    bool m_loadStarted = false;
    QScrollArea *m_scroll = nullptr;
    ActivityIndicator *m_progress = nullptr;
    QWidget *m_tiles = nullptr;
    QWidget *m_suggestions = nullptr;
    QVBoxLayout *m_suggestionRows = nullptr;
    SegmentedPicker *m_strategy = nullptr;
    QCheckBox *m_fallbacks = nullptr;
    QLabel *m_maxFallbacks = nullptr;
    QPushButton *m_fewer = nullptr;
    QPushButton *m_more = nullptr;
    QLineEdit *m_maxCost = nullptr;
    QVBoxLayout *m_budgetRows = nullptr;
    QComboBox *m_budgetPeriod = nullptr;
    QLineEdit *m_budgetLimit = nullptr;
    QPushButton *m_budgetButton = nullptr;
    QComboBox *m_partition = nullptr;
    QCheckBox *m_toolCall = nullptr;
    InkButton *m_previewButton = nullptr;
    QWidget *m_decision = nullptr;
    QVBoxLayout *m_decisionRows = nullptr;
    QVBoxLayout *m_generationRows = nullptr;
    LabelText *m_lanesTitle = nullptr;
    QVBoxLayout *m_laneRows = nullptr;
    QLabel *m_errorCard = nullptr;
};
