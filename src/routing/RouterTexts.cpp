/*
 * Builds the router console's display strings and advice lines from the relay's figures, as pure
 * functions over plain records. routerSuggestions reads models, usage, health, budgets,
 * performance and tool-call quality together and walks its rules in a fixed order. The throughput,
 * latency and tool-call rules only name models found in the model list, by first matching id. The
 * other functions each format one tile or row, mostly in capitals with parts joined by a
 * middle-dot separator, using the numeric formatters percent, fixed and money.
 */
#include "routing/RouterTexts.h"

#include "routing/Numbers.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace routing {

namespace {

// This is the separator between most parts. generationDetail also writes the same separator
// literally after the latency.
const QString kSep = QStringLiteral(" · ");

// The suffix is added unless count is exactly 1: with one " request" and suffix "s", 0 gives "0
// requests" and 1 gives "1 request".
QString plural(qint64 count, const QString &one, const QString &suffix)
{
    return QString::number(count) + one + (count == 1 ? QString() : suffix);
}

/// Names sorted by their Unicode scalar values (capitals first), joined with ", ".
QString sortedNames(QStringList names)
{
    // Compares code points rather than UTF-16 units, with no locale: "Zeta" sorts before "alpha",
    // and a character beyond U+FFFF sorts after U+E000–U+FFFF rather than before them as
    // surrogates would.
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        const auto ua = a.toUcs4();
        const auto ub = b.toUcs4();
        return std::lexicographical_compare(ua.begin(), ua.end(), ub.begin(), ub.end());
    });
    return names.join(QStringLiteral(", "));
}

/// The first `count` user-perceived characters of a text.
QString leftCharacters(const QString &text, int count)
{
    // Grapheme boundaries keep combining marks and surrogate pairs with their base, so the cut
    // never splits a character. A text with fewer than count characters runs out of boundaries
    // (-1) and comes back whole.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return text;
        end = next;
    }
    return text.left(end);
}

// Returns a pointer into the list for the first model with this id, or null; it stays valid only
// while the list is unchanged.
const RouterModel *firstModel(const QList<RouterModel> &models, const QString &id)
{
    for (const RouterModel &model : models) {
        if (model.id == id)
            return &model;
    }
    return nullptr;
}

} // namespace

qint64 readyApiLaneCount(const QList<RouterModel> &models)
{
    return std::count_if(models.begin(), models.end(), [](const RouterModel &m) {
        return m.channel == QLatin1String("api") && m.available;
    });
}

QStringList routerSuggestions(const RouterFigures &f)
{
    QStringList lines;
    // 1. No execution-ready API lane.
    if (!f.models.isEmpty() && readyApiLaneCount(f.models) == 0) {
        // Fires only when there are models at all; an empty catalog gives no line here.
        lines << QStringLiteral("No API lane is execution-ready. Add an adapter endpoint and its named credential "
                                "to the relay inventory.");
    }
    if (f.usage) {
        const RouterUsage &u = *f.usage;
        // 2. Fallback share.
        if (u.requests >= 3 && u.fallback_rate >= 0.2) {
            // This needs at least three requests and a share of 0.2 or more: 4 requests at 0.25
            // fire, 2 requests at 0.5 do not.
            lines << QStringLiteral("Fallbacks are serving ") + percent(u.fallback_rate)
                         + QStringLiteral(" of requests. Check the primary provider or move a healthier lane earlier.");
        }
        // 3. Response cache.
        if (u.cache_hits >= 1) {
            // Hits take precedence: the no-hits hint appears only with zero hits and ten or more
            // requests.
            lines << QStringLiteral("The local response cache served ") + plural(u.cache_hits, QStringLiteral(" request"), QStringLiteral("s"))
                         + QStringLiteral(" without provider tokens or cost.");
        } else if (u.requests >= 10) {
            lines << QStringLiteral("No response-cache hits yet. Deterministic agent retries and test workflows can "
                                    "opt in with X-OpenRouter-Cache: true.");
        }
        // 4. Zero-completion insurance.
        if (u.insured_requests >= 1) {
            lines << QStringLiteral("Zero-completion insurance protected ")
                         + plural(u.insured_requests, QStringLiteral(" empty or error-finished provider response"), QStringLiteral("s"))
                         + QStringLiteral(" from being recorded as spend.");
        }
    }
    // 5. Unhealthy providers.
    QStringList unhealthy;
    for (auto it = f.providerHealth.begin(); it != f.providerHealth.end(); ++it) {
        // Health strictly below 0.75 counts, so 0.74 is listed and 0.75 is not; names are the
        // health map's keys.
        if (it.value() < 0.75)
            unhealthy << it.key();
    }
    if (!unhealthy.isEmpty()) {
        lines << QStringLiteral("Recent failures lowered health for ") + sortedNames(unhealthy)
                     + QStringLiteral(". Routing already deprioritizes these providers.");
    }
    // 6. Budgets.
    const auto nearLimit = std::find_if(f.budgets.begin(), f.budgets.end(),
                                        [](const RouterBudget &b) { return b.utilization >= 0.8; });
    // Only the first budget at 0.8 or more, in list order, is reported. With budgets present but
    // none that high, no line is added.
    if (nearLimit != f.budgets.end()) {
        lines << QStringLiteral("The ") + nearLimit->period + QLatin1Char(' ')
                     + (nearLimit->project_id ? QStringLiteral("project") : QStringLiteral("account"))
                     + QStringLiteral(" budget is ") + percent(nearLimit->utilization) + QStringLiteral(" used.");
    } else if (f.budgets.isEmpty()) {
        lines << QStringLiteral("No hard spend budget is set. Add one below before enabling unattended API agents.");
    }
    // 7. Fastest model.
    {
        // Among models with at least three samples and a p50 throughput, this finds the highest
        // and lowest medians. The line is written only when the highest is at least 1.5 times the
        // lowest: 60 against 40 passes, 55 against 40 does not. On equal highs, the first key in
        // map order stays.
        std::optional<std::pair<QString, double>> highest;
        std::optional<double> lowest;
        for (auto it = f.modelPerformance.begin(); it != f.modelPerformance.end(); ++it) {
            const auto median = it.value().throughput_tps.p50;
            if (it.value().sample_count < 3 || !median)
                continue;
            if (!highest || *median > highest->second)
                highest = std::make_pair(it.key(), *median);
            if (!lowest || *median < *lowest)
                lowest = *median;
        }
        if (highest && 1.5 * *lowest <= highest->second) {
            if (const RouterModel *model = firstModel(f.models, highest->first)) {
                lines << model->display_name + QStringLiteral(" is delivering the highest observed throughput at ")
                             + fixed(highest->second, 1)
                             + QStringLiteral(" tokens/sec. Prefer throughput sorting for batch work.");
            }
        }
    }
    // 8. Volatile tail latency.
    {
        QStringList names;
        for (auto it = f.modelPerformance.begin(); it != f.modelPerformance.end(); ++it) {
            const auto &latency = it.value().latency_ms;
            // A model is listed with five or more samples and p90 at least twice p50: p50 100 with
            // p90 200 is listed, with p90 199 it is not.
            if (it.value().sample_count < 5 || !latency.p50 || !latency.p90 || 2 * *latency.p50 > *latency.p90)
                continue;
            if (const RouterModel *model = firstModel(f.models, it.key()))
                names << model->display_name;
        }
        if (!names.isEmpty()) {
            lines << QStringLiteral("Tail latency is volatile for ") + sortedNames(names)
                         + QStringLiteral(". Add a p90 latency preference for interactive requests.");
        }
    }
    // 9. Invalid tool calls: the lowest valid rate among the known models.
    {
        // Keeps the one model with the lowest valid rate below 0.8, among those with five or more
        // samples and found in the model list. On equal rates, the first in map key order stays.
        // The line then quotes valid_count and sample_count as received, not the rate.
        const RouterModel *worstModel = nullptr;
        const ToolCallQuality *worst = nullptr;
        for (auto it = f.toolCallQuality.begin(); it != f.toolCallQuality.end(); ++it) {
            const ToolCallQuality &q = it.value();
            if (q.sample_count < 5 || !q.valid_rate || *q.valid_rate >= 0.8)
                continue;
            const RouterModel *model = firstModel(f.models, it.key());
            if (!model)
                continue;
            if (!worst || *q.valid_rate < *worst->valid_rate) {
                worst = &q;
                worstModel = model;
            }
        }
        if (worst) {
            lines << worstModel->display_name + QStringLiteral(" emitted schema-valid calls on ")
                         + QString::number(worst->valid_count) + QStringLiteral(" of ")
                         + QString::number(worst->sample_count)
                         + QStringLiteral(" observed tool requests. Local Vedi Doduza will deprioritize it for agent tools.");
        }
    }
    return lines;
}

QList<OverviewTile> overviewTiles(const std::optional<RouterUsage> &usage, const QList<RouterModel> &models)
{
    // Without usage, every usage tile shows a dash, but API LANES is always counted from models.
    const QString none = QStringLiteral("—");
    return {
        {usage ? QString::number(usage->requests) : none, QStringLiteral("REQUESTS")},
        {usage ? money(usage->spend_usd, 4) : none, QStringLiteral("SPEND")},
        {usage ? percent(usage->fallback_rate) : none, QStringLiteral("FALLBACKS")},
        {usage ? percent(usage->cache_hit_rate) : none, QStringLiteral("CACHE HITS")},
        {QString::number(readyApiLaneCount(models)), QStringLiteral("API LANES")},
        {usage ? QString::number(usage->insured_requests) : none, QStringLiteral("PROTECTED")},
    };
}

QString lanesTitle(const QList<RouterModel> &models)
{
    // Counts available models of any channel, unlike the API LANES tile, which also requires
    // channel "api".
    const auto available = std::count_if(models.begin(), models.end(), [](const RouterModel &m) { return m.available; });
    return QStringLiteral("execution lanes ") + QString::number(available) + QLatin1Char('/')
           + QString::number(models.size());
}

QString laneRouteLine(const RouterModel &model)
{
    return model.endpoint_slug.toUpper() + kSep + model.routing_model.toUpper() + kSep
           + QStringList(model.capabilities).join(QStringLiteral(", ")).toUpper();
}

QString adapterLine(const RouterAdapter &adapter)
{
    QString protocol = adapter.protocol_name;
    protocol.replace(QLatin1Char('_'), QLatin1Char(' '));
    return protocol.toUpper() + kSep + adapter.service_tier.toUpper() + kSep + adapter.data_policy.toUpper() + kSep
           + QString::number(adapter.supported_parameters.size()) + QStringLiteral(" PARAMS");
}

QString performanceText(const ModelPerformance &p)
{
    QStringList parts;
    parts << plural(p.sample_count, QStringLiteral(" SAMPLE"), QStringLiteral("S")) + QStringLiteral(" / 5M");
    // Each percentile part appears only when the median is present: latency becomes a whole number
    // of milliseconds, throughput keeps one decimal.
    if (p.latency_ms.p50)
        parts << QStringLiteral("P50 ") + QString::number(roundedInt64(*p.latency_ms.p50)) + QStringLiteral("MS");
    if (p.throughput_tps.p50)
        parts << QStringLiteral("P50 ") + fixed(*p.throughput_tps.p50, 1) + QStringLiteral(" TOK/S");
    return parts.join(kSep);
}

QString toolQualityText(const ToolCallQuality &q)
{
    QStringList parts;
    parts << QStringLiteral("VEDI DODUZA");
    // A missing valid rate shows as 0% VALID.
    parts << QString::number(q.valid_rate ? truncatedInt64(*q.valid_rate * 100) : 0) + QStringLiteral("% VALID");
    parts << plural(q.sample_count, QStringLiteral(" TOOL REQUEST"), QStringLiteral("S")) + QStringLiteral(" / 32D");
    if (!q.error_categories.isEmpty()) {
        // The highest count; among equals the first name in the map's (sorted) order.
        auto top = q.error_categories.begin();
        for (auto it = q.error_categories.begin(); it != q.error_categories.end(); ++it) {
            if (it.value() > top.value())
                top = it;
        }
        parts << top.key().toUpper() + QLatin1Char(' ') + QString::number(top.value());
    }
    return parts.join(kSep);
}

std::optional<QString> healthText(const RouterModel &model, const QMap<QString, double> &providerHealth)
{
    // The endpoint slug's entry wins over the provider's when both exist.
    auto it = providerHealth.find(model.endpoint_slug);
    if (it == providerHealth.end())
        it = providerHealth.find(model.provider);
    if (it == providerHealth.end())
        return std::nullopt;
    return QString::number(truncatedInt64(it.value() * 100)) + QStringLiteral("% HEALTH");
}

QString budgetTitle(const RouterBudget &budget)
{
    return budget.period.toUpper() + kSep + (budget.project_id ? QStringLiteral("PROJECT") : QStringLiteral("ACCOUNT"));
}

QString budgetAmounts(const RouterBudget &budget)
{
    return money(budget.spent_usd, 4) + QStringLiteral(" / ") + money(budget.limit_usd, 2);
}

double budgetFill(double utilization)
{
    if (!(utilization > 0))
        return 0;
    return std::min(utilization, 1.0);
}

QString candidateScore(double score)
{
    return fixed(score, 1);
}

QString candidateReasons(const RouteCandidate &candidate)
{
    return QStringList(candidate.reasons).join(kSep).toUpper();
}

QString rejectedTitle(const RouteDecision &decision)
{
    return QString::number(decision.rejected.size()) + QStringLiteral(" REJECTED LANE(S)");
}

QString rejectionLine(const RouteRejection &rejection)
{
    return rejection.model_id.toUpper() + QStringLiteral(" — ") + rejection.reason.toUpper();
}

QString generationTitle(const RouterGeneration &g)
{
    // The title falls back from model id to error code to NO MODEL, so a run with no model is
    // titled by its error.
    const QString title = g.model_id ? *g.model_id : g.error_code ? *g.error_code : QStringLiteral("NO MODEL");
    return title.toUpper() + kSep + g.task.toUpper();
}

QString generationDetail(const RouterGeneration &g)
{
    QString text = g.service_tier.toUpper() + kSep + QString::number(g.latency_ms) + QStringLiteral("MS · ")
                   + QString::number(saturatingAdd(g.input_tokens, g.output_tokens)) + QStringLiteral(" TOKENS");
    if (g.fell_back)
        text += QStringLiteral(" · FELL BACK");
    if (g.cache_hit)
        text += QStringLiteral(" · CACHE HIT");
    if (g.zero_completion_insured)
        text += QStringLiteral(" · ZERO-COMPLETION PROTECTED");
    // Each flag adds its own tag, so a run can carry several. The request id is then cut to its
    // first 12 characters at grapheme boundaries.
    if (!g.request_id.isEmpty())
        text += kSep + leftCharacters(g.request_id, 12);
    return text;
}

QString generationCost(const RouterGeneration &g)
{
    // Cost shows five decimals, finer than the four of spend and budget amounts.
    return money(g.cost_usd, 5);
}

} // namespace routing
