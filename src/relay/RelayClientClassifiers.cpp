/*
 * Wraps the relay's classifier endpoints as coroutines. The list and a saved classifier are
 * decoded into private envelopes, and their data member is unwrapped before it returns. The
 * activity list is decoded directly as a list. Saving chooses create or update by whether an id is
 * given, and deletion ignores the answer.
 */
#include "relay/RelayClient.h"

#include "relay/OffThreadDecode.h"

namespace {

// The classifier list and a saved classifier come wrapped in {"data": ...}; the activity list
// does not.
struct ClassifierListEnvelope {
    QList<UsageClassifier> data;
    static constexpr auto wireFields() { return std::make_tuple(wire::field("data", &ClassifierListEnvelope::data)); }
};

struct ClassifierEnvelope {
    UsageClassifier data;
    static constexpr auto wireFields() { return std::make_tuple(wire::field("data", &ClassifierEnvelope::data)); }
};

} // namespace

QCoro::Task<QList<UsageClassifier>> RelayClient::usageClassifiers(std::stop_token stop) const
{
    Request built = request(QStringLiteral("v1/classifiers"), "GET", true);
    // The task is made first and awaited next, and the envelope's list is moved out, so the caller
    // gets the bare list; the caller's stop token is handed on to the send.
    QCoro::Task<ClassifierListEnvelope> reading = sendOffThread<ClassifierListEnvelope>(std::move(built), std::move(stop));
    ClassifierListEnvelope envelope = co_await reading;
    co_return std::move(envelope.data);
}

QCoro::Task<QList<ClassificationActivity>> RelayClient::classificationActivity(std::stop_token stop) const
{
    return sendOffThread<QList<ClassificationActivity>>(request(QStringLiteral("v1/classifiers/activity"), "GET", true), std::move(stop));
}

QCoro::Task<UsageClassifier> RelayClient::saveUsageClassifier(std::optional<QString> id, ClassifierInput input) const
{
    // With an id such as "abc" this sends PUT v1/classifiers/abc; without one it sends POST
    // v1/classifiers, so the same input type serves both create and update.
    const QString path = id ? QStringLiteral("v1/classifiers/") + *id : QStringLiteral("v1/classifiers");
    const QByteArray method = id ? QByteArray("PUT") : QByteArray("POST");
    const ClassifierEnvelope envelope = co_await callRaw<ClassifierEnvelope>(path, method, input);
    co_return envelope.data;
}

QCoro::Task<void> RelayClient::deleteUsageClassifier(QString id) const
{
    return sendIgnoringAnswer(QStringLiteral("v1/classifiers/") + id, "DELETE", std::nullopt);
}
