#pragma once

// The router console's state and its relay work: the load of catalog, usage, budgets and
// generations (applied all at once, only by the newest load), the route preview with its policy
// save, and the budget save. One store per opening of the console; nothing outlives it.

#include "relay/RelayListModel.h"
#include "relay/ClientSource.h"
#include "relay/RelayClient.h"
#include "routing/RouterForms.h"
#include "routing/RouterTexts.h"

#include <QObject>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

/// The catalog's lanes are a relay list: a load that is not the newest applies nothing, and the
/// lanes that changed are announced row by row.
class RouterConsoleStore : public RelayListModel {
    Q_OBJECT
public:
    /// Gives the client current at the moment a request starts.

    static const QStringList tasks;           // chat, summarise, classify, extract, code, reason, vision, transcribe
    static const QStringList strategies;      // balanced, quality, cost, latency
    static const QStringList providerSorts;   // router, price, latency, throughput
    static const QStringList channels;        // any, api, cli
    static const QStringList partitions;      // model, none
    static const QStringList budgetPeriods;   // daily, weekly, monthly, lifetime

    explicit RouterConsoleStore(ClientSource clientSource, QObject *parent = nullptr);
    /// Abandons the requests of a load still under way.
    ~RouterConsoleStore() override;

    // What the relay said (fields of the catalog, usage, budgets, generations).
    const QList<RouterModel> &models() const { return m_models; }
    const QMap<QString, double> &providerHealth() const { return m_providerHealth; }
    const QMap<QString, ModelPerformance> &modelPerformance() const { return m_modelPerformance; }
    const QMap<QString, ToolCallQuality> &toolCallQuality() const { return m_toolCallQuality; }
    const QMap<QString, RouterAdapter> &adapters() const { return m_adapters; }
    const std::optional<RouterUsage> &usage() const { return m_usage; }
    const QList<RouterBudget> &budgets() const { return m_budgets; }
    const QList<RouterGeneration> &generations() const { return m_generations; }
    const std::optional<RouteDecision> &decision() const { return m_decision; }

    routing::RouterFigures figures() const;
    /// Evaluated afresh on every call.
    QStringList suggestions() const { return routing::routerSuggestions(figures()); }

    // The forms.
    const routing::PolicyFields &policyFields() const { return m_policy; }
    void setStrategy(const QString &strategy) { m_policy.strategy = strategy; }
    void setMaxCost(const QString &text) { m_policy.maxCost = text; }
    void setFallbackEnabled(bool enabled) { m_policy.fallbackEnabled = enabled; }
    void setMaxFallbacks(qint64 count) { m_policy.maxFallbacks = count; }
    /// Copies a policy received from the relay into the editor (its allowlist is kept to be sent back).
    void apply(const RouterPolicy &policy);

    routing::PreviewFields &previewFields() { return m_request; }
    const routing::PreviewFields &previewFields() const { return m_request; }

    QString budgetPeriod() const { return m_budgetPeriod; }
    void setBudgetPeriod(const QString &period) { m_budgetPeriod = period; }
    QString budgetLimit() const { return m_budgetLimit; }
    void setBudgetLimit(const QString &text) { m_budgetLimit = text; }

    // Progress and errors.
    bool isLoading() const { return m_isLoading; }
    bool isPreviewing() const { return m_isPreviewing; }
    bool isSavingBudget() const { return m_isSavingBudget; }
    /// A load has succeeded: only then is the relay's policy known, so only then can the console
    /// save it. A budget limit stands alone and can be set at any time, during or after a load
    /// that failed included.
    bool hasLoaded() const { return m_hasLoaded; }
    bool canPreview() const { return m_hasLoaded && !m_isLoading && !m_isPreviewing; }
    bool canSaveBudget() const { return !m_isSavingBudget; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }

    /// Fetches the four at once and applies them together, or sets the error of the first that
    /// failed (in the order catalog, usage, budgets, generations) and changes nothing else. A load
    /// started while another runs replaces it: the older one's requests are abandoned and its
    /// result is dropped.
    QCoro::Task<void> load() override;
    /// Checks the form; when it passes, saves the policy, previews, then reloads the catalog.
    void preview();
    /// Checks the limit; when it passes, saves the budget, then reloads the budgets.
    void saveBudget();

Q_SIGNALS:
    void catalogChanged();       // models, health, performance, tool-call quality, adapters
    void usageChanged();
    void budgetsChanged();
    void generationsChanged();
    void policyFieldsChanged();  // apply() wrote the editor
    void decisionChanged();
    void progressChanged();      // isLoading, isPreviewing, isSavingBudget, hasLoaded
    void errorMessageChanged();

private:
    QCoro::Task<void> runPreview(RouterPolicy policy, routing::PreviewNumbers numbers);
    QCoro::Task<void> runBudgetSave(QString period, double limit);
    void setCatalog(const RouterCatalog &catalog);
    void setErrorMessage(std::optional<QString> message);
    void setProgress(bool *flag, bool value);

    ClientSource m_clientSource;
    QList<RouterModel> m_models;
    QMap<QString, double> m_providerHealth;
    QMap<QString, ModelPerformance> m_modelPerformance;
    QMap<QString, ToolCallQuality> m_toolCallQuality;
    QMap<QString, RouterAdapter> m_adapters;
    std::optional<RouterUsage> m_usage;
    QList<RouterBudget> m_budgets;
    QList<RouterGeneration> m_generations;
    routing::PolicyFields m_policy;
    routing::PreviewFields m_request;
    std::optional<RouteDecision> m_decision;
    bool m_isLoading = true;
    bool m_isPreviewing = false;
    bool m_isSavingBudget = false;
    bool m_hasLoaded = false;
    std::optional<QString> m_errorMessage;
    QString m_budgetPeriod = QStringLiteral("monthly");
    QString m_budgetLimit = QStringLiteral("25");
    std::vector<std::stop_source> m_loadStops;
};
