#pragma once

// The model router console: a sheet with, top to bottom, the gateway activity, smart
// suggestions, the routing policy, hard spend budgets, the route preview with its decision, the
// recent gateway runs and the execution lanes, and an error card. Built anew at each opening; it
// loads when first shown and keeps nothing when it closes.

#include "routing/RouterConsoleStore.h"

#include "ui/Sheet.h"

#include <QPointer>

#include <memory>

class ActivityIndicator;
class InkButton;
class KeyedRows;
class LabelText;
class QCheckBox;
class DropDown;
class QLabel;
class QLineEdit;
class PlainButton;
class QScrollArea;
class RowList;
class QVBoxLayout;
class SegmentedPicker;

class RoutingView : public Sheet {
    Q_OBJECT
public:
    explicit RoutingView(ClientSource clientSource, QWidget *parent = nullptr);
    ~RoutingView() override;

    /// The store the sheet owns: it loads when the sheet first shows and goes with the sheet.
    RouterConsoleStore *store() const { return m_store; }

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
    QWidget *laneRow(const RouterModel &model, QWidget *parent);
    void refreshProgress();
    void refreshError();

    RouterConsoleStore *m_store;
    bool m_loadStarted = false;
    QWidget *m_tiles = nullptr;
    QWidget *m_suggestions = nullptr;
    QVBoxLayout *m_suggestionRows = nullptr;
    SegmentedPicker *m_strategy = nullptr;
    QCheckBox *m_fallbacks = nullptr;
    QLabel *m_maxFallbacks = nullptr;
    PlainButton *m_fewer = nullptr;
    PlainButton *m_more = nullptr;
    QLineEdit *m_maxCost = nullptr;
    QVBoxLayout *m_budgetRows = nullptr;
    DropDown *m_budgetPeriod = nullptr;
    QLineEdit *m_budgetLimit = nullptr;
    PlainButton *m_budgetButton = nullptr;
    DropDown *m_partition = nullptr;
    QCheckBox *m_toolCall = nullptr;
    InkButton *m_previewButton = nullptr;
    QWidget *m_decision = nullptr;
    QVBoxLayout *m_decisionRows = nullptr;
    QVBoxLayout *m_generationRows = nullptr;
    LabelText *m_lanesTitle = nullptr;
    RowList *m_laneRows = nullptr;
    QPointer<QWidget> m_errorNear;
    // The short lists, patched by row.
    std::unique_ptr<KeyedRows> m_tileRows;
    std::unique_ptr<KeyedRows> m_suggestionList;
    std::unique_ptr<KeyedRows> m_budgetList;
    std::unique_ptr<KeyedRows> m_decisionList;
    std::unique_ptr<KeyedRows> m_generationList;
};
