/*
 * Covers the router's catalog, route preview, policy, usage, generations and budgets. Usage and
 * generations are read with sendOffThread and accept a stop token, while the catalog and budget
 * list use get. Preview, policy and budget saves post bodies, and the budget body is built from
 * BudgetBody.
 */
#include "relay/RelayClient.h"

#include "relay/OffThreadDecode.h"

namespace {

// The period string passes through unchanged, and limit_usd carries the limit as a double.
struct BudgetBody {
    QString period;
    double limit_usd = 0;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("period", &BudgetBody::period),
                               wire::field("limit_usd", &BudgetBody::limit_usd));
    }
};

} // namespace

// Router catalog, policy and route preview

QCoro::Task<RouterCatalog> RelayClient::routerCatalog() const
{
    return get<RouterCatalog>(QStringLiteral("v1/router/catalog"));
}

QCoro::Task<RouteDecision> RelayClient::previewRoute(RoutePreviewInput input) const
{
    return callRaw<RouteDecision>(QStringLiteral("v1/router/preview"), "POST", std::move(input));
}

QCoro::Task<RouterPolicy> RelayClient::saveRouterPolicy(RouterPolicy policy) const
{
    // The policy being saved is sent as the body, and the answer is decoded back as a
    // RouterPolicy.
    return postRaw<RouterPolicy>(QStringLiteral("v1/router/policy"), std::move(policy));
}

// Router usage, budgets and generations

QCoro::Task<RouterUsage> RelayClient::routerUsage(std::stop_token stop) const
{
    return sendOffThread<RouterUsage>(request(QStringLiteral("v1/router/usage"), "GET", true), std::move(stop));
}

QCoro::Task<QList<RouterGeneration>> RelayClient::routerGenerations(std::stop_token stop) const
{
    return sendOffThread<QList<RouterGeneration>>(request(QStringLiteral("v1/router/generations"), "GET", true), std::move(stop));
}

QCoro::Task<QList<RouterBudget>> RelayClient::routerBudgets() const
{
    return get<QList<RouterBudget>>(QStringLiteral("v1/router/budgets"));
}

QCoro::Task<RouterBudget> RelayClient::saveRouterBudget(QString period, double limitUSD) const
{
    return callRaw<RouterBudget>(QStringLiteral("v1/router/budgets"), "POST", BudgetBody{std::move(period), limitUSD});
}
