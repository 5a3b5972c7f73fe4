// The gateway key sheet's rules without a window: the creation form's checks in order, the
// request they give, the guardrail choices and eligibility, the key list's lines, the base URL and
// the client snippets.

#include "RouterFixtures.h"

#include "routing/GatewayKeyForms.h"

#include <gtest/gtest.h>

using namespace routing;

namespace {

// One row of the form table: what names the case in failure output, and message holds the text the
// failing check must return.
struct FormCase {
    const char *what;
    KeyFormFields fields;
    QList<ContentFilterDraft> filters;
    std::optional<QString> message;   // none: passes
};

// These helpers set a single field and leave the rest at their initial values, so only that field
// is under test.
KeyFormFields withLimit(const QString &limit)
{
    KeyFormFields fields;
    fields.limit = limit;
    return fields;
}

KeyFormFields withRequests(const QString &text)
{
    KeyFormFields fields;
    fields.requestsPerMinute = text;
    return fields;
}

KeyFormFields withTokens(const QString &text)
{
    KeyFormFields fields;
    fields.tokensPerMinute = text;
    return fields;
}

// A filter draft blocks unless another action is given.
ContentFilterDraft filter(const QString &name, const QString &pattern, const QString &action = QStringLiteral("block"))
{
    ContentFilterDraft draft;
    draft.name = name;
    draft.pattern = pattern;
    draft.action = action;
    return draft;
}

// A bare active key with lifetime reset and no limits, usage or guardrails, the base that each
// list-line case changes.
GatewayAPIKey key()
{
    GatewayAPIKey k;
    k.id = QStringLiteral("gk_1");
    k.name = QStringLiteral("Local SDK");
    k.prefix = QStringLiteral("ovk_12345678");
    k.reset_interval = QStringLiteral("lifetime");
    k.status = QStringLiteral("active");
    return k;
}

} // namespace

TEST(GatewayForm, ChecksInOrderWithTheirMessages)
{
    // Expected texts are the gatewayMessages constants themselves, so the cases check which check
    // fires, not its wording.
    const QString spend = gatewayMessages::spendLimit;
    const QString requests = gatewayMessages::requests;
    const QString tokens = gatewayMessages::tokens;
    const QString fields = gatewayMessages::filterFields;
    const QString names = gatewayMessages::filterNames;
    // Limit and requests both wrong: the spend check comes first, so its message is the one
    // returned.
    KeyFormFields badBoth = withLimit(QStringLiteral("0"));
    badBoth.requestsPerMinute = QStringLiteral("0");
    // A blank or whitespace-only limit means none; a set limit must be a positive, finite number
    // with no spaces, grouping or currency sign, though ".5" and "2.5e1" pass. Requests allow
    // spaces around and a plus sign but only whole numbers from 1 to 1,000,000; tokens go up to
    // 1,000,000,000, and a value too big for 64 bits fails the same way. A filter needs a trimmed
    // name and a non-empty pattern, one space being enough; names clash after trimming and
    // canonical normalisation but not across case, and the empty-field check wins over a clash.
    const QList<FormCase> cases = {
        {"initial form", {}, {}, std::nullopt},
        {"limit blank", withLimit(QString()), {}, std::nullopt},
        {"limit spaces only", withLimit(QStringLiteral("   ")), {}, std::nullopt},
        {"limit line break only", withLimit(QStringLiteral("\n")), {}, std::nullopt},
        {"limit 25", withLimit(QStringLiteral("25")), {}, std::nullopt},
        {"limit 25.00", withLimit(QStringLiteral("25.00")), {}, std::nullopt},
        {"limit .5", withLimit(QStringLiteral(".5")), {}, std::nullopt},
        {"limit 2.5e1", withLimit(QStringLiteral("2.5e1")), {}, std::nullopt},
        {"limit 0", withLimit(QStringLiteral("0")), {}, spend},
        {"limit -3", withLimit(QStringLiteral("-3")), {}, spend},
        {"limit nan", withLimit(QStringLiteral("nan")), {}, spend},
        {"limit inf", withLimit(QStringLiteral("inf")), {}, spend},
        {"limit 1,000", withLimit(QStringLiteral("1,000")), {}, spend},
        {"limit $5", withLimit(QStringLiteral("$5")), {}, spend},
        {"limit space before", withLimit(QStringLiteral(" 25")), {}, spend},
        {"limit space after", withLimit(QStringLiteral("25 ")), {}, spend},
        {"requests blank", withRequests(QString()), {}, std::nullopt},
        {"requests spaced", withRequests(QStringLiteral(" 60 ")), {}, std::nullopt},
        {"requests +5", withRequests(QStringLiteral("+5")), {}, std::nullopt},
        {"requests 1000000", withRequests(QStringLiteral("1000000")), {}, std::nullopt},
        {"requests 0", withRequests(QStringLiteral("0")), {}, requests},
        {"requests -1", withRequests(QStringLiteral("-1")), {}, requests},
        {"requests 1000001", withRequests(QStringLiteral("1000001")), {}, requests},
        {"requests 1e3", withRequests(QStringLiteral("1e3")), {}, requests},
        {"requests 60.0", withRequests(QStringLiteral("60.0")), {}, requests},
        {"tokens 1000000000", withTokens(QStringLiteral("1000000000")), {}, std::nullopt},
        {"tokens 1000000001", withTokens(QStringLiteral("1000000001")), {}, tokens},
        {"tokens beyond 64 bits", withTokens(QStringLiteral("99999999999999999999")), {}, tokens},
        {"bad limit and requests", badBoth, {}, spend},
        {"filter without name", {}, {filter(QStringLiteral("  "), QStringLiteral("x"))}, fields},
        {"filter without pattern", {}, {filter(QStringLiteral("PII"), QString())}, fields},
        {"pattern of one space", {}, {filter(QStringLiteral("PII"), QStringLiteral(" "))}, std::nullopt},
        {"PII and PII with a space", {}, {filter(QStringLiteral("PII"), QStringLiteral("a")), filter(QStringLiteral("PII "), QStringLiteral("b"))}, names},
        {"PII and pii", {}, {filter(QStringLiteral("PII"), QStringLiteral("a")), filter(QStringLiteral("pii"), QStringLiteral("b"))}, std::nullopt},
        {"canonically equal names", {}, {filter(QStringLiteral("Caf\u00e9"), QStringLiteral("a")), filter(QStringLiteral("Cafe\u0301"), QStringLiteral("b"))}, names},
        {"empty name before duplicates", {}, {filter(QString(), QStringLiteral("a")), filter(QStringLiteral("x"), QStringLiteral("b")), filter(QStringLiteral("x"), QStringLiteral("c"))}, fields},
    };
    for (const FormCase &c : cases) {
        GuardrailSelection selection;
        selection.contentFilters = c.filters;
        // checkKeyForm returns either the first failing check's message or the request to send.
        const auto result = checkKeyForm(c.fields, selection);
        if (c.message) {
            // ASSERT stops the whole table at the first case that wrongly passes.
            ASSERT_TRUE(std::holds_alternative<QString>(result)) << c.what;
            EXPECT_EQ(std::get<QString>(result), *c.message) << c.what;
        } else {
            EXPECT_TRUE(std::holds_alternative<GatewayAPIKeyInput>(result))
                << c.what << ": " << std::get<QString>(result).toStdString();
        }
    }
}

TEST(GatewayForm, TheInitialFormAsksForTheDefaults)
{
    // An untouched form is not empty: its initial fields still give rate limits and an expiry,
    // while the blank limit and the empty selection are left out of the request.
    const auto result = checkKeyForm({}, {});
    ASSERT_TRUE(std::holds_alternative<GatewayAPIKeyInput>(result));
    const GatewayAPIKeyInput input = std::get<GatewayAPIKeyInput>(result);
    EXPECT_EQ(input.name, QStringLiteral("Local SDK"));
    EXPECT_FALSE(input.limitUSD);
    EXPECT_EQ(input.resetInterval, QStringLiteral("lifetime"));
    EXPECT_EQ(input.requestsPerMinute, 60);
    EXPECT_EQ(input.tokensPerMinute, 100000);
    EXPECT_TRUE(input.allowedModels.isEmpty());
    EXPECT_TRUE(input.allowedProviders.isEmpty());
    EXPECT_TRUE(input.contentFilters.isEmpty());
    EXPECT_TRUE(input.enforceZDRGroups.isEmpty());
    EXPECT_EQ(input.expiresInDays, 90);
}

TEST(GatewayForm, ValuesAreTrimmedSortedAndLeftOutWhenBlank)
{
    KeyFormFields fields;
    // The name loses its spaces and line break at both ends, and "2.5e1" is read as 25.
    fields.name = QStringLiteral("  CI key \n");
    fields.limit = QStringLiteral("2.5e1");
    fields.resetInterval = QStringLiteral("monthly");
    fields.requestsPerMinute = QStringLiteral(" 120 ");
    // A blank tokens field leaves the rate out of the request, unlike the untouched form that
    // gives 100,000, so that default lives in the field's initial text.
    fields.tokensPerMinute = QString();
    // "never" leaves the expiry out; "365" below asks for 365 days.
    fields.expiry = QStringLiteral("never");
    GuardrailSelection selection;
    selection.selectedModels = {QStringLiteral("b"), QStringLiteral("a")};
    selection.selectedProviders = {QStringLiteral("zeta"), QStringLiteral("Alpha")};
    selection.enforceZDRGroups = {QStringLiteral("xai")};
    // Only the filter's name is trimmed; the pattern keeps its spaces, which can matter to a
    // match.
    selection.contentFilters = {filter(QStringLiteral(" PII "), QStringLiteral(" secret "), QStringLiteral("redact"))};
    const GatewayAPIKeyInput input = std::get<GatewayAPIKeyInput>(checkKeyForm(fields, selection));
    EXPECT_EQ(input.name, QStringLiteral("CI key"));
    EXPECT_EQ(input.limitUSD, 25.0);
    EXPECT_EQ(input.resetInterval, QStringLiteral("monthly"));
    EXPECT_EQ(input.requestsPerMinute, 120);
    EXPECT_FALSE(input.tokensPerMinute);
    EXPECT_FALSE(input.expiresInDays);
    // Models and providers are sent sorted, whatever order they were picked in.
    EXPECT_EQ(input.allowedModels, (QList<QString>{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(input.allowedProviders, (QList<QString>{QStringLiteral("Alpha"), QStringLiteral("zeta")}));
    EXPECT_EQ(input.enforceZDRGroups, (QSet<QString>{QStringLiteral("xai")}));
    ASSERT_EQ(input.contentFilters.size(), 1);
    EXPECT_EQ(input.contentFilters[0].name, QStringLiteral("PII"));
    EXPECT_EQ(input.contentFilters[0].pattern, QStringLiteral(" secret "));
    EXPECT_EQ(input.contentFilters[0].action, QStringLiteral("redact"));
    fields.expiry = QStringLiteral("365");
    EXPECT_EQ(std::get<GatewayAPIKeyInput>(checkKeyForm(fields, selection)).expiresInDays, 365);
}

TEST(GatewayKeyList, LinesOfARow)
{
    GatewayAPIKey bare = key();
    // A key with no limit shows only its lifetime spend.
    EXPECT_EQ(usageText(bare), QStringLiteral("$0.0000 LIFETIME · NO KEY LIMIT"));
    // The locale is passed in so the grouping of thousands does not hang on the machine's
    // settings.
    EXPECT_EQ(rateLimitText(bare, QLocale(QLocale::English, QLocale::UnitedStates)), QStringLiteral("UNLIMITED RPM · UNLIMITED TPM"));
    EXPECT_EQ(guardrailText(bare), QStringLiteral("ALL MODELS · ALL PROVIDERS · STANDARD PRIVACY · NO CONTENT FILTERS"));
    // No audit line at all while no guardrail event is counted.
    EXPECT_FALSE(auditText(bare));
    EXPECT_EQ(lastUsedText(bare), QStringLiteral("NEVER USED"));

    GatewayAPIKey full = key();
    full.limit_usd = 25;
    full.reset_interval = QStringLiteral("monthly");
    full.spent_usd = 1.5;
    full.lifetime_spent_usd = 3.25;
    full.requests_per_minute = 60;
    full.tokens_per_minute = 100000;
    full.allowed_models = {QStringLiteral("a"), QStringLiteral("b")};
    full.enforce_zdr_xai = true;
    full.enforce_zdr_anthropic = true;
    full.content_filters = {GatewayContentFilter{QStringLiteral("PII"), QStringLiteral("x"), QStringLiteral("block")}};
    full.guardrail_events.block = 2;
    // The period spend is shown against the limit and the lifetime spend after it, each with four
    // decimals.
    EXPECT_EQ(usageText(full), QStringLiteral("MONTHLY $1.5000 / $25.0000 · $3.2500 LIFETIME"));
    EXPECT_EQ(rateLimitText(full, QLocale(QLocale::English, QLocale::UnitedStates)), QStringLiteral("60 RPM · 100,000 TPM"));
    EXPECT_EQ(rateLimitText(full, QLocale(QLocale::German, QLocale::Germany)), QStringLiteral("60 RPM · 100.000 TPM"));
    EXPECT_EQ(guardrailText(full), QStringLiteral("2 MODELS · ALL PROVIDERS · ZDR ANTHROPIC, XAI · 1 CONTENT FILTERS"));
    EXPECT_EQ(auditText(full), QStringLiteral("AUDIT · 2 BLOCK · 0 REDACT"));
    // Set in member order, block first, then redact.
    full.guardrail_events = {0, 1};
    EXPECT_EQ(auditText(full), QStringLiteral("AUDIT · 0 BLOCK · 1 REDACT"));
    full.enforce_zdr_openai = full.enforce_zdr_google = full.enforce_zdr_other = true;
    full.allowed_providers = {QStringLiteral("p")};
    // ZDR groups are named in one fixed order, anthropic, openai, google, xai, other, not the
    // order the flags were set in.
    EXPECT_EQ(guardrailText(full), QStringLiteral("2 MODELS · 1 PROVIDERS · ZDR ANTHROPIC, OPENAI, GOOGLE, XAI, OTHER · "
                                                  "1 CONTENT FILTERS"));

    full.last_used_at = 1769850902.5;   // 2026-01-31 09:15:02 UTC
    // Locale and time zone are passed in so the text does not depend on the machine; seconds are
    // dropped, and a zone 3600 s east moves 9:15 to 10:15.
    EXPECT_EQ(lastUsedText(full, QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone::utc()),
              QStringLiteral("LAST USED JAN 31, 2026, 9:15 AM"));
    EXPECT_EQ(lastUsedText(full, QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone(3600)),
              QStringLiteral("LAST USED JAN 31, 2026, 10:15 AM"));
    // The C locale gives day-first order and a 24-hour clock.
    EXPECT_EQ(lastUsedText(full, QLocale::c(), QTimeZone::utc()), QStringLiteral("LAST USED 31 JAN 2026, 09:15"));
}

TEST(GatewayGuardrails, GroupsFollowTheFirstFamilyFound)
{
    // Builds a fixture model with only its id and provider set, and returns the group the
    // guardrails put it in.
    auto group = [](const char *provider, const char *id) {
        RouterModel model = fixtures::model(QString::fromLatin1(id));
        model.provider = QString::fromLatin1(provider);
        return guardrailGroup(model);
    };
    // A family is found from the model id or the provider, "vertex" with a claude id going to
    // anthropic and with another id to google; providers match without regard to case, and a model
    // with no family falls to "other".
    EXPECT_EQ(group("anthropic", "model-a"), QStringLiteral("anthropic"));
    EXPECT_EQ(group("vertex", "claude-x"), QStringLiteral("anthropic"));
    EXPECT_EQ(group("acme", "gpt-x"), QStringLiteral("openai"));
    EXPECT_EQ(group("local", "echo1"), QStringLiteral("openai"));
    EXPECT_EQ(group("vertex", "model-b"), QStringLiteral("google"));
    EXPECT_EQ(group("x-ai", "grok-x"), QStringLiteral("xai"));
    EXPECT_EQ(group("local", "tiny-model"), QStringLiteral("other"));
    EXPECT_EQ(group("OpenAI", "m"), QStringLiteral("openai"));
}

TEST(GatewayGuardrails, ChoicesEligibilityAndSummary)
{
    RouterModel claude = fixtures::model(QStringLiteral("claude-a"));
    claude.provider = QStringLiteral("anthropic");
    // claude-a and gpt-a share the endpoint slug "shared"; claude-b keeps the fixture's own slug
    // and gets no adapter.
    claude.endpoint_slug = QStringLiteral("shared");
    RouterModel claudeNoAdapter = fixtures::model(QStringLiteral("claude-b"));
    claudeNoAdapter.provider = QStringLiteral("anthropic");
    RouterModel gpt = fixtures::model(QStringLiteral("gpt-a"));
    gpt.provider = QStringLiteral("Zed");
    gpt.routing_model = QStringLiteral("shared-model");
    gpt.endpoint_slug = QStringLiteral("shared");
    RouterModel cli = fixtures::model(QStringLiteral("cli-lane"), QStringLiteral("cli"));
    RouterModel other = fixtures::model(QStringLiteral("tiny"), QStringLiteral("api"), false);
    const QList<RouterModel> models = {claude, claudeNoAdapter, gpt, cli, other};
    QMap<QString, RouterAdapter> adapters;
    // Adapters are keyed by model id; claude-a's data policy reads "zdr", gpt-a's "ZDR".
    RouterAdapter zdr;
    zdr.model_id = claude.id;
    zdr.data_policy = QStringLiteral("zdr");
    adapters.insert(claude.id, zdr);
    RouterAdapter shouting;
    shouting.model_id = gpt.id;
    shouting.data_policy = QStringLiteral("ZDR");
    adapters.insert(gpt.id, shouting);

    EXPECT_EQ(apiModels(models).size(), 4);   // the command-line lane is not one; availability plays no part
    // Provider names and endpoint slugs of the API lanes, sorted with duplicates dropped; "Zed"
    // before "anthropic" shows the sort goes by character code, upper case first, and the
    // fixture's own names such as "tiny-endpoint" and "tiny-provider" appear too.
    EXPECT_EQ(availableProviders(models),
              (QStringList{QStringLiteral("Zed"), QStringLiteral("anthropic"), QStringLiteral("claude-b-endpoint"),
                           QStringLiteral("shared"), QStringLiteral("tiny-endpoint"), QStringLiteral("tiny-provider")}));
    // A lane's routing model stands in for its id where set, so gpt-a offers "shared-model".
    EXPECT_EQ(modelChoices(models), (QStringList{QStringLiteral("claude-a"), QStringLiteral("claude-b"),
                                                 QStringLiteral("shared-model"), QStringLiteral("tiny")}));

    GuardrailSelection selection;
    // With nothing chosen no rule applies and all four API lanes stay eligible.
    EXPECT_EQ(guardrailSelectionSummary(models, adapters, selection), QStringLiteral("unrestricted"));
    EXPECT_EQ(eligibilityText(models, adapters, selection), QStringLiteral("ELIGIBILITY PREVIEW · 4 OF 4 API LANES"));
    selection.enforceZDRGroups = {QStringLiteral("anthropic"), QStringLiteral("openai")};
    auto ids = [&] {
        QStringList out;
        for (const RouterModel &m : eligibleModels(models, adapters, selection))
            out << m.id;
        return out;
    };
    // ZDR for anthropic and openai: claude-a has a "zdr" adapter and stays, claude-b has none, and
    // gpt-a's "ZDR" does not count, so the policy match is exact; tiny is in "other", which is not
    // enforced.
    EXPECT_EQ(ids(), (QStringList{QStringLiteral("claude-a"), QStringLiteral("tiny")}));
    selection.enforceZDRGroups.clear();
    selection.selectedProviders = {QStringLiteral("shared")};   // an endpoint slug
    EXPECT_EQ(ids(), (QStringList{QStringLiteral("claude-a"), QStringLiteral("gpt-a")}));
    selection.selectedModels = {QStringLiteral("shared-model")};   // by routing model
    EXPECT_EQ(ids(), (QStringList{QStringLiteral("gpt-a")}));
    selection.selectedModels = {QStringLiteral("claude-a")};       // by id
    selection.contentFilters = {filter(QStringLiteral("f"), QStringLiteral("x"))};
    // Content filters narrow no lane.
    EXPECT_EQ(ids(), (QStringList{QStringLiteral("claude-a")}));
    // One provider, one model and one filter make 3 rules.
    EXPECT_EQ(guardrailSelectionSummary(models, adapters, selection), QStringLiteral("3 rules · 1 lanes"));
    EXPECT_TRUE(hasGuardrails(selection));
    selection.selectedModels = {QStringLiteral("nothing")};
    EXPECT_EQ(eligibilityText(models, adapters, selection), QStringLiteral("ELIGIBILITY PREVIEW · 0 OF 4 API LANES"));

    // Counts keep their plural for 1.
    const GuardrailSelection one{{QStringLiteral("claude-a")}, {}, {}, {}};
    // The aggregate fills selectedModels first; one model makes one rule.
    EXPECT_EQ(guardrailSelectionSummary(models, adapters, one), QStringLiteral("1 rules · 1 lanes"));
    // Lanes are counted over the models passed in, here only claude.
    EXPECT_EQ(eligibilityText({claude}, adapters, one), QStringLiteral("ELIGIBILITY PREVIEW · 1 OF 1 API LANES"));
}

TEST(GatewayEndpoint, BaseURLAndSnippets)
{
    EXPECT_EQ(gatewayBaseURL(QUrl(QStringLiteral("http://127.0.0.1:8787/"))), QStringLiteral("http://127.0.0.1:8787/v1"));
    EXPECT_EQ(gatewayBaseURL(QUrl(QStringLiteral("http://h/relay/"))), QStringLiteral("http://h/relay/v1"));
    EXPECT_EQ(gatewayBaseURL(QUrl(QStringLiteral("http://h/relay"))), QStringLiteral("http://h/v1"));
    // The OpenAI snippet takes the base URL as it is and reads the key from the environment.
    EXPECT_EQ(openAISnippet(QStringLiteral("http://127.0.0.1:8787/v1")),
              QStringLiteral("from openai import OpenAI\nimport os\n\nclient = OpenAI(\n"
                             "    base_url=\"http://127.0.0.1:8787/v1\",\n"
                             "    api_key=os.environ[\"ORVANTA_API_KEY\"],\n)"));
    // The Anthropic client adds "/v1/messages" itself: its snippet shows the relay's root.
    EXPECT_EQ(anthropicSnippet(QStringLiteral("http://127.0.0.1:8787/v1")),
              QStringLiteral("from anthropic import Anthropic\nimport os\n\nclient = Anthropic(\n"
                             "    base_url=\"http://127.0.0.1:8787\",\n"
                             "    api_key=os.environ[\"ORVANTA_API_KEY\"],\n)"));
    const struct {
        const char *relay;
        const char *root;
    } roots[] = {
        {"http://127.0.0.1:8787/", "http://127.0.0.1:8787"},
        {"http://h/relay/", "http://h/relay"},
        {"http://h/relay", "http://h"},
        {"https://h:9/a/b/", "https://h:9/a/b"},
    };
    // For each relay URL the root is the base URL with its final "/v1" removed, and each snippet
    // must show its own one of the two.
    for (const auto &row : roots) {
        const QString base = gatewayBaseURL(QUrl(QString::fromLatin1(row.relay)));
        EXPECT_EQ(gatewayRootURL(base), QString::fromLatin1(row.root)) << row.relay;
        EXPECT_TRUE(anthropicSnippet(base).contains(QStringLiteral("base_url=\"%1\",").arg(QString::fromLatin1(row.root))));
        EXPECT_TRUE(openAISnippet(base).contains(QStringLiteral("base_url=\"%1\",").arg(base)));
    }
    // A base URL that does not end in the segment is left whole.
    EXPECT_EQ(gatewayRootURL(QStringLiteral("http://h/v1x")), QStringLiteral("http://h/v1x"));
}
