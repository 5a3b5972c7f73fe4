/*
 * Talks to the relay's project endpoints: listing and upserting projects, and listing, saving,
 * packing and deleting a project's context items. Every context call builds its path with
 * contextPath, so the project id always sits in v1/projects/<id>/context. Two private structs give
 * the upsert and pack bodies.
 */
#include "relay/RelayClient.h"

namespace {

struct UpsertBody {
    QString name;
    QString root_path;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("name", &UpsertBody::name), wire::field("root_path", &UpsertBody::root_path));
    }
};

struct PackBody {
    QString query;
    // character_budget starts at 0, and contextPack always sets it from its argument.
    qint64 character_budget = 0;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("query", &PackBody::query),
                               wire::field("character_budget", &PackBody::character_budget));
    }
};

QString contextPath(const QString &projectId)
{
    return QStringLiteral("v1/projects/") + projectId + QStringLiteral("/context");
}

} // namespace

QCoro::Task<QList<TeskProject>> RelayClient::projects() const
{
    return get<QList<TeskProject>>(QStringLiteral("v1/projects"));
}

QCoro::Task<TeskProject> RelayClient::upsertProject(QString name, QString rootPath) const
{
    return callRaw<TeskProject>(QStringLiteral("v1/projects"), "POST", UpsertBody{std::move(name), std::move(rootPath)});
}

QCoro::Task<QList<ProjectContextItem>> RelayClient::contextItems(QString projectId) const
{
    return get<QList<ProjectContextItem>>(contextPath(projectId));
}

QCoro::Task<ProjectContextItem> RelayClient::saveContext(QString projectId, ContextItemInput input) const
{
    return callRaw<ProjectContextItem>(contextPath(projectId), "POST", std::move(input));
}

QCoro::Task<ContextPack> RelayClient::contextPack(QString projectId, QString query, qint64 characterBudget) const
{
    // Unlike the other posts in this file, the pack goes through postRaw; for project "p1" the
    // path is v1/projects/p1/context/pack.
    return postRaw<ContextPack>(contextPath(projectId) + QStringLiteral("/pack"),
                                PackBody{std::move(query), characterBudget});
}

QCoro::Task<void> RelayClient::deleteContext(QString projectId, QString itemId) const
{
    // Item "i9" of project "p1" is deleted at v1/projects/p1/context/i9, and the answer is
    // ignored.
    return sendIgnoringAnswer(contextPath(projectId) + QLatin1Char('/') + itemId, "DELETE", std::nullopt);
}
