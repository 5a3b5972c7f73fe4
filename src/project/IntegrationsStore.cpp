/*
 * Loads the integrations screen's state from the relay and runs the connect flow as coroutines,
 * announcing each step through changed(). load() starts the status and insights requests together,
 * applies status first and asks for toolkits and connections only when the relay is configured.
 * Two tickets settle overlaps: m_loadTicket lets only the newest load write, and
 * m_connectionsTicket, which load() and runConnect() both bump, lets only the newest connections
 * read replace the map. After every await, writes go through a QPointer so nothing is written once
 * the store is destroyed.
 */
#include "project/IntegrationsStore.h"

#include "relay/Attempt.h"
#include "relay/RelayClient.h"
#include "relay/Pause.h"

#include <QPointer>

#include <qcoro/qcorotimer.h>


// Uses the default Options, so connections are read again 4 seconds after a page is opened.
IntegrationsStore::IntegrationsStore(ClientSource client, UrlOpener openUrl, QObject *parent)
    : IntegrationsStore(std::move(client), std::move(openUrl), Options{}, parent)
{}

IntegrationsStore::IntegrationsStore(ClientSource client, UrlOpener openUrl, Options options, QObject *parent)
    : QObject(parent)
    , m_client(std::move(client))
    , m_openUrl(std::move(openUrl))
    , m_options(options)
{}

void IntegrationsStore::setErrorMessage(std::optional<QString> message)
{
    m_errorMessage = std::move(message);
    Q_EMIT changed();
}

// Keeps the first status listed for each toolkit and ignores later ones: [gmail ACTIVE, gmail
// FAILED] gives gmail → ACTIVE. An empty list gives an empty map.
QMap<QString, QString> IntegrationsStore::connectionMap(const QList<ComposioConnection> &connections)
{
    QMap<QString, QString> map;
    for (const ComposioConnection &connection : connections) {
        if (!map.contains(connection.toolkit))
            map.insert(connection.toolkit, connection.status);
    }
    return map;
}

bool IntegrationsStore::isOpenableLink(const QUrl &url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

QCoro::Task<void> IntegrationsStore::load()
{
    QPointer<IntegrationsStore> self(this);
    // Bumping the ticket makes current() false in any earlier load still waiting, so its later
    // answers and failures are dropped.
    const quint64 ticket = ++m_loadTicket;
    m_isLoading = true;
    m_errorMessage.reset();
    Q_EMIT changed();
    // Only the newest load may write, and only while the screen is there.
    const auto current = [&self, ticket] { return self && ticket == self->m_loadTicket; };
    // A stale load, or one whose store is gone, reports nothing, so it cannot clear the spinner or
    // set an error over a newer load.
    const auto fail = [&self, &current] {
        if (!current())
            return;
        self->m_errorMessage = loadFailedMessage();
        self->m_isLoading = false;
        Q_EMIT self->changed();
    };

    const RelayClientPtr client = m_client();
    if (!client) {
        fail();
        co_return;
    }
    // Both asked at once; the answers apply in a fixed order, status first.
    QCoro::Task<Attempt<ComposioStatus>> statusCall = attempt(client->composioStatus());
    QCoro::Task<Attempt<Insights>> insightsCall = attempt(client->insights());
    const Attempt<ComposioStatus> status = co_await statusCall;
    if (!status) {
        fail();
        co_return;
    }
    // Tested after every await, because a newer load or the store's destruction may have happened
    // while suspended.
    if (!current())
        co_return;
    self->m_configured = status->configured;
    // A configured status clears any reason kept from an earlier load.
    self->m_notConfiguredReason = status->configured ? std::nullopt : status->reason;
    Q_EMIT self->changed();

    Attempt<Insights> insights = co_await insightsCall;
    if (!insights) {
        fail();
        co_return;
    }
    if (!current())
        co_return;
    self->m_insights = std::move(insights.value);
    Q_EMIT self->changed();

    // When not configured, m_toolkits and m_connections keep whatever an earlier load set.
    if (self->m_configured) {
        // Taken before the requests start: if a connect flow starts a refresh after this point,
        // this older connections answer is not applied.
        const quint64 connectionsTicket = ++self->m_connectionsTicket;
        // The client is fetched again because the source may give a different client, or none,
        // after the awaits.
        const RelayClientPtr listClient = self->m_client();
        if (!listClient) {
            fail();
            co_return;
        }
        QCoro::Task<Attempt<QList<ComposioToolkit>>> toolkitsCall =
            attempt(listClient->composioToolkits());
        QCoro::Task<Attempt<QList<ComposioConnection>>> connectionsCall =
            attempt(listClient->composioConnections());
        Attempt<QList<ComposioToolkit>> toolkits = co_await toolkitsCall;
        if (!toolkits) {
            fail();
            co_return;
        }
        if (!current())
            co_return;
        // Toolkits are applied and announced before the connections answer is awaited.
        self->m_toolkits = std::move(*toolkits.value);
        Q_EMIT self->changed();
        const Attempt<QList<ComposioConnection>> connections = co_await connectionsCall;
        if (!connections) {
            fail();
            co_return;
        }
        if (!current())
            co_return;
        if (connectionsTicket == self->m_connectionsTicket)
            self->m_connections = connectionMap(*connections);
    }
    self->m_isLoading = false;
    Q_EMIT self->changed();
}

void IntegrationsStore::connectToolkit(QString slug)
{
    m_errorMessage.reset();
    m_connectingToolkit = slug;
    Q_EMIT changed();
    runConnect(std::move(slug));
}

QCoro::Task<void> IntegrationsStore::runConnect(QString slug)
{
    QPointer<IntegrationsStore> self(this);
    // The flow outlives the screen: it keeps its own client source and opener.
    const ClientSource clientSource = m_client;
    const UrlOpener openUrl = m_openUrl;
    const std::chrono::milliseconds delay = m_options.refreshDelay;
    // Unlike load(), no ticket is checked: any failure of this flow clears the connecting mark and
    // shows the error while the store exists.
    const auto fail = [&self] {
        if (!self)
            return;
        self->m_errorMessage = connectFailedMessage();
        self->m_connectingToolkit.reset();
        Q_EMIT self->changed();
    };

    RelayClientPtr client = clientSource();
    if (!client) {
        fail();
        co_return;
    }
    auto createCall = client->createComposioConnection(slug);
    const Attempt<ComposioLink> link = co_await attempt(std::move(createCall));
    if (!link) {
        fail();
        co_return;
    }
    // Only a web page is opened: a link of another scheme could start any program.
    const QUrl url(link->redirect_url, QUrl::StrictMode);
    // With no opener, the page is not opened but the flow still refreshes the connections.
    if (isOpenableLink(url) && openUrl)
        openUrl(url);

    Pause pause{self.data(), delay}; // ends early when the store goes
    co_await pause;
    if (!self)
        co_return;
    // Bumped before the list request, so a load that took its ticket earlier drops its own
    // connections answer.
    const quint64 ticket = ++self->m_connectionsTicket;
    client = clientSource();
    if (!client) {
        fail();
        co_return;
    }
    auto listCall = client->composioConnections();
    const Attempt<QList<ComposioConnection>> connections = co_await attempt(std::move(listCall));
    if (!self)
        co_return;
    if (!connections) {
        fail();
        co_return;
    }
    // When a later read has taken the ticket, the map is left to it, but the connecting mark is
    // still cleared.
    if (ticket == self->m_connectionsTicket)
        self->m_connections = connectionMap(*connections);
    self->m_connectingToolkit.reset();
    Q_EMIT self->changed();
}
