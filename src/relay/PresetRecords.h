#pragma once

// Agent preset records: stored presets with their versions, and the capture that saves a version.

#include "relay/WireCodec.h"

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

/// The stored provider sort strategy.
struct PresetStoredSort {
    QString value;

    bool operator==(const PresetStoredSort &) const = default;
};

// The relay has stored the sort both as a plain text and as an object with a "by" entry; both
// read back as one text, and it is always written as a plain text.
template<>
struct wire::Codec<PresetStoredSort> {
    static PresetStoredSort read(const QJsonValue &v, const QString &path)
    {
        if (v.isString())
            return PresetStoredSort{v.toString()};
        const auto object = Codec<QMap<QString, QString>>::read(v, path);
        return PresetStoredSort{object.value(QStringLiteral("by"), QStringLiteral("balanced"))};
    }
    static QJsonValue write(const PresetStoredSort &v, const QString &) { return v.value; }
};

struct PresetStoredProvider {
    std::optional<PresetStoredSort> sort;   // absent is not the same as "balanced"

    bool operator==(const PresetStoredProvider &) const = default;
    static constexpr auto wireFields() { return std::make_tuple(wire::field("sort", &PresetStoredProvider::sort)); }
};

struct PresetPlugin {
    QString id;   // "context-compression", "response-healing", ...
    std::optional<bool> enabled;

    bool operator==(const PresetPlugin &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &PresetPlugin::id), wire::field("enabled", &PresetPlugin::enabled));
    }
};

struct PresetResponseFormat {
    QString type;   // "json_object", ...

    bool operator==(const PresetResponseFormat &) const = default;
    static constexpr auto wireFields() { return std::make_tuple(wire::field("type", &PresetResponseFormat::type)); }
};

/// The stored settings of one version; every setting may be absent.
struct PresetConfig {
    std::optional<QString> model;
    std::optional<QList<QString>> models;   // primary model first, then the fallbacks
    std::optional<PresetStoredProvider> provider;
    std::optional<QString> service_tier;
    std::optional<qint64> max_output_tokens;
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<QList<PresetPlugin>> plugins;
    std::optional<PresetResponseFormat> response_format;

    bool operator==(const PresetConfig &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("model", &PresetConfig::model), wire::field("models", &PresetConfig::models),
                               wire::field("provider", &PresetConfig::provider),
                               wire::field("service_tier", &PresetConfig::service_tier),
                               wire::field("max_output_tokens", &PresetConfig::max_output_tokens),
                               wire::field("temperature", &PresetConfig::temperature),
                               wire::field("top_p", &PresetConfig::top_p),
                               wire::field("plugins", &PresetConfig::plugins),
                               wire::field("response_format", &PresetConfig::response_format));
    }
};

struct PresetVersion {
    QString id;
    qint64 version = 0;
    QString system_prompt;
    PresetConfig config;
    QString created_at;
    QString updated_at;

    bool operator==(const PresetVersion &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &PresetVersion::id), wire::field("version", &PresetVersion::version),
                               wire::field("system_prompt", &PresetVersion::system_prompt),
                               wire::field("config", &PresetVersion::config),
                               wire::field("created_at", &PresetVersion::created_at),
                               wire::field("updated_at", &PresetVersion::updated_at));
    }
};

struct InferencePreset {
    QString id;
    QString name;
    QString slug;     // the handle in every preset path
    QString status;   // the relay's own word
    QString designated_version_id;
    QString created_at;
    QString updated_at;
    PresetVersion designated_version;
    QList<PresetVersion> versions;

    bool operator==(const InferencePreset &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &InferencePreset::id), wire::field("name", &InferencePreset::name),
                               wire::field("slug", &InferencePreset::slug),
                               wire::field("status", &InferencePreset::status),
                               wire::field("designated_version_id", &InferencePreset::designated_version_id),
                               wire::field("created_at", &InferencePreset::created_at),
                               wire::field("updated_at", &InferencePreset::updated_at),
                               wire::field("designated_version", &InferencePreset::designated_version),
                               wire::field("versions", &InferencePreset::versions));
    }
};

/// Without a sort it is written as an empty object.
struct PresetCaptureProvider {
    std::optional<QString> sort;   // "price", "latency" or "throughput"

    static constexpr auto wireFields() { return std::make_tuple(wire::field("sort", &PresetCaptureProvider::sort)); }
};

struct PresetCaptureMessage {
    QString role;
    QString content;

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("role", &PresetCaptureMessage::role),
                               wire::field("content", &PresetCaptureMessage::content));
    }
};

/// The body of a save: a chat-completions request plus the two keys that steer versioning.
struct PresetCaptureInput {
    QString model;
    std::optional<QList<QString>> models;
    std::optional<QString> service_tier;
    std::optional<qint64> max_tokens;   // stored as "max_output_tokens"
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<PresetCaptureProvider> provider;
    std::optional<QList<PresetPlugin>> plugins;
    std::optional<PresetResponseFormat> response_format;
    QList<PresetCaptureMessage> messages;
    std::optional<qint64> orvanta_base_version;   // the designated version an edit starts from
    QList<QString> orvanta_clear_fields;          // stored settings the new version drops

    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("model", &PresetCaptureInput::model),
                               wire::field("models", &PresetCaptureInput::models),
                               wire::field("service_tier", &PresetCaptureInput::service_tier),
                               wire::field("max_tokens", &PresetCaptureInput::max_tokens),
                               wire::field("temperature", &PresetCaptureInput::temperature),
                               wire::field("top_p", &PresetCaptureInput::top_p),
                               wire::field("provider", &PresetCaptureInput::provider),
                               wire::field("plugins", &PresetCaptureInput::plugins),
                               wire::field("response_format", &PresetCaptureInput::response_format),
                               wire::field("messages", &PresetCaptureInput::messages),
                               wire::field("orvanta_base_version", &PresetCaptureInput::orvanta_base_version),
                               wire::field("orvanta_clear_fields", &PresetCaptureInput::orvanta_clear_fields));
    }
};
