/*
 * Turns the router console's typed form fields into the values sent to the relay. Each check
 * returns either the parsed value or the message of the first rule that failed. policyFromFields
 * and checkPreview run before anything is sent. previewInput then builds the request body from the
 * fields and the numbers checkPreview read from those same fields, so the two must come from one
 * pass. checkBudgetLimit stands alone, and capText goes the other way, from a policy received from
 * the relay back to editor text.
 */
#include "routing/RouterForms.h"

#include "routing/Numbers.h"

#include <cmath>

namespace routing {

std::variant<RouterPolicy, QString> policyFromFields(const PolicyFields &fields)
{
    RouterPolicy policy;
    policy.strategy = fields.strategy;
    // An empty cap leaves max_cost_per_request unset, and capText turns an unset cap back into
    // empty text, so a policy round-trips through the editor.
    if (!fields.maxCost.isEmpty()) {
        const auto cap = readDecimal(fields.maxCost);
        // A cap the user typed and we cannot read would silently lift the limit: say so instead.
        if (!cap)
            return messages::costCap;
        policy.max_cost_per_request = *cap;
    }
    policy.fallback_enabled = fields.fallbackEnabled;
    policy.max_fallbacks = fields.maxFallbacks;
    policy.allowed_providers = fields.allowedProviders;
    return policy;
}

std::variant<PreviewNumbers, QString> checkPreview(const PreviewFields &fields)
{
    PreviewNumbers numbers;
    // Input is read before output, and both fail with the same message; a reading of -5 for either
    // fails on its sign.
    const auto input = readWholeNumber(fields.inputTokens);
    if (!input || *input < 0)
        return messages::tokens;
    const auto output = readWholeNumber(fields.outputTokens);
    if (!output || *output < 0)
        return messages::tokens;
    numbers.inputTokens = *input;
    numbers.outputTokens = *output;
    // A blank optional field stays unset, while a filled one that does not read fails at once.
    if (!fields.latencyBudget.isEmpty()) {
        numbers.latencyBudgetMs = readWholeNumber(fields.latencyBudget);
        if (!numbers.latencyBudgetMs)
            return messages::latencyBudget;
    }
    // Both preferences are read before either sign is checked: latency "-1" with throughput "abc"
    // reports throughputUnreadable, not latencyNegative.
    if (!fields.preferredLatency.isEmpty()) {
        numbers.preferredLatency = readDecimal(fields.preferredLatency);
        if (!numbers.preferredLatency)
            return messages::latencyUnreadable;
    }
    if (!fields.preferredThroughput.isEmpty()) {
        numbers.preferredThroughput = readDecimal(fields.preferredThroughput);
        if (!numbers.preferredThroughput)
            return messages::throughputUnreadable;
    }
    // "Not negative" lets minus zero through; NaN and infinity fail.
    if (numbers.preferredLatency && !(std::isfinite(*numbers.preferredLatency) && *numbers.preferredLatency >= 0))
        return messages::latencyNegative;
    if (numbers.preferredThroughput
        && !(std::isfinite(*numbers.preferredThroughput) && *numbers.preferredThroughput >= 0))
        return messages::throughputNegative;
    return numbers;
}

RoutePreviewInput previewInput(const PreviewFields &fields, const PreviewNumbers &numbers)
{
    RoutePreviewInput input;
    input.task = fields.task;
    input.input_tokens = numbers.inputTokens;
    input.estimated_output_tokens = numbers.outputTokens;
    input.latency_budget_ms = numbers.latencyBudgetMs;
    input.channel = fields.channel;
    // Any sort other than "router" counts as explicit. With "router" and both preferences blank,
    // the request carries no provider object at all.
    const bool explicitSort = fields.providerSort != QLatin1String("router");
    if (explicitSort || numbers.preferredLatency || numbers.preferredThroughput) {
        ProviderRoutingPreview provider;
        if (explicitSort)
            provider.sort = ProviderSortPreview{fields.providerSort, fields.sortPartition};
        provider.preferred_max_latency = numbers.preferredLatency;
        provider.preferred_min_throughput = numbers.preferredThroughput;
        input.provider = provider;
    }
    // The sample tool is attached only when asked for and the channel is not "cli"; with channel
    // "any" it is attached.
    if (fields.previewToolCall && fields.channel != QLatin1String("cli"))
        input.tools = QList<RoutePreviewTool>{RoutePreviewTool::sample()};
    return input;
}

std::variant<double, QString> checkBudgetLimit(const QString &text)
{
    const auto limit = readDecimal(text);
    // The negated test rejects zero, negatives and NaN alike, while infinity passes.
    if (!limit || !(*limit > 0))
        return messages::budget;
    return *limit;
}

QString capText(const RouterPolicy &policy)
{
    // An unset cap gives empty text, the same blank that policyFromFields treats as no cap.
    return policy.max_cost_per_request ? shortestDouble(*policy.max_cost_per_request) : QString();
}

} // namespace routing
