// The preset form: what a form becomes on save, the rules in their order, how a stored preset
// opens, and the card's configuration line and history row.

#include "presets/PresetForm.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

using namespace presets;

namespace {

// Encodes the capture input with wire::encode, parses it back and writes the object out compactly,
// so the expected bodies compare as plain strings. QJsonObject keeps its keys sorted, which is why
// every expected body lists its keys alphabetically and the splices below must respect that order.
QString written(const PresetCaptureInput &input)
{
    return QString::fromUtf8(QJsonDocument(QJsonDocument::fromJson(wire::encode(input)).object())
                                 .toJson(QJsonDocument::Compact));
}

// Builds a stored preset whose designated version carries the given config. The version defaults
// to 3, which is the number the capture echoes back as the base version whenever a case passes a
// stored preset.
InferencePreset stored(PresetConfig config, qint64 version = 3)
{
    InferencePreset preset;
    preset.id = QStringLiteral("pre_1");
    preset.slug = QStringLiteral("code-reviewer");
    preset.designated_version.version = version;
    preset.designated_version.config = std::move(config);
    return preset;
}

// Starts from a form that passes every rule, with slug "reviewer" and model "provider/model", and
// lets each case change only the fields it is about.
PresetForm form(std::function<void(PresetForm &)> change)
{
    PresetForm f;
    f.slug = QStringLiteral("reviewer");
    f.model = QStringLiteral("provider/model");
    change(f);
    return f;
}

} // namespace

// Each case pairs a form and an optional stored preset with the slug and the exact JSON body the
// capture should produce.
TEST(PresetCapture, FormStateToBody)
{
    struct Case {
        const char *name;
        PresetForm form;
        std::optional<InferencePreset> preset;
        QString slug;
        QString body;
    };
    // The body shared by cases with no stored preset and no field set: an empty system message,
    // the model alone in the chain, every clearable field named for clearing, and the default
    // tier. It leaves off the opening brace, so a case can put keys that sort before "messages" in
    // front of it.
    const QString bare = QStringLiteral(
        R"("messages":[{"content":"","role":"system"}],"model":"provider/model","models":["provider/model"],)"
        R"("orvanta_clear_fields":["max_output_tokens","temperature","top_p","provider.sort","response_format","plugins"],)"
        R"("service_tier":"default"})");
    // The only stored plugin is response healing with no enabled flag. The form turns healing on
    // but sets no format, and the expected body sends no plugins and still names "plugins" for
    // clearing. The form's "-5" tokens value is sent unchanged, so "max_output_tokens" leaves the
    // clear list.
    PresetConfig healingOnly;
    healingOnly.plugins = QList<PresetPlugin>{{QStringLiteral("response-healing"), std::nullopt}};
    // "web" is a plugin the form has no switch for. The expected body keeps it, drops compression
    // because the form leaves compression off, and takes "plugins" out of the clear list because a
    // plugins array is sent.
    PresetConfig withOthers;
    withOthers.plugins = QList<PresetPlugin>{{QStringLiteral("web"), true}, {QStringLiteral("context-compression"), true}};
    const std::vector<Case> cases{
        {"everything neutral", form([](PresetForm &) {}), std::nullopt, "reviewer", "{" + bare},
        {"slug trimmed and lowered, base version sent", form([](PresetForm &f) { f.slug = QStringLiteral(" Code-Reviewer\n"); }),
         stored({}, 7), "code-reviewer",
         QStringLiteral(R"({"messages":[{"content":"","role":"system"}],"model":"provider/model","models":["provider/model"],)"
                        R"("orvanta_base_version":7,"orvanta_clear_fields":["max_output_tokens","temperature","top_p",)"
                        R"("provider.sort","response_format","plugins"],"service_tier":"default"})")},
        {"every field set",
         form([](PresetForm &f) {
             // Fallbacks are split on commas and trimmed, and they follow the primary in "models".
             f.fallbacks = QStringLiteral("provider/model-b, provider/model-c");
             f.serviceTier = QStringLiteral("flex");
             f.providerSort = QStringLiteral("price");
             // The system prompt goes out as typed, blanks and newline included, while the slug is
             // trimmed and lower-cased.
             f.systemPrompt = QStringLiteral("  Be terse.\n");
             // A leading plus and an exponent are accepted: "+4096" is sent as 4096 and "2e-1" as
             // 0.2.
             f.maxTokens = QStringLiteral("+4096");
             f.temperature = QStringLiteral("2e-1");
             f.topP = QStringLiteral("0.9");
             // With both switches on and a format chosen, both plugins go out enabled with
             // compression first. The clear list is empty because every clearable field is sent.
             f.contextCompression = true;
             f.responseHealing = true;
             f.responseFormat = QStringLiteral("json_object");
         }),
         std::nullopt, "reviewer",
         QStringLiteral(R"({"max_tokens":4096,"messages":[{"content":"  Be terse.\n","role":"system"}],"model":"provider/model",)"
                        R"("models":["provider/model","provider/model-b","provider/model-c"],"orvanta_clear_fields":[],)"
                        R"("plugins":[{"enabled":true,"id":"context-compression"},{"enabled":true,"id":"response-healing"}],)"
                        R"("provider":{"sort":"price"},"response_format":{"type":"json_object"},"service_tier":"flex",)"
                        R"("temperature":0.2,"top_p":0.9})")},
        {"fallbacks: empty pieces and the model dropped, repeats kept",
         form([](PresetForm &f) { f.fallbacks = QStringLiteral(",, b ,provider/model,  ,b,"); }), std::nullopt, "reviewer",
         QStringLiteral(R"({"messages":[{"content":"","role":"system"}],"model":"provider/model","models":["provider/model","b","b"],)"
                        R"("orvanta_clear_fields":["max_output_tokens","temperature","top_p","provider.sort","response_format","plugins"],)"
                        R"("service_tier":"default"})")},
        {"healing without a format is not sent", form([](PresetForm &f) { f.responseHealing = true; f.maxTokens = QStringLiteral("-5"); }),
         stored(healingOnly), "reviewer",
         QStringLiteral(R"({"max_tokens":-5,"messages":[{"content":"","role":"system"}],"model":"provider/model","models":["provider/model"],)"
                        R"("orvanta_base_version":3,"orvanta_clear_fields":["temperature","top_p","provider.sort","response_format","plugins"],)"
                        R"("service_tier":"default"})")},
        {"plugins of other kinds are merged by id, not dropped", form([](PresetForm &) {}), stored(withOthers), "reviewer",
         QStringLiteral(R"({"messages":[{"content":"","role":"system"}],"model":"provider/model","models":["provider/model"],)"
                        R"("orvanta_base_version":3,"orvanta_clear_fields":["max_output_tokens","temperature","top_p","provider.sort",)"
                        R"("response_format"],"plugins":[{"enabled":true,"id":"web"}],"service_tier":"default"})")},
    };
    // A case that fails to build prints the capture's error. The body check goes through
    // written(), so key order and number formatting follow the JSON round trip.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CaptureOutcome outcome = buildCapture(c.form, c.preset);
        ASSERT_TRUE(outcome.request) << outcome.error.toStdString();
        EXPECT_EQ(outcome.request->slug, c.slug);
        EXPECT_EQ(written(outcome.request->input), c.body);
    }
}

// Each case breaks one rule, or two to show which is reported first. An empty expected message
// means the form passes.
TEST(PresetCapture, RulesInOrder)
{
    struct Case {
        const char *name;
        PresetForm form;
        QString message;
    };
    // Slugs of 64 characters pass and 65 fail; a leading underscore or hyphen, a full stop or a
    // space also fail. The model check rejects only an empty string, so blanks pass. A number must
    // fill the whole field, so blanks, letters, a decimal comma, infinity and NaN fail.
    // 9223372036854775808, one past the largest signed 64-bit value, fails too. A temperature of 5
    // passes, so no range is enforced.
    const std::vector<Case> cases{
        {"empty slug", form([](PresetForm &f) { f.slug.clear(); }), slugMessage},
        {"slug starting with _", form([](PresetForm &f) { f.slug = QStringLiteral("_x"); }), slugMessage},
        {"slug starting with -", form([](PresetForm &f) { f.slug = QStringLiteral("-x"); }), slugMessage},
        {"slug with a full stop", form([](PresetForm &f) { f.slug = QStringLiteral("a.b"); }), slugMessage},
        {"slug of 65", form([](PresetForm &f) { f.slug = QString(65, QLatin1Char('a')); }), slugMessage},
        {"slug of 64", form([](PresetForm &f) { f.slug = QString(64, QLatin1Char('a')); }), {}},
        {"bad slug before no model", form([](PresetForm &f) { f.slug = QStringLiteral("a b"); f.model.clear(); }), slugMessage},
        {"no model", form([](PresetForm &f) { f.model.clear(); }), modelMessage},
        {"model of spaces passes", form([](PresetForm &f) { f.model = QStringLiteral("  "); }), {}},
        {"tokens with a leading space", form([](PresetForm &f) { f.maxTokens = QStringLiteral(" 4"); }), numericMessage},
        {"tokens with letters", form([](PresetForm &f) { f.maxTokens = QStringLiteral("4k"); }), numericMessage},
        {"tokens beyond 64 bits", form([](PresetForm &f) { f.maxTokens = QStringLiteral("9223372036854775808"); }), numericMessage},
        {"decimal comma", form([](PresetForm &f) { f.temperature = QStringLiteral("0,5"); }), numericMessage},
        {"top p with a trailing blank", form([](PresetForm &f) { f.topP = QStringLiteral("0.5 "); }), numericMessage},
        {"infinite temperature", form([](PresetForm &f) { f.temperature = QStringLiteral("inf"); }), numericMessage},
        {"not a number", form([](PresetForm &f) { f.topP = QStringLiteral("nan"); }), numericMessage},
        {"temperature of 5 passes", form([](PresetForm &f) { f.temperature = QStringLiteral("5"); }), {}},
    };
    // Validation needs no stored preset, and only the error text is compared.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(buildCapture(c.form, std::nullopt).error, c.message);
    }
}

TEST(PresetCapture, OpensFromTheDesignatedVersion)
{
    PresetConfig config;
    // The config has no separate model, so the first chain entry opens as the primary and the rest
    // open as fallbacks joined with ", ".
    config.models = QList<QString>{QStringLiteral("m1"), QStringLiteral("m2"), QStringLiteral("m3")};
    // A whole-number temperature opens as "1.0" and keeps its decimal point.
    config.temperature = 1;
    config.top_p = 0.95;
    config.max_output_tokens = 2048;
    config.provider = PresetStoredProvider{PresetStoredSort{QStringLiteral("latency")}};
    config.response_format = PresetResponseFormat{QStringLiteral("json_object")};
    // One compression entry is off and the other has no flag, yet the form opens with compression
    // on. An entry with no flag therefore counts as on, and that outweighs the one switched off.
    config.plugins = QList<PresetPlugin>{{QStringLiteral("context-compression"), false},
                                         {QStringLiteral("context-compression"), std::nullopt}};
    // The second argument lists the models offered. With a stored preset, the primary comes from
    // the stored config instead.
    PresetForm f = PresetForm::make(stored(config), {QStringLiteral("x")});
    EXPECT_EQ(f.slug, QStringLiteral("code-reviewer"));
    EXPECT_EQ(f.model, QStringLiteral("m1"));
    EXPECT_EQ(f.fallbacks, QStringLiteral("m2, m3"));
    EXPECT_EQ(f.temperature, QStringLiteral("1.0"));
    EXPECT_EQ(f.topP, QStringLiteral("0.95"));
    EXPECT_EQ(f.maxTokens, QStringLiteral("2048"));
    EXPECT_EQ(f.providerSort, QStringLiteral("latency"));
    EXPECT_TRUE(f.contextCompression);
    // No healing plugin is stored, so healing opens off.
    EXPECT_FALSE(f.responseHealing);
    f.responseHealing = true;
    // Choosing "text" switches healing off.
    f.setResponseFormat(QStringLiteral("text"));
    EXPECT_FALSE(f.responseHealing);
    // Choosing "json_object" afterwards does not switch healing back on.
    f.setResponseFormat(QStringLiteral("json_object"));
    EXPECT_FALSE(f.responseHealing);

    // A primary that differs from the first of the chain keeps every fallback.
    PresetConfig apart;
    apart.model = QStringLiteral("p");
    // The primary "p" is last in the stored chain. The form drops it from the fallbacks, leaving
    // "a, b", and saving puts "p" back in front: p, a, b.
    apart.models = QList<QString>{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("p")};
    const PresetForm kept = PresetForm::make(stored(apart), {});
    EXPECT_EQ(kept.fallbacks, QStringLiteral("a, b"));
    const CaptureOutcome saved = buildCapture(kept, stored(apart));
    ASSERT_TRUE(saved.request);
    EXPECT_EQ(saved.request->input.models, (QList<QString>{QStringLiteral("p"), QStringLiteral("a"), QStringLiteral("b")}));

    // A structured format keeps its schema: the capture leaves it to the stored version.
    PresetConfig structured;
    structured.model = QStringLiteral("p");
    structured.response_format = PresetResponseFormat{QStringLiteral("json_schema")};
    const PresetForm schemaForm = PresetForm::make(stored(structured), {});
    EXPECT_EQ(schemaForm.responseFormat, QStringLiteral("json_schema"));
    const CaptureOutcome schemaSaved = buildCapture(schemaForm, stored(structured));
    ASSERT_TRUE(schemaSaved.request);
    // The capture sends no response_format and does not name it for clearing, so the relay has
    // nothing that would replace the stored schema.
    EXPECT_FALSE(schemaSaved.request->input.response_format);
    EXPECT_FALSE(schemaSaved.request->input.orvanta_clear_fields.contains(QStringLiteral("response_format")));

    // A new preset starts from the first model offered.
    EXPECT_EQ(PresetForm::make(std::nullopt, {QStringLiteral("b"), QStringLiteral("a")}).model, QStringLiteral("b"));
    // With no models offered, the primary starts empty, which buildCapture rejects with
    // modelMessage.
    EXPECT_EQ(PresetForm::make(std::nullopt, {}).model, QString());
}

// The line shows the primary, then the service tier, then the optional parts, upper-cased and
// joined by " · ". With no model set, the first chain entry stands in as primary. With no model
// and no chain entries, the primary reads AUTO.
TEST(PresetCard, ConfigurationLine)
{
    // Builds a plugin entry; std::nullopt leaves the enabled flag unset.
    const auto plugin = [](const char *id, std::optional<bool> on) { return PresetPlugin{QString::fromLatin1(id), on}; };
    struct Case {
        const char *name;
        PresetConfig config;
        QString line;
    };
    std::vector<Case> cases;
    {
        PresetConfig c;
        c.models = QList<QString>{QStringLiteral("m1"), QStringLiteral("m2"), QStringLiteral("m3")};
        // m1 is shown as primary and the other two entries count as fallbacks.
        cases.push_back({"models only", c, QStringLiteral("M1 · DEFAULT · 2 MODEL FALLBACKS")});
    }
    cases.push_back({"nothing", PresetConfig{}, QStringLiteral("AUTO · DEFAULT")});
    {
        PresetConfig c;
        c.models = QList<QString>{};
        c.service_tier = QStringLiteral("flex");
        cases.push_back({"empty models", c, QStringLiteral("AUTO · FLEX")});
    }
    {
        PresetConfig c;
        // A model that is present but empty is shown as an empty primary, not as AUTO. The
        // fallback count is the chain length less one, here zero, so that part is left out.
        c.model = QStringLiteral("");
        c.models = QList<QString>{QStringLiteral("one")};
        cases.push_back({"present but empty model, one entry", c, QStringLiteral(" · DEFAULT")});
    }
    {
        PresetConfig c;
        c.model = QStringLiteral("x/y");
        // The count is the chain length less one even when the model is outside the chain: two
        // entries give 1 MODEL FALLBACKS.
        c.models = QList<QString>{QStringLiteral("a"), QStringLiteral("b")};
        // Plugin parts follow a fixed order, middle-out before response healing, whatever order
        // they are stored in. Entries with no flag count as on.
        c.plugins = QList<PresetPlugin>{plugin("response-healing", std::nullopt), plugin("context-compression", std::nullopt)};
        cases.push_back({"both plugins, compression first", c,
                         QStringLiteral("X/Y · DEFAULT · 1 MODEL FALLBACKS · MIDDLE-OUT · RESPONSE HEALING")});
    }
    {
        PresetConfig c;
        c.model = QStringLiteral("m");
        // Plugin ids match case-sensitively, so "Response-Healing" adds nothing, and neither does
        // a disabled entry.
        c.plugins = QList<PresetPlugin>{plugin("context-compression", false), plugin("Response-Healing", true)};
        cases.push_back({"off and wrong case", c, QStringLiteral("M · DEFAULT")});
    }
    {
        PresetConfig c;
        c.model = QStringLiteral("m");
        // An enabled compression entry shows middle-out even after a disabled one.
        c.plugins = QList<PresetPlugin>{plugin("context-compression", false), plugin("context-compression", true)};
        cases.push_back({"a later entry that is on", c, QStringLiteral("M · DEFAULT · MIDDLE-OUT")});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(configurationLine(c.config), c.line);
    }
}

TEST(PresetCard, HistoryFollowsTheRelayOrder)
{
    InferencePreset preset = stored({});
    for (int n : {3, 2, 1})
        preset.versions << PresetVersion{QStringLiteral("v%1").arg(n), n, {}, {}, {}, {}};
    // The designated id picks the button that reads "Vn ACTIVE"; every other version reads "ROLL
    // BACK Vn", in list order.
    preset.designated_version_id = QStringLiteral("v3");
    QList<QString> labels;
    for (const HistoryButton &b : historyButtons(preset))
        labels << b.label;
    EXPECT_EQ(labels, (QList<QString>{QStringLiteral("V3 ACTIVE"), QStringLiteral("ROLL BACK V2"), QStringLiteral("ROLL BACK V1")}));
    // A designated id that matches no version leaves every button inactive.
    preset.designated_version_id = QStringLiteral("gone");
    for (const HistoryButton &b : historyButtons(preset))
        EXPECT_FALSE(b.active);
    // The reference is "@PRESET/" followed by the slug, upper-cased.
    EXPECT_EQ(presetReference(preset), QStringLiteral("@PRESET/CODE-REVIEWER"));
}

TEST(ModelChoices, PresetAndClassifierFilters)
{
    // Builds a catalog entry; when structured is true, the "structured_output" capability is
    // added.
    const auto model = [](const char *id, const char *routing, const char *channel, bool available, bool structured) {
        RouterModel m;
        m.id = QString::fromLatin1(id);
        m.routing_model = QString::fromLatin1(routing);
        m.channel = QString::fromLatin1(channel);
        m.available = available;
        if (structured)
            m.capabilities << QStringLiteral("structured_output");
        return m;
    };
    // Builds an adapter keyed by model id; when format is true, "response_format" is added to its
    // supported parameters.
    const auto adapter = [](const char *id, bool ready, bool format) {
        RouterAdapter a;
        a.model_id = QString::fromLatin1(id);
        a.ready = ready;
        if (format)
            a.supported_parameters << QStringLiteral("response_format");
        return a;
    };
    struct Case {
        const char *name;
        QList<RouterModel> models;
        QList<RouterAdapter> adapters;
        QList<QString> classifier;
    };
    // A classifier model must be available, sit on the channel "api" exactly, offer structured
    // output, and have a ready adapter with response_format matched by model id, not routing
    // model. Any one such adapter is enough. The result holds routing models, each once and
    // sorted.
    const std::vector<Case> cases{
        {"qualifies", {model("a", "ra", "api", true, true)}, {adapter("a", true, true)}, {QStringLiteral("ra")}},
        {"adapter without response_format", {model("a", "ra", "api", true, true)}, {adapter("a", true, false)}, {}},
        {"a second adapter with it", {model("a", "ra", "api", true, true)}, {adapter("a", true, false), adapter("a", true, true)},
         {QStringLiteral("ra")}},
        {"adapter not ready", {model("a", "ra", "api", true, true)}, {adapter("a", false, true)}, {}},
        {"matched by id, not routing model", {model("a", "ra", "api", true, true)}, {adapter("ra", true, true)}, {}},
        {"channel in capitals", {model("a", "ra", "API", true, true)}, {adapter("a", true, true)}, {}},
        {"unavailable", {model("a", "ra", "api", false, true)}, {adapter("a", true, true)}, {}},
        {"no structured output", {model("a", "ra", "api", true, false)}, {adapter("a", true, true)}, {}},
        {"same routing model once, sorted",
         {model("z", "zeta", "api", true, true), model("a", "Beta", "api", true, true), model("b", "Beta", "api", true, true)},
         {adapter("a", true, true), adapter("b", true, true), adapter("z", true, true)},
         {QStringLiteral("Beta"), QStringLiteral("zeta")}},
        {"empty catalog", {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RouterCatalog catalog;
        catalog.models = c.models;
        catalog.adapters = c.adapters;
        EXPECT_EQ(classifierModelIDs(catalog), c.classifier);
    }
    RouterCatalog catalog;
    // Preset choices leave out the "cli" channel but keep models that are unavailable or lack
    // structured output. Routing models are listed once and sorted, whatever the catalog order.
    catalog.models = {model("c", "cli-model", "cli", true, true), model("b", "b-model", "api", false, false),
                      model("a", "a-model", "api", true, false), model("d", "a-model", "api", true, false)};
    EXPECT_EQ(presetModelIDs(catalog), (QList<QString>{QStringLiteral("a-model"), QStringLiteral("b-model")}));
}
