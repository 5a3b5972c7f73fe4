/*
 * Reads, saves, designates and deletes inference presets by slug. The answers for the list, a save
 * and a designation come wrapped in a data field and are unwrapped before they reach the caller. A
 * deletion ignores the answer.
 */
#include "relay/RelayClient.h"

namespace {

// The preset answers come wrapped in {"data": ...}; callers only ever see what is inside.
struct PresetListEnvelope {
    QList<InferencePreset> data;
    static constexpr auto wireFields() { return std::make_tuple(wire::field("data", &PresetListEnvelope::data)); }
};

struct PresetEnvelope {
    InferencePreset data;
    static constexpr auto wireFields() { return std::make_tuple(wire::field("data", &PresetEnvelope::data)); }
};

using EmptyBody = QMap<QString, QString>;

} // namespace

QCoro::Task<QList<InferencePreset>> RelayClient::inferencePresets() const
{
    const QString path = QStringLiteral("v1/presets");
    const PresetListEnvelope envelope = co_await get<PresetListEnvelope>(path);
    co_return envelope.data;
}

QCoro::Task<InferencePreset> RelayClient::saveInferencePreset(QString slug, PresetCaptureInput input) const
{
    // A save posts to the preset's chat/completions path; for example, slug "fast" gives
    // v1/presets/fast/chat/completions.
    const QString path = QStringLiteral("v1/presets/") + slug + QStringLiteral("/chat/completions");
    const QByteArray method = "POST";
    const PresetEnvelope envelope = co_await callRaw<PresetEnvelope>(path, method, input);
    co_return envelope.data;
}

QCoro::Task<InferencePreset> RelayClient::designatePresetVersion(QString slug, qint64 version) const
{
    // Slug "fast" with version 3 gives v1/presets/fast/versions/3/designate, which is posted with
    // an empty map as the body.
    const QString path = QStringLiteral("v1/presets/") + slug + QStringLiteral("/versions/") + QString::number(version)
                         + QStringLiteral("/designate");
    const QByteArray method = "POST";
    const EmptyBody body;
    const PresetEnvelope envelope = co_await callRaw<PresetEnvelope>(path, method, body);
    co_return envelope.data;
}

QCoro::Task<void> RelayClient::deleteInferencePreset(QString slug) const
{
    // The slug is the last path segment, and no answer is decoded.
    return sendIgnoringAnswer(QStringLiteral("v1/presets/") + slug, "DELETE", std::nullopt);
}
