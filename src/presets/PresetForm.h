#pragma once

// The preset editor's form held as text, flags and choices, what it becomes on save (the capture
// body with its clear list), and the lines a preset card shows.

#include "relay/PresetRecords.h"
#include "relay/RouterCatalogRecords.h"

#include <QList>
#include <QString>

#include <optional>

namespace presets {

struct PresetForm {
    QString slug;
    QString model;
    QString fallbacks;
    QString serviceTier = QStringLiteral("default");
    QString providerSort = QStringLiteral("balanced");
    QString systemPrompt;
    QString maxTokens;
    QString temperature;
    QString topP;
    bool contextCompression = false;
    bool responseHealing = false;
    QString responseFormat = QStringLiteral("text");

    /// The form for a new preset (no preset) or a new version of the given one.
    static PresetForm make(const std::optional<InferencePreset> &preset, const QList<QString> &modelIDs);

    /// Choosing a response format; "text" switches the repair flag off.
    void setResponseFormat(const QString &format);
};

inline const QList<QString> serviceTiers{QStringLiteral("default"), QStringLiteral("flex"), QStringLiteral("priority")};
inline const QList<QString> providerSorts{QStringLiteral("balanced"), QStringLiteral("price"),
                                          QStringLiteral("latency"), QStringLiteral("throughput")};
inline const QList<QString> responseFormats{QStringLiteral("text"), QStringLiteral("json_object")};

/// A choice list with a stored value that is not among the values appended, so it stays selectable.
QList<QString> choicesKeeping(const QList<QString> &values, const QString &current);

struct CaptureRequest {
    QString slug;   // normalised
    PresetCaptureInput input;
};

/// The validated capture, or the first failing rule's message.
struct CaptureOutcome {
    std::optional<CaptureRequest> request;
    QString error;
};

/// Validates the form and builds the capture. `preset` is the preset being versioned (none for a
/// new one): it supplies the base version and the stored settings the form cannot show (plugins
/// of other kinds, a structured response format with its schema), which are kept.
CaptureOutcome buildCapture(const PresetForm &form, const std::optional<InferencePreset> &preset);

inline const QString slugMessage = QStringLiteral("Slug must use lowercase letters, numbers, _ or -.");
inline const QString modelMessage = QStringLiteral("Choose a primary model.");
inline const QString numericMessage = QStringLiteral("Token and sampling values must be numeric.");

/// "@PRESET/" and the slug, in capitals.
QString presetReference(const InferencePreset &preset);
/// Entries of `models` after the first; 0 when there are fewer than two.
qint64 fallbackCount(const PresetConfig &config);
/// The card's summary of a configuration: model, tier, fallbacks and the two plugin marks.
QString configurationLine(const PresetConfig &config);

struct HistoryButton {
    QString versionId;
    qint64 version = 0;
    QString label;
    bool active = false;
};
/// One button per listed version, in the relay's order.
QList<HistoryButton> historyButtons(const InferencePreset &preset);

/// The editors' model choices: `routing_model` of every "api" model, once each, in code-point order.
QList<QString> presetModelIDs(const RouterCatalog &catalog);
/// The classifier editor's choices: available "api" models with structured output that a ready
/// adapter supporting "response_format" serves (matched by model id).
QList<QString> classifierModelIDs(const RouterCatalog &catalog);

} // namespace presets
