#include "relay/RelayClient.h"

#include "relay/OffThreadDecode.h"

QCoro::Task<ComposioStatus> RelayClient::composioStatus() const
{
    return get<ComposioStatus>(QStringLiteral("v1/composio/status"), false);
}

QCoro::Task<QList<ComposioToolkit>> RelayClient::composioToolkits(std::stop_token stop) const
{
    Request built = request(QStringLiteral("v1/composio/toolkits"), "GET", true);
    QCoro::Task<QList<ComposioToolkit>> reading = sendOffThread<QList<ComposioToolkit>>(std::move(built), std::move(stop));
    QList<ComposioToolkit> toolkits = co_await reading;
    co_return toolkits;
}

QCoro::Task<QList<ComposioConnection>> RelayClient::composioConnections(std::stop_token stop) const
{
    Request built = request(QStringLiteral("v1/composio/connections"), "GET", true);
    QCoro::Task<QList<ComposioConnection>> reading =
        sendOffThread<QList<ComposioConnection>>(std::move(built), std::move(stop));
    QList<ComposioConnection> connections = co_await reading;
    co_return connections;
}

QCoro::Task<ComposioLink> RelayClient::createComposioConnection(QString toolkit) const
{
    return post<ComposioLink>(QStringLiteral("v1/composio/connections"), {{QStringLiteral("toolkit"), toolkit}});
}

QCoro::Task<Insights> RelayClient::insights() const
{
    return get<Insights>(QStringLiteral("v1/insights"));
}
