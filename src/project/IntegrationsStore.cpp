#include "project/IntegrationsStore.h"

#include <QPointer>

#include <qcoro/qcorotimer.h>

namespace {

RelayClientPtr clientNow(const IntegrationsStore::ClientSource &source)
{
    RelayClientPtr client = source ? source() : RelayClientPtr();
    if (!client)
        throw RelayError(QStringLiteral("not signed in"));
    return client;
}

} // namespace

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
    const quint64 ticket = ++m_loadTicket;
    m_isLoading = true;
    m_errorMessage.reset();
    Q_EMIT changed();
    // Only the newest load may write, and only while the screen is there.
    const auto current = [&self, ticket] { return self && ticket == self->m_loadTicket; };
    const auto fail = [&self, &current] {
        if (!current())
            return;
        self->m_errorMessage = loadFailedMessage();
        self->m_isLoading = false;
        Q_EMIT self->changed();
    };

    RelayClientPtr client;
    try {
        client = clientNow(m_client);
    } catch (const std::exception &) {
        fail();
        co_return;
    }
    // Both asked at once; the answers apply in a fixed order, status first.
    QCoro::Task<ComposioStatus> statusCall = client->composioStatus();
    QCoro::Task<Insights> insightsCall = client->insights();
    std::optional<ComposioStatus> status;
    try {
        ComposioStatus answered = co_await statusCall;
        status = std::move(answered);
    } catch (const std::exception &) {
    }
    if (!status) {
        fail();
        co_return;
    }
    if (!current())
        co_return;
    self->m_configured = status->configured;
    Q_EMIT self->changed();

    std::optional<Insights> insights;
    try {
        Insights answered = co_await insightsCall;
        insights = std::move(answered);
    } catch (const std::exception &) {
    }
    if (!insights) {
        fail();
        co_return;
    }
    if (!current())
        co_return;
    self->m_insights = std::move(insights);
    Q_EMIT self->changed();

    if (self->m_configured) {
        std::optional<QList<ComposioToolkit>> toolkits;
        std::optional<QList<ComposioConnection>> connections;
        const quint64 connectionsTicket = ++self->m_connectionsTicket;
        try {
            const RelayClientPtr listClient = clientNow(self->m_client);
            QCoro::Task<QList<ComposioToolkit>> toolkitsCall = listClient->composioToolkits();
            QCoro::Task<QList<ComposioConnection>> connectionsCall = listClient->composioConnections();
            QList<ComposioToolkit> answeredToolkits = co_await toolkitsCall;
            toolkits = std::move(answeredToolkits);
            if (current()) {
                self->m_toolkits = std::move(*toolkits);
                Q_EMIT self->changed();
            }
            QList<ComposioConnection> answeredConnections = co_await connectionsCall;
            connections = std::move(answeredConnections);
        } catch (const std::exception &) {
        }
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
    const auto fail = [&self] {
        if (!self)
            return;
        self->m_errorMessage = connectFailedMessage();
        self->m_connectingToolkit.reset();
        Q_EMIT self->changed();
    };

    std::optional<ComposioLink> link;
    try {
        const RelayClientPtr client = clientNow(clientSource);
        ComposioLink answered = co_await client->createComposioConnection(slug);
        link = std::move(answered);
    } catch (const std::exception &) {
    }
    if (!link) {
        fail();
        co_return;
    }
    // Only a web page is opened: a link of another scheme could start any program.
    const QUrl url(link->redirect_url, QUrl::StrictMode);
    if (isOpenableLink(url) && openUrl)
        openUrl(url);

    co_await QCoro::sleepFor(delay);
    if (!self)
        co_return;
    const quint64 ticket = ++self->m_connectionsTicket;
    std::optional<QList<ComposioConnection>> connections;
    try {
        const RelayClientPtr client = clientNow(clientSource);
        QList<ComposioConnection> answered = co_await client->composioConnections();
        connections = std::move(answered);
    } catch (const std::exception &) {
    }
    if (!connections) {
        fail();
        co_return;
    }
    if (!self)
        co_return;
    if (ticket == self->m_connectionsTicket)
        self->m_connections = connectionMap(*connections);
    self->m_connectingToolkit.reset();
    Q_EMIT self->changed();
}
