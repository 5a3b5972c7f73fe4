/*
 * Turns the gateway key sheet's typed form and guardrail choices into a key request or the first
 * failing check's message. It also derives the provider and model choices and the eligibility
 * preview from the router catalog, formats each line of the key list, and builds the gateway URL
 * and the Python client snippets. Every function is free of side effects. The choices, the preview
 * and the summary all start from apiModels, and eligibility sorts lanes into ZDR groups through
 * guardrailGroup.
 */
#include "routing/GatewayKeyForms.h"

#include "routing/Numbers.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace routing {

namespace {

// Separator shared by usageText, rateLimitText and guardrailText, so the parts of a row read
// alike.
const QString kSep = QStringLiteral(" · ");

// The three break characters are tested alongside isSpace, so trimmedText strips them whatever
// isSpace answers for them.
bool isSpaceOrBreak(QChar c)
{
    // White space and line breaks, as the platform's character set names them.
    return c.isSpace() || c == QChar(0x85) || c == QChar(0x2028) || c == QChar(0x2029);
}

// std::unique drops only adjacent repeats, so the list must be sorted first; QString's operator<
// sets the order.
QStringList sortedUnique(QStringList values)
{
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

// A QSet has no stable order, so members are sorted before they go into the request's lists.
QList<QString> sortedMembers(const QSet<QString> &set)
{
    QList<QString> values(set.begin(), set.end());
    std::sort(values.begin(), values.end());
    return values;
}

} // namespace

QString trimmedText(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isSpaceOrBreak(text[start]))
        ++start;
    while (end > start && isSpaceOrBreak(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

// Blank input returns the default {valid, no value}, meaning no limit. With a maximum of
// 1,000,000, " 60 " gives {true, 60}, while "0", "1000001" and text that does not read as a whole
// number give {false, none}.
PositiveInteger positiveInteger(const QString &text, qint64 maximum)
{
    const QString trimmed = trimmedText(text);
    if (trimmed.isEmpty())
        return {};
    const std::optional<qint64> value = readWholeNumber(trimmed);
    if (!value || *value < 1 || *value > maximum)
        return {false, std::nullopt};
    return {true, value};
}

// Only the limit is trimmed, and only to test whether it is blank; the untrimmed text is what gets
// parsed.
std::variant<GatewayAPIKeyInput, QString> checkKeyForm(const KeyFormFields &fields, const GuardrailSelection &selection)
{
    GatewayAPIKeyInput input;
    input.name = trimmedText(fields.name);
    if (!trimmedText(fields.limit).isEmpty()) {
        // The number as typed: no space may stand before or after it.
        const std::optional<double> limit = readDecimal(fields.limit);
        // Zero, negatives and infinities are rejected; a blank field leaves limitUSD unset.
        if (!limit || !std::isfinite(*limit) || !(*limit > 0))
            return gatewayMessages::spendLimit;
        input.limitUSD = *limit;
    }
    // These maximums match the figures in the gatewayMessages texts.
    const PositiveInteger requests = positiveInteger(fields.requestsPerMinute, 1'000'000);
    if (!requests.valid)
        return gatewayMessages::requests;
    input.requestsPerMinute = requests.value;
    const PositiveInteger tokens = positiveInteger(fields.tokensPerMinute, 1'000'000'000);
    if (!tokens.valid)
        return gatewayMessages::tokens;
    input.tokensPerMinute = tokens.value;
    // Filter names are trimmed here but patterns are copied untouched, so the empty check that
    // follows applies to the trimmed name and the raw pattern.
    for (const ContentFilterDraft &draft : selection.contentFilters)
        input.contentFilters.append({trimmedText(draft.name), draft.pattern, draft.action});
    for (const GatewayContentFilter &filter : input.contentFilters) {
        if (filter.name.isEmpty() || filter.pattern.isEmpty())
            return gatewayMessages::filterFields;
    }
    // Names are compared after NFC normalisation, so a composed and a decomposed "é" count as the
    // same name. The comparison is case-sensitive and runs on the already trimmed names.
    QSet<QString> names;
    for (const GatewayContentFilter &filter : input.contentFilters) {
        const QString canonical = filter.name.normalized(QString::NormalizationForm_C);
        if (names.contains(canonical))
            return gatewayMessages::filterNames;
        names.insert(canonical);
    }
    // The reset interval and the guardrail sets are copied without checks. The model and provider
    // sets go in sorted.
    input.resetInterval = fields.resetInterval;
    input.allowedModels = sortedMembers(selection.selectedModels);
    input.allowedProviders = sortedMembers(selection.selectedProviders);
    input.enforceZDRGroups = selection.enforceZDRGroups;
    // "never" leaves expiresInDays unset; any other choice, such as "90", is read as a number of
    // days.
    if (fields.expiry != QLatin1String("never"))
        input.expiresInDays = readWholeNumber(fields.expiry);
    return input;
}

// Keeps only lanes whose channel is exactly "api", in catalog order.
QList<RouterModel> apiModels(const QList<RouterModel> &models)
{
    QList<RouterModel> api;
    for (const RouterModel &model : models) {
        if (model.channel == QLatin1String("api"))
            api.append(model);
    }
    return api;
}

// Providers and endpoint slugs are both offered, because eligibleModels accepts a lane when either
// one is selected.
QStringList availableProviders(const QList<RouterModel> &models)
{
    QStringList values;
    for (const RouterModel &model : apiModels(models))
        values << model.provider << model.endpoint_slug;
    return sortedUnique(values);
}

QStringList modelChoices(const QList<RouterModel> &models)
{
    QStringList values;
    for (const RouterModel &model : apiModels(models))
        values << model.routing_model;
    return sortedUnique(values);
}

// Substring tests on the lowercased "provider/id", checked in a fixed order where the first match
// wins. "vertex/claude-x" gives "anthropic" because that group is tested before "google"; text
// that matches nothing gives "other".
QString guardrailGroup(const RouterModel &model)
{
    const QString text = (model.provider + QLatin1Char('/') + model.id).toLower();
    auto any = [&text](std::initializer_list<const char *> marks) {
        return std::any_of(marks.begin(), marks.end(), [&text](const char *mark) { return text.contains(QLatin1String(mark)); });
    };
    if (any({"anthropic", "claude"}))
        return QStringLiteral("anthropic");
    if (any({"openai", "gpt", "o1", "o3"}))
        return QStringLiteral("openai");
    if (any({"google", "gemini", "vertex"}))
        return QStringLiteral("google");
    if (any({"xai", "grok"}))
        return QStringLiteral("xai");
    return QStringLiteral("other");
}

// An empty model or provider set imposes no restriction. A lane passes the model test if its id or
// routing model is selected, and the provider test if its provider or endpoint slug is. If its
// group enforces ZDR, it also needs an adapter keyed by its id whose data policy is "zdr", so a
// missing adapter excludes it. Content filters play no part here.
QList<RouterModel> eligibleModels(const QList<RouterModel> &models, const QMap<QString, RouterAdapter> &adapters,
                                  const GuardrailSelection &selection)
{
    QList<RouterModel> eligible;
    for (const RouterModel &model : apiModels(models)) {
        const QSet<QString> &allowedModels = selection.selectedModels;
        if (!allowedModels.isEmpty() && !allowedModels.contains(model.id) && !allowedModels.contains(model.routing_model))
            continue;
        const QSet<QString> &allowedProviders = selection.selectedProviders;
        if (!allowedProviders.isEmpty() && !allowedProviders.contains(model.provider)
            && !allowedProviders.contains(model.endpoint_slug))
            continue;
        if (selection.enforceZDRGroups.contains(guardrailGroup(model))) {
            const auto adapter = adapters.find(model.id);
            if (adapter == adapters.end() || adapter->data_policy != QLatin1String("zdr"))
                continue;
        }
        eligible.append(model);
    }
    return eligible;
}

// True as soon as any one of the four choices is non-empty.
bool hasGuardrails(const GuardrailSelection &selection)
{
    return !selection.selectedModels.isEmpty() || !selection.selectedProviders.isEmpty()
        || !selection.enforceZDRGroups.isEmpty() || !selection.contentFilters.isEmpty();
}

QString guardrailSelectionSummary(const QList<RouterModel> &models, const QMap<QString, RouterAdapter> &adapters,
                                  const GuardrailSelection &selection)
{
    // Counts selected items rather than categories: two models plus one ZDR group make "3 rules".
    const qsizetype rules = selection.selectedModels.size() + selection.selectedProviders.size()
        + selection.enforceZDRGroups.size() + selection.contentFilters.size();
    if (rules == 0)
        return QStringLiteral("unrestricted");
    // The plural stays for a count of 1 ("1 rules · 1 lanes").
    return QString::number(rules) + QStringLiteral(" rules · ")
        + QString::number(eligibleModels(models, adapters, selection).size()) + QStringLiteral(" lanes");
}

// For example, "ELIGIBILITY PREVIEW · 4 OF 10 API LANES": the eligible lanes against all API
// lanes.
QString eligibilityText(const QList<RouterModel> &models, const QMap<QString, RouterAdapter> &adapters,
                        const GuardrailSelection &selection)
{
    return QStringLiteral("ELIGIBILITY PREVIEW · ") + QString::number(eligibleModels(models, adapters, selection).size())
        + QStringLiteral(" OF ") + QString::number(apiModels(models).size()) + QStringLiteral(" API LANES");
}

QString usageText(const GatewayAPIKey &key)
{
    // With a limit the line reads "<INTERVAL> spent / limit · lifetime LIFETIME"; without one,
    // only the lifetime spend is shown.
    if (key.limit_usd) {
        return key.reset_interval.toUpper() + QLatin1Char(' ') + money(key.spent_usd, 4) + QStringLiteral(" / ")
            + money(*key.limit_usd, 4) + kSep + money(key.lifetime_spent_usd, 4) + QStringLiteral(" LIFETIME");
    }
    return money(key.lifetime_spent_usd, 4) + QStringLiteral(" LIFETIME · NO KEY LIMIT");
}

QString rateLimitText(const GatewayAPIKey &key, const QLocale &locale)
{
    const QString requests = key.requests_per_minute ? QString::number(*key.requests_per_minute) + QStringLiteral(" RPM")
                                                     : QStringLiteral("UNLIMITED RPM");
    // Works on a copy of the locale with OmitGroupSeparator cleared, so a token count of 100000
    // shows as "100,000" in an English locale. Requests per minute are printed without grouping.
    QLocale grouped = locale;
    grouped.setNumberOptions(grouped.numberOptions() & ~QLocale::OmitGroupSeparator);
    const QString tokens = key.tokens_per_minute ? grouped.toString(*key.tokens_per_minute) + QStringLiteral(" TPM")
                                                 : QStringLiteral("UNLIMITED TPM");
    return requests + kSep + tokens;
}

QString guardrailText(const GatewayAPIKey &key)
{
    // Counts keep their plural for 1 ("1 MODELS"), like every count on the row.
    QStringList parts;
    parts << (key.allowed_models.isEmpty() ? QStringLiteral("ALL MODELS")
                                           : QString::number(key.allowed_models.size()) + QStringLiteral(" MODELS"));
    parts << (key.allowed_providers.isEmpty() ? QStringLiteral("ALL PROVIDERS")
                                              : QString::number(key.allowed_providers.size()) + QStringLiteral(" PROVIDERS"));
    QStringList zdr;
    // Listed in the same order as gateway::zdrGroups, which the loop indexes in parallel; five
    // flags match five groups. For example, Anthropic and xAI flags give "ZDR ANTHROPIC, XAI".
    const bool flags[] = {key.enforce_zdr_anthropic, key.enforce_zdr_openai, key.enforce_zdr_google, key.enforce_zdr_xai,
                          key.enforce_zdr_other};
    for (qsizetype i = 0; i < gateway::zdrGroups.size(); ++i) {
        if (flags[i])
            zdr << gateway::zdrGroups[i].toUpper();
    }
    parts << (zdr.isEmpty() ? QStringLiteral("STANDARD PRIVACY") : QStringLiteral("ZDR ") + zdr.join(QStringLiteral(", ")));
    parts << (key.content_filters.isEmpty()
                  ? QStringLiteral("NO CONTENT FILTERS")
                  : QString::number(key.content_filters.size()) + QStringLiteral(" CONTENT FILTERS"));
    return parts.join(kSep);
}

std::optional<QString> auditText(const GatewayAPIKey &key)
{
    const GatewayGuardrailEventCounts &events = key.guardrail_events;
    // The sum of block and redact counts must reach 1 before an audit line is shown.
    if (saturatingAdd(events.block, events.redact) < 1)
        return std::nullopt;
    return QStringLiteral("AUDIT · ") + QString::number(events.block) + QStringLiteral(" BLOCK · ")
        + QString::number(events.redact) + QStringLiteral(" REDACT");
}

QString lastUsedText(const GatewayAPIKey &key, const QLocale &locale, const QTimeZone &zone)
{
    // last_used_at is taken in seconds and multiplied by 1000 for milliseconds; floor rounds
    // toward the earlier millisecond. An absent or non-finite value reads as never used.
    if (!key.last_used_at || !std::isfinite(*key.last_used_at))
        return QStringLiteral("NEVER USED");
    const QDateTime at =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(*key.last_used_at * 1000)), zone);
    // The abbreviated date: the locale's long form with the month's short name and no weekday.
    QString dateFormat = locale.dateFormat(QLocale::LongFormat);
    dateFormat.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    // Drops the weekday with a following comma or period and its spaces: "dddd, MMMM d, yyyy"
    // becomes "MMM d, yyyy" after the month is shortened above.
    dateFormat.remove(QRegularExpression(QStringLiteral("d{4}[,.]?\\s*")));
    const QString date = locale.toString(at.date(), dateFormat.trimmed());
    // The shortened time: hours and minutes (some locales' short form carries seconds too).
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    // Removes ":ss", ":s", ".ss" or ".s", so "h:mm:ss AP" becomes "h:mm AP".
    timeFormat.remove(QRegularExpression(QStringLiteral("[:.]ss?")));
    const QString time = locale.toString(at.time(), timeFormat);
    return (QStringLiteral("LAST USED ") + date + QStringLiteral(", ") + time).toUpper();
}

QString gatewayBaseURL(const QUrl &relayBaseURL)
{
    // Resolving the relative "v1" replaces the last path segment unless the base ends in "/". A
    // base path of "/api/" gives "/api/v1", while "/api" gives "/v1". An invalid or empty result
    // falls back to the base URL as given.
    const QUrl resolved = relayBaseURL.resolved(QUrl(QStringLiteral("v1")));
    QString text = resolved.isValid() && !resolved.isEmpty() ? resolved.toString() : relayBaseURL.toString();
    if (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

QString gatewayRootURL(const QString &gatewayBaseURL)
{
    const QString segment = QStringLiteral("/v1");
    // Strips only an exact trailing "/v1"; any other text comes back unchanged.
    return gatewayBaseURL.endsWith(segment) ? gatewayBaseURL.chopped(segment.size()) : gatewayBaseURL;
}

namespace {

// Builds seven lines joined by "\n": the import, "import os", a blank line, the constructor,
// base_url, an api_key read from the environment, and the closing parenthesis.
QString snippet(const QString &import, const QString &constructor, const QString &baseURL)
{
    const QString quote = QStringLiteral("\"");
    return QStringList{import,
                       QStringLiteral("import os"),
                       QString(),
                       constructor,
                       QStringLiteral("    base_url=") + quote + baseURL + quote + QLatin1Char(','),
                       QStringLiteral("    api_key=os.environ[") + quote + QStringLiteral("ORVANTA_API_KEY") + quote
                           + QStringLiteral("],"),
                       QStringLiteral(")")}
        .join(QLatin1Char('\n'));
}

} // namespace

QString openAISnippet(const QString &baseURL)
{
    // The OpenAI client receives the gateway base URL unchanged, "/v1" included.
    return snippet(QStringLiteral("from openai import OpenAI"), QStringLiteral("client = OpenAI("), baseURL);
}

QString anthropicSnippet(const QString &baseURL)
{
    // That client adds "/v1/messages" to its base URL itself, so it is handed the relay's root.
    return snippet(QStringLiteral("from anthropic import Anthropic"), QStringLiteral("client = Anthropic("),
                   gatewayRootURL(baseURL));
}

} // namespace routing
