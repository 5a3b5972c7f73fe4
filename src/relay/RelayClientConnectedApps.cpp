/*
 * Maps the connected-apps and insights calls onto relay requests. Status and insights go through
 * get, the toolkit and connection lists go through sendOffThread with a stop token, and creating a
 * connection posts the toolkit name.
 */
#include "relay/RelayClient.h"

#include "relay/OffThreadDecode.h"

QCoro::Task<ComposioStatus> RelayClient::composioStatus() const
{
    return get<ComposioStatus>(QStringLiteral("v1/composio/status"), false);
}

QCoro::Task<QList<ComposioToolkit>> RelayClient::composioToolkits(std::stop_token stop) const
{
    return sendOffThread<QList<ComposioToolkit>>(request(QStringLiteral("v1/composio/toolkits"), "GET", true), std::move(stop));
}

QCoro::Task<QList<ComposioConnection>> RelayClient::composioConnections(std::stop_token stop) const
{
    return sendOffThread<QList<ComposioConnection>>(request(QStringLiteral("v1/composio/connections"), "GET", true), std::move(stop));
}

QCoro::Task<ComposioLink> RelayClient::createComposioConnection(QString toolkit) const
{
    // The body is a one-entry map, {"toolkit": toolkit}, and the answer is decoded as a
    // ComposioLink.
    return post<ComposioLink>(QStringLiteral("v1/composio/connections"), {{QStringLiteral("toolkit"), toolkit}});
}

QCoro::Task<Insights> RelayClient::insights() const
{
    return get<Insights>(QStringLiteral("v1/insights"));
}
