/*
 * Keeps the gateway key sheet's lists and form, and runs its relay calls as coroutines. load
 * fetches the key list and the router catalog together, and a confirmed revocation or a successful
 * creation each end in a fresh load. Each coroutine holds a QPointer to the store and touches no
 * member once it reads null after an await. Load generations from the base model let only the
 * newest load write the lists, and m_loadStops lets the destructor stop requests still in flight.
 */
#include "routing/GatewayKeysStore.h"

#include "relay/Attempt.h"
#include "relay/OffThreadDecode.h"

#include <QPointer>

namespace {

/// A key whose secret nobody will see is of no use to anyone: it is revoked, best effort.
QCoro::Task<void> revokeUnseen(RelayClientPtr client, QString id)
{
    // The outcome is wrapped by attempt and then ignored, so a failed revocation ends quietly.
    QCoro::Task<void> revoking = client->revokeGatewayAPIKey(id);
    const Attempt<void> revoked = co_await attempt(std::move(revoking));
    (void)revoked;
}

} // namespace

GatewayKeysStore::GatewayKeysStore(ClientSource clientSource, QObject *parent)
    : RelayListModel(parent)
    , m_clientSource(std::move(clientSource))
{
    // isLoading depends on working(), which the base model's changed signal follows, so each such
    // change is also announced as progress.
    connect(this, &RelayListModel::changed, this, &GatewayKeysStore::progressChanged);
}

GatewayKeysStore::~GatewayKeysStore()
{
    for (std::stop_source &stop : m_loadStops)
        stop.request_stop();
    // Thousands of keys are freed on a pool thread, not in the window's time.
    wire::releaseOffThread(std::move(m_keys));
}

bool GatewayKeysStore::isSelected(QSet<QString> routing::GuardrailSelection::*set, const QString &value) const
{
    return (m_selection.*set).contains(value);
}

void GatewayKeysStore::setSelected(QSet<QString> routing::GuardrailSelection::*set, const QString &value, bool selected)
{
    if (selected)
        (m_selection.*set).insert(value);
    else
        (m_selection.*set).remove(value);
    Q_EMIT selectionChanged();
}

void GatewayKeysStore::addFilter()
{
    // Rows stop at routing::gateway::maxContentFilters; a call past the cap does nothing and emits
    // nothing.
    if (!canAddFilter())
        return;
    m_selection.contentFilters.append(routing::ContentFilterDraft{});
    Q_EMIT filtersChanged();
    Q_EMIT selectionChanged();
}

void GatewayKeysStore::removeFilter(const QUuid &id)
{
    // Every row with that id is removed; an id that matches no row still emits both signals.
    m_selection.contentFilters.removeIf([&id](const routing::ContentFilterDraft &row) { return row.id == id; });
    Q_EMIT filtersChanged();
    Q_EMIT selectionChanged();
}

void GatewayKeysStore::updateFilter(const routing::ContentFilterDraft &row)
{
    for (routing::ContentFilterDraft &existing : m_selection.contentFilters) {
        if (existing.id == row.id)
            existing = row;
    }
}

QList<RouterModel> GatewayKeysStore::eligibleModels() const
{
    return routing::eligibleModels(m_availableModels, m_adapters, m_selection);
}

QString GatewayKeysStore::guardrailSelectionSummary() const
{
    return routing::guardrailSelectionSummary(m_availableModels, m_adapters, m_selection);
}

QString GatewayKeysStore::eligibilityText() const
{
    return routing::eligibilityText(m_availableModels, m_adapters, m_selection);
}

bool GatewayKeysStore::canCreate() const
{
    if (m_isCreating || routing::trimmedText(m_fields.name).isEmpty())
        return false;
    // Example: a name is given and guardrails are chosen, with two API models of which none is
    // eligible, so the result is false. With no API models at all, the guardrails cannot block
    // creation.
    return !(routing::hasGuardrails(m_selection) && !apiModels().isEmpty() && eligibleModels().isEmpty());
}

QString GatewayKeysStore::gatewayBaseURL() const
{
    const RelayClientPtr client = m_clientSource();
    return routing::gatewayBaseURL(client ? client->baseURL() : QUrl());
}

void GatewayKeysStore::dismissSecret()
{
    m_createdSecret.reset();
    Q_EMIT secretChanged();
}

void GatewayKeysStore::setErrorMessage(std::optional<QString> message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = std::move(message);
    Q_EMIT errorMessageChanged();
}

void GatewayKeysStore::setCreating(bool creating)
{
    if (m_isCreating == creating)
        return;
    m_isCreating = creating;
    Q_EMIT progressChanged();
}

QCoro::Task<void> GatewayKeysStore::load()
{
    // The coroutine can outlive the store; self turns null if the store is destroyed during an
    // await, and every resume checks it before touching members.
    QPointer<GatewayKeysStore> self(this);
    // startLoad hands out the generation that isNewest later compares. begin() and end() bracket
    // this load's share of working(), and every path that finds the store alive ends with end().
    const quint64 generation = startLoad();
    begin();
    std::stop_source keysStop;
    std::stop_source catalogStop;
    m_loadStops.push_back(keysStop);
    m_loadStops.push_back(catalogStop);

    const ClientSource source = m_clientSource;
    QCoro::Task<QList<GatewayAPIKey>> keysTask = callWithClient<QList<GatewayAPIKey>>(
        source, [stop = keysStop.get_token()](const RelayClientPtr &client) { return client->gatewayAPIKeys(stop); });
    QCoro::Task<RouterCatalog> catalogTask =
        getOffThread<RouterCatalog>(source, QStringLiteral("v1/router/catalog"), catalogStop.get_token());

    Attempt<QList<GatewayAPIKey>> keys = co_await attempt(std::move(keysTask));
    if (!keys) {
        // The catalog is abandoned and waited for; its result is dropped.
        catalogStop.request_stop();
        const Attempt<RouterCatalog> dropped = co_await attempt(std::move(catalogTask));
        (void)dropped;
        if (!self)
            co_return;
        // Only the newest load shows its failure, yet every failed load marks loading as ended and
        // closes its begin().
        if (isNewest(generation))
            setErrorMessage(keys.error);
        m_loadEnded = true;
        end();
        co_return;
    }
    const Attempt<RouterCatalog> catalog = co_await attempt(std::move(catalogTask));
    if (!self)
        co_return;
    // An older load that ends after a newer one started shows nothing of what it read.
    if (!isNewest(generation)) {
        end();
        co_return;
    }
    m_loadEnded = true;
    // A failed catalog leaves the keys as they were: the key list is never applied without the
    // catalog.
    if (!catalog) {
        setErrorMessage(catalog.error);
        end();
        co_return;
    }
    m_availableModels = catalog->models;
    // One adapter per lane; when the relay repeats a lane the first one it listed stays.
    m_adapters.clear();
    for (const RouterAdapter &adapter : catalog->adapters) {
        // Example: adapters listed for lanes a, b and then a again leave two entries, the first a
        // and the b.
        if (!m_adapters.contains(adapter.model_id))
            m_adapters.insert(adapter.model_id, adapter);
    }
    apply(m_keys, std::move(*keys.value), [](const GatewayAPIKey &key) { return key.id; });
    Q_EMIT keysChanged();
    end();
}

QCoro::Task<void> GatewayKeysStore::revoke(GatewayAPIKey key)
{
    QPointer<GatewayKeysStore> self(this);
    setErrorMessage(std::nullopt);
    const ClientSource source = m_clientSource;
    // The client is taken inside this inner coroutine, so a throw from required() surfaces as a
    // failed attempt and not as an exception out of revoke.
    QCoro::Task<void> revoking = [](ClientSource source, QString id) -> QCoro::Task<void> {
        RelayClientPtr client = source.required();
        QCoro::Task<void> call = client->revokeGatewayAPIKey(id);
        co_await call;
    }(source, key.id);
    const Attempt<void> revoked = co_await attempt(std::move(revoking));
    if (!self)
        co_return;
    if (!revoked) {
        setErrorMessage(revoked.error);
        co_return;
    }
    QCoro::Task<void> reloading = load();
    co_await reloading;
}

void GatewayKeysStore::create()
{
    // checkKeyForm yields either an error message or the request to send; a message stops creation
    // before any flag changes.
    const auto checked = routing::checkKeyForm(m_fields, m_selection);
    if (const QString *message = std::get_if<QString>(&checked)) {
        setErrorMessage(*message);
        return;
    }
    setCreating(true);
    setErrorMessage(std::nullopt);
    // The returned task is not awaited; progress and failure reach the sheet through isCreating
    // and the error message.
    runCreate(std::get<GatewayAPIKeyInput>(checked));
}

QCoro::Task<void> GatewayKeysStore::runCreate(GatewayAPIKeyInput input)
{
    QPointer<GatewayKeysStore> self(this);
    RelayClientPtr client;
    try {
        client = m_clientSource.required();
    } catch (const std::exception &error) {
        setErrorMessage(errorDescription(error));
        setCreating(false);
        co_return;
    }
    QCoro::Task<GatewayAPIKeyCreated> creating = client->createGatewayAPIKey(std::move(input));
    const Attempt<GatewayAPIKeyCreated> created = co_await attempt(std::move(creating));
    if (!self) {
        // The sheet closed meanwhile: nobody can see the secret any more.
        if (created) {
            // The revocation uses the client fetched before the await, since the store and its
            // client source can no longer be reached.
            QCoro::Task<void> revoking = revokeUnseen(client, created->id);
            co_await revoking;
        }
        co_return;
    }
    if (!created) {
        setErrorMessage(created.error);
        setCreating(false);
        co_return;
    }
    m_createdSecret = created->key;
    Q_EMIT secretChanged();
    // The form returns to its defaults, with the default name, an empty limit and no guardrails,
    // and each part is announced by its own signal.
    m_fields.name = routing::gateway::defaultName;
    m_fields.limit.clear();
    m_selection = routing::GuardrailSelection{};
    Q_EMIT formChanged();
    Q_EMIT filtersChanged();
    Q_EMIT selectionChanged();
    // isCreating is cleared only after the reload has ended, so the create button stays disabled
    // until then.
    QCoro::Task<void> reloading = load();
    co_await reloading;
    if (!self)
        co_return;
    setCreating(false);
}
