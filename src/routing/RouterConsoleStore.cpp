/*
 * Holds the router console's state and the relay calls behind it. load starts four requests at
 * once, for the catalog, usage, budgets and generations, and applies them together only when all
 * succeed and no newer load has started; the catalog's policy also resets the policy editor.
 * preview validates the request and policy fields, then saves the policy, previews a route and
 * re-reads the catalog, in that order. saveBudget saves one period's limit and re-reads the
 * budgets. Each coroutine checks a QPointer to the store after every await, and three flags feed
 * progressChanged.
 */
#include "routing/RouterConsoleStore.h"

#include "relay/OffThreadDecode.h"

#include <QPointer>

const QStringList RouterConsoleStore::tasks = {
    QStringLiteral("chat"),    QStringLiteral("summarise"), QStringLiteral("classify"), QStringLiteral("extract"),
    QStringLiteral("code"),    QStringLiteral("reason"),    QStringLiteral("vision"),   QStringLiteral("transcribe")};
const QStringList RouterConsoleStore::strategies = {QStringLiteral("balanced"), QStringLiteral("quality"),
                                                    QStringLiteral("cost"), QStringLiteral("latency")};
const QStringList RouterConsoleStore::providerSorts = {QStringLiteral("router"), QStringLiteral("price"),
                                                       QStringLiteral("latency"), QStringLiteral("throughput")};
const QStringList RouterConsoleStore::channels = {QStringLiteral("any"), QStringLiteral("api"), QStringLiteral("cli")};
const QStringList RouterConsoleStore::partitions = {QStringLiteral("model"), QStringLiteral("none")};
const QStringList RouterConsoleStore::budgetPeriods = {QStringLiteral("daily"), QStringLiteral("weekly"),
                                                       QStringLiteral("monthly"), QStringLiteral("lifetime")};

RouterConsoleStore::RouterConsoleStore(ClientSource clientSource, QObject *parent)
    : RelayListModel(parent)
    , m_clientSource(std::move(clientSource))
{}

RouterConsoleStore::~RouterConsoleStore()
{
    // Requests of a load still running are asked to stop.
    for (std::stop_source &stop : m_loadStops)
        stop.request_stop();
}

routing::RouterFigures RouterConsoleStore::figures() const
{
    return {m_models, m_usage, m_providerHealth, m_budgets, m_modelPerformance, m_toolCallQuality};
}

void RouterConsoleStore::apply(const RouterPolicy &policy)
{
    // The editor's fields take the relay's policy, with the cost cap turned to text by capText,
    // and one signal announces them all.
    m_policy.strategy = policy.strategy;
    m_policy.maxCost = routing::capText(policy);
    m_policy.fallbackEnabled = policy.fallback_enabled;
    m_policy.maxFallbacks = policy.max_fallbacks;
    m_policy.allowedProviders = policy.allowed_providers;
    Q_EMIT policyFieldsChanged();
}

void RouterConsoleStore::setCatalog(const RouterCatalog &catalog)
{
    m_providerHealth = catalog.provider_health;
    m_modelPerformance = catalog.model_performance;
    m_toolCallQuality = catalog.tool_call_quality;
    // One adapter per lane; when the relay repeats a lane the first one it listed stays.
    const QMap<QString, RouterAdapter> adapters = m_adapters;
    m_adapters.clear();
    for (const RouterAdapter &adapter : catalog.adapters) {
        if (!m_adapters.contains(adapter.model_id))
            m_adapters.insert(adapter.model_id, adapter);
    }
    // This call is qualified because the class's own apply(const RouterPolicy &) hides the base
    // overloads.
    RelayListModel::apply(m_models, catalog.models, [](const RouterModel &model) { return model.id; });
    // A lane's row shows its adapter: new adapters are every row's change.
    if (!(adapters == m_adapters) && !m_models.isEmpty())
        Q_EMIT rowsChanged(0, int(m_models.size()));
    Q_EMIT catalogChanged();
}

void RouterConsoleStore::setErrorMessage(std::optional<QString> message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = std::move(message);
    Q_EMIT errorMessageChanged();
}

void RouterConsoleStore::setProgress(bool *flag, bool value)
{
    // One setter serves m_isLoading, m_isPreviewing and m_isSavingBudget; an unchanged flag emits
    // nothing.
    if (*flag == value)
        return;
    *flag = value;
    Q_EMIT progressChanged();
}

QCoro::Task<void> RouterConsoleStore::load()
{
    QPointer<RouterConsoleStore> self(this);
    // A new load stops the previous load's requests before replacing their stop sources. The
    // previous coroutine then finds it is no longer the newest and leaves the state untouched.
    const quint64 serial = startLoad();
    for (std::stop_source &stop : m_loadStops)
        stop.request_stop();
    m_loadStops.assign(4, std::stop_source());
    // The local copy keeps this load's four sources even after a later load reassigns m_loadStops.
    const std::vector<std::stop_source> stops = m_loadStops;
    setProgress(&m_isLoading, true);
    setErrorMessage(std::nullopt);

    const ClientSource source = m_clientSource;
    QCoro::Task<RouterCatalog> catalogTask =
        getOffThread<RouterCatalog>(source, QStringLiteral("v1/router/catalog"), stops[0].get_token());
    QCoro::Task<RouterUsage> usageTask = callWithClient<RouterUsage>(
        source, [stop = stops[1].get_token()](const RelayClientPtr &client) { return client->routerUsage(stop); });
    QCoro::Task<QList<RouterBudget>> budgetsTask =
        getOffThread<QList<RouterBudget>>(source, QStringLiteral("v1/router/budgets"), stops[2].get_token());
    QCoro::Task<QList<RouterGeneration>> generationsTask = callWithClient<QList<RouterGeneration>>(
        source, [stop = stops[3].get_token()](const RelayClientPtr &client) { return client->routerGenerations(stop); });

    // The four tasks run together but are awaited in order. awaited counts those that returned, so
    // after a throw it equals the index of the task that failed.
    std::optional<QString> failure;
    std::optional<RouterCatalog> catalog;
    std::optional<RouterUsage> usage;
    std::optional<QList<RouterBudget>> budgets;
    std::optional<QList<RouterGeneration>> generations;
    int awaited = 0;
    try {
        RouterCatalog value = co_await catalogTask;
        catalog = std::move(value);
        ++awaited;
        RouterUsage usageValue = co_await usageTask;
        usage = std::move(usageValue);
        ++awaited;
        QList<RouterBudget> budgetsValue = co_await budgetsTask;
        budgets = std::move(budgetsValue);
        ++awaited;
        QList<RouterGeneration> generationsValue = co_await generationsTask;
        generations = std::move(generationsValue);
        ++awaited;
    } catch (const std::exception &error) {
        failure = errorDescription(error);
    }
    if (failure) {
        // The requests not yet awaited are abandoned, and waited for, their results dropped.
        for (int i = awaited + 1; i < 4; ++i)
            stops[i].request_stop();
        // Each leftover wait is wrapped on its own, so one abandoned request's error cannot skip
        // the others.
        try {
            if (awaited < 1)
                co_await usageTask;
        } catch (...) {
        }
        try {
            if (awaited < 2)
                co_await budgetsTask;
        } catch (...) {
        }
        try {
            if (awaited < 3)
                co_await generationsTask;
        } catch (...) {
        }
    }
    // Closed meanwhile, or replaced by a newer load: nothing of this one applies.
    if (!self || !isNewest(serial))
        co_return;
    m_loadStops.clear();
    if (failure) {
        setErrorMessage(failure);
        setProgress(&m_isLoading, false);
        co_return;
    }
    // The catalog is applied first. Its policy is written into the editor last, replacing what the
    // fields held.
    setCatalog(*catalog);
    m_usage = std::move(usage);
    Q_EMIT usageChanged();
    m_budgets = std::move(*budgets);
    Q_EMIT budgetsChanged();
    m_generations = std::move(*generations);
    Q_EMIT generationsChanged();
    apply(catalog->policy);
    // m_hasLoaded is set only after a load in which all four requests succeeded.
    m_hasLoaded = true;
    setProgress(&m_isLoading, false);
}

void RouterConsoleStore::preview()
{
    // Before a load has succeeded the policy on screen is not the relay's: saving it would
    // overwrite the stored one with defaults.
    if (!canPreview())
        return;
    // Both the request fields and the policy fields are checked before any request, and the first
    // message found is shown.
    const auto checked = routing::checkPreview(m_request);
    if (const QString *message = std::get_if<QString>(&checked)) {
        setErrorMessage(*message);
        return;
    }
    const auto policy = routing::policyFromFields(m_policy);
    if (const QString *message = std::get_if<QString>(&policy)) {
        setErrorMessage(*message);
        return;
    }
    setProgress(&m_isPreviewing, true);
    setErrorMessage(std::nullopt);
    // The task is not awaited; isPreviewing stays true until runPreview clears it.
    runPreview(std::get<RouterPolicy>(policy), std::get<routing::PreviewNumbers>(checked));
}

QCoro::Task<void> RouterConsoleStore::runPreview(RouterPolicy policy, routing::PreviewNumbers numbers)
{
    QPointer<RouterConsoleStore> self(this);
    const ClientSource source = m_clientSource;
    // Any throw in the chain, from a missing client or a failed request, stops the later steps and
    // becomes the error message.
    try {
        RelayClientPtr client = source.required();
        QCoro::Task<RouterPolicy> saving = client->saveRouterPolicy(policy);
        RouterPolicy saved = co_await saving;
        (void)saved;   // the editor keeps what the user left
        if (!self)
            co_return;   // closed: the policy is saved, and nothing is left to show the rest
        // The other request fields are read now, after the save.
        RoutePreviewInput input = routing::previewInput(m_request, numbers);
        // A client is fetched before each step, so each request uses the one current when it
        // starts.
        client = source.required();
        QCoro::Task<RouteDecision> previewing = client->previewRoute(input);
        RouteDecision decision = co_await previewing;
        if (!self)
            co_return;
        m_decision = std::move(decision);
        Q_EMIT decisionChanged();
        client = source.required();
        // Only the catalog is reloaded, and setCatalog leaves the policy fields untouched, unlike
        // load.
        QCoro::Task<RouterCatalog> reloading = getOffThread<RouterCatalog>(client, QStringLiteral("v1/router/catalog"));
        RouterCatalog catalog = co_await reloading;
        if (!self)
            co_return;
        setCatalog(catalog);   // the editor keeps its policy
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        setErrorMessage(errorDescription(error));
    }
    // This line is reached after success, or after a caught error, while the store still exists; a
    // closed store is left as it was.
    setProgress(&m_isPreviewing, false);
}

void RouterConsoleStore::saveBudget()
{
    if (!canSaveBudget())
        return;
    const auto limit = routing::checkBudgetLimit(m_budgetLimit);
    if (const QString *message = std::get_if<QString>(&limit)) {
        setErrorMessage(*message);
        return;
    }
    setProgress(&m_isSavingBudget, true);
    setErrorMessage(std::nullopt);
    // The period is passed by value, so a change of period during the save does not alter the
    // request.
    runBudgetSave(m_budgetPeriod, std::get<double>(limit));
}

QCoro::Task<void> RouterConsoleStore::runBudgetSave(QString period, double limit)
{
    QPointer<RouterConsoleStore> self(this);
    const ClientSource source = m_clientSource;
    try {
        RelayClientPtr client = source.required();
        QCoro::Task<RouterBudget> saving = client->saveRouterBudget(period, limit);
        RouterBudget saved = co_await saving;
        (void)saved;
        if (!self)
            co_return;   // closed: the limit is saved; the list is no longer shown
        client = source.required();
        // The whole budget list is read back rather than merging in the saved entry.
        QCoro::Task<QList<RouterBudget>> reloading = client->routerBudgets();
        QList<RouterBudget> budgets = co_await reloading;
        if (!self)
            co_return;
        m_budgets = std::move(budgets);
        Q_EMIT budgetsChanged();
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        setErrorMessage(errorDescription(error));
    }
    setProgress(&m_isSavingBudget, false);
}
