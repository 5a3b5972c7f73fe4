#include "relay/RelayClient.h"

QCoro::Task<ComposioStatus> RelayClient::composioStatus() const
{
    return get<ComposioStatus>(QStringLiteral("v1/composio/status"), false);
}

QCoro::Task<QList<ComposioToolkit>> RelayClient::composioToolkits() const
{
    return get<QList<ComposioToolkit>>(QStringLiteral("v1/composio/toolkits"));
}

QCoro::Task<QList<ComposioConnection>> RelayClient::composioConnections() const
{
    return get<QList<ComposioConnection>>(QStringLiteral("v1/composio/connections"));
}

QCoro::Task<ComposioLink> RelayClient::createComposioConnection(QString toolkit) const
{
    return post<ComposioLink>(QStringLiteral("v1/composio/connections"), {{QStringLiteral("toolkit"), toolkit}});
}

QCoro::Task<Insights> RelayClient::insights() const
{
    return get<Insights>(QStringLiteral("v1/insights"));
}
