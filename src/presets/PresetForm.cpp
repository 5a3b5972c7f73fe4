/*
 * Maps an inference preset's designated version onto editable form fields and builds the capture
 * request that saves a new version. It also formats card text and picks model choices from the
 * router catalog. make supplies a default for each absent config field. buildCapture checks slug,
 * model and numbers in that order, then rebuilds the model chain, plugins and response format. It
 * merges in the stored plugins the form does not show, and names each optional field the form
 * leaves unset in orvanta_clear_fields.
 */
#include "presets/PresetForm.h"

#include "routing/Numbers.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace presets {

namespace {

const QString compressionId = QStringLiteral("context-compression");
const QString healingId = QStringLiteral("response-healing");

// A plugin counts as on when it is listed with enabled true or unset; a missing list means off.
bool pluginOn(const std::optional<QList<PresetPlugin>> &plugins, const QString &id)
{
    if (!plugins)
        return false;
    return std::any_of(plugins->begin(), plugins->end(),
                       [&](const PresetPlugin &p) { return p.id == id && p.enabled.value_or(true); });
}

QList<QString> sortedUnique(QList<QString> values)
{
    // This compares by UTF-32 code points rather than QString's UTF-16 order, so characters beyond
    // the BMP sort by code point. Sorting first puts equal ids next to each other, which
    // std::unique needs to remove them.
    std::sort(values.begin(), values.end(), [](const QString &a, const QString &b) {
        return a.toStdU32String() < b.toStdU32String();
    });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

} // namespace

PresetForm PresetForm::make(const std::optional<InferencePreset> &preset, const QList<QString> &modelIDs)
{
    PresetForm form;
    // The first catalog model is kept only when the stored config names neither model nor models.
    form.model = modelIDs.isEmpty() ? QString() : modelIDs.first();
    if (!preset)
        return form;
    const PresetConfig &config = preset->designated_version.config;
    form.slug = preset->slug;
    const QList<QString> models = config.models.value_or(QList<QString>{});
    if (config.model)
        form.model = *config.model;
    else if (!models.isEmpty())
        form.model = models.first();
    QList<QString> fallbacks;
    if (config.model && !models.isEmpty() && models.first() != *config.model) {
        // The stored chain does not start with the primary: every entry is a fallback, and
        // dropping the first would lose one on the next save.
        for (const QString &entry : models)
            if (entry != *config.model)
                fallbacks << entry;
    } else {
        // Here the chain's first entry is the primary. With model a and models [a, b, c] the
        // fallbacks are "b, c"; with model x and models [a, b] they are "a, b".
        fallbacks = models.mid(1);
    }
    form.fallbacks = fallbacks.join(QStringLiteral(", "));
    form.serviceTier = config.service_tier.value_or(QStringLiteral("default"));
    // An absent provider or sort shows as balanced, which buildCapture sends as no provider.
    form.providerSort = config.provider && config.provider->sort ? config.provider->sort->value
                                                                 : QStringLiteral("balanced");
    form.systemPrompt = preset->designated_version.system_prompt;
    if (config.max_output_tokens)
        form.maxTokens = QString::number(*config.max_output_tokens);
    if (config.temperature)
        form.temperature = routing::shortestDouble(*config.temperature);
    if (config.top_p)
        form.topP = routing::shortestDouble(*config.top_p);
    form.contextCompression = pluginOn(config.plugins, compressionId);
    form.responseHealing = pluginOn(config.plugins, healingId);
    // An absent format shows as text.
    form.responseFormat = config.response_format ? config.response_format->type : QStringLiteral("text");
    return form;
}

void PresetForm::setResponseFormat(const QString &format)
{
    responseFormat = format;
    // buildCapture never sends healing with text, so the flag is cleared to keep the checkbox
    // truthful.
    if (format == QStringLiteral("text"))
        responseHealing = false;
}

QList<QString> choicesKeeping(const QList<QString> &values, const QString &current)
{
    QList<QString> result = values;
    // A current value missing from the choices, such as a model gone from the catalog, is appended
    // so it stays selectable.
    if (!current.isEmpty() && !result.contains(current))
        result << current;
    return result;
}

CaptureOutcome buildCapture(const PresetForm &form, const std::optional<InferencePreset> &preset)
{
    // A slug is a lowercase letter or digit followed by up to 63 of those, "_" or "-", so it is 1
    // to 64 characters. It is checked after trimming and lowering, so " My-Preset " passes as
    // "my-preset".
    static const QRegularExpression slugRule(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9][a-z0-9_-]{0,63}")));
    CaptureRequest request;
    request.slug = form.slug.trimmed().toLower();
    if (!slugRule.match(request.slug).hasMatch())
        return {std::nullopt, slugMessage};
    if (form.model.isEmpty())
        return {std::nullopt, modelMessage};

    std::optional<qint64> maxTokens;
    std::optional<double> temperature;
    std::optional<double> topP;
    bool readable = true;
    // An empty field means unset rather than invalid. Once one field fails, the later ones are not
    // read, since the error is returned anyway.
    if (!form.maxTokens.isEmpty())
        readable = readable && (maxTokens = routing::readWholeNumber(form.maxTokens)).has_value();
    // JSON has no infinity or NaN, so those spellings are refused like any other unreadable text.
    const auto finite = [](const QString &text) -> std::optional<double> {
        const auto value = routing::readDecimal(text);
        return value && std::isfinite(*value) ? value : std::nullopt;
    };
    if (!form.temperature.isEmpty())
        readable = readable && (temperature = finite(form.temperature)).has_value();
    if (!form.topP.isEmpty())
        readable = readable && (topP = finite(form.topP)).has_value();
    if (!readable)
        return {std::nullopt, numericMessage};

    QList<QString> models{form.model};
    // Fallbacks are trimmed, and empties and repeats of the primary are dropped; repeats among
    // fallbacks stay. With model a, the text "b, a, , c" gives [a, b, c].
    for (const QString &piece : form.fallbacks.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString entry = piece.trimmed();
        if (!entry.isEmpty() && entry != form.model)
            models << entry;
    }

    const PresetConfig *stored = preset ? &preset->designated_version.config : nullptr;
    QList<PresetPlugin> plugins;
    // The form's two plugins come first, and healing is sent only with a non-text format.
    if (form.contextCompression)
        plugins << PresetPlugin{compressionId, true};
    if (form.responseHealing && form.responseFormat != QStringLiteral("text"))
        plugins << PresetPlugin{healingId, true};
    if (stored && stored->plugins) {
        // Plugins this form does not show are kept, merged by id after the two it does.
        for (const PresetPlugin &plugin : *stored->plugins)
            if (plugin.id != compressionId && plugin.id != healingId
                && std::none_of(plugins.begin(), plugins.end(), [&](const PresetPlugin &p) { return p.id == plugin.id; }))
                plugins << plugin;
    }

    // A structured format the form cannot show (json_schema with its schema) is left to the
    // relay, which keeps it from the base version; sending only its type would drop the schema.
    const bool keepStoredFormat = stored && stored->response_format
                                  && stored->response_format->type == form.responseFormat
                                  && !responseFormats.contains(form.responseFormat);

    PresetCaptureInput &input = request.input;
    input.model = form.model;
    input.models = models;
    input.service_tier = form.serviceTier;
    input.max_tokens = maxTokens;
    input.temperature = temperature;
    input.top_p = topP;
    // Balanced sends no provider object; provider.sort is then cleared below.
    if (form.providerSort != QStringLiteral("balanced"))
        input.provider = PresetCaptureProvider{form.providerSort};
    if (!plugins.isEmpty())
        input.plugins = plugins;
    // When the stored format is kept, response_format is neither sent nor listed for clearing,
    // since the form's format is not text.
    if (form.responseFormat != QStringLiteral("text") && !keepStoredFormat)
        input.response_format = PresetResponseFormat{form.responseFormat};
    input.messages = {PresetCaptureMessage{QStringLiteral("system"), form.systemPrompt}};
    if (preset)
        input.orvanta_base_version = preset->designated_version.version;
    if (!maxTokens)
        input.orvanta_clear_fields << QStringLiteral("max_output_tokens");
    if (!temperature)
        input.orvanta_clear_fields << QStringLiteral("temperature");
    if (!topP)
        input.orvanta_clear_fields << QStringLiteral("top_p");
    if (form.providerSort == QStringLiteral("balanced"))
        input.orvanta_clear_fields << QStringLiteral("provider.sort");
    if (form.responseFormat == QStringLiteral("text"))
        input.orvanta_clear_fields << QStringLiteral("response_format");
    if (plugins.isEmpty())
        input.orvanta_clear_fields << QStringLiteral("plugins");
    return {request, QString()};
}

QString presetReference(const InferencePreset &preset)
{
    // A slug fast-chat gives "@PRESET/FAST-CHAT".
    return (QStringLiteral("@PRESET/") + preset.slug).toUpper();
}

qint64 fallbackCount(const PresetConfig &config)
{
    const qint64 count = config.models ? config.models->size() : 0;
    // The first model counts as the primary, so 3 models give 2 fallbacks, and 0 or 1 give 0.
    return count > 1 ? count - 1 : 0;
}

QString configurationLine(const PresetConfig &config)
{
    QString primary;
    if (config.model)
        primary = *config.model;
    else if (config.models && !config.models->isEmpty())
        primary = config.models->first();
    else
        primary = QStringLiteral("AUTO");
    QString line = primary.toUpper() + QStringLiteral(" · ")
                   + config.service_tier.value_or(QStringLiteral("default")).toUpper();
    if (const qint64 count = fallbackCount(config); count > 0)
        line += QStringLiteral(" · ") + QString::number(count) + QStringLiteral(" MODEL FALLBACKS");
    if (pluginOn(config.plugins, compressionId))
        line += QStringLiteral(" · MIDDLE-OUT");
    if (pluginOn(config.plugins, healingId))
        line += QStringLiteral(" · RESPONSE HEALING");
    return line;
}

QList<HistoryButton> historyButtons(const InferencePreset &preset)
{
    QList<HistoryButton> buttons;
    for (const PresetVersion &version : preset.versions) {
        HistoryButton button;
        button.versionId = version.id;
        button.version = version.version;
        // Buttons follow the versions' stored order. The active one is matched by id against
        // designated_version_id.
        button.active = version.id == preset.designated_version_id;
        button.label = button.active ? QStringLiteral("V") + QString::number(version.version) + QStringLiteral(" ACTIVE")
                                     : QStringLiteral("ROLL BACK V") + QString::number(version.version);
        buttons << button;
    }
    return buttons;
}

QList<QString> presetModelIDs(const RouterCatalog &catalog)
{
    QList<QString> ids;
    for (const RouterModel &model : catalog.models)
        if (model.channel == QStringLiteral("api"))
            ids << model.routing_model;
    return sortedUnique(ids);
}

QList<QString> classifierModelIDs(const RouterCatalog &catalog)
{
    QSet<QString> usable;
    for (const RouterAdapter &adapter : catalog.adapters)
        if (adapter.ready && adapter.supported_parameters.contains(QStringLiteral("response_format")))
            usable.insert(adapter.model_id);
    QList<QString> ids;
    for (const RouterModel &model : catalog.models)
        if (model.channel == QStringLiteral("api") && model.available
            && model.capabilities.contains(QStringLiteral("structured_output")) && usable.contains(model.id))
            ids << model.routing_model;
    return sortedUnique(ids);
}

} // namespace presets
