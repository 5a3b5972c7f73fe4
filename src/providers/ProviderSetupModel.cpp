/*
 * The model behind the provider sheet's actions. Applying restarts the relay through the
 * injectable restartRelay, polls the relay client until it answers, bootstraps sign-in and ends
 * with a message. Testing sends a probe through the relay client and keeps one result line per
 * lane id. Deleting removes a lane through the store and then applies. The long work runs in
 * static coroutines that hold guarded pointers, so it goes on after the model is gone and touches
 * the model only while it still exists. A process-wide gate lets one apply run at a time, and
 * probe results are dropped whenever the store's lanes change under them.
 */
#include "providers/ProviderSetupModel.h"

#include "auth/AuthStore.h"
#include "auth/RelayProcessManager.h"
#include "providers/ProviderConfigurationStore.h"
#include "providers/ProviderFormat.h"
#include "relay/GatewayRecords.h"

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace {

/// The one apply under way in the application; a later apply waits for it to end.
class ApplyGate : public QObject {
    Q_OBJECT
public:
    // Created on first use behind a function-local static pointer with no owner, so the gate stays
    // alive for every waiting coroutine, whichever sheet has closed.
    static ApplyGate &instance()
    {
        static auto *gate = new ApplyGate();
        return *gate;
    }

    bool running = false;

    // Clears running before emitting, so a woken waiter finds the gate free; if several wake, the
    // first to resume takes it and the while loop in runApply sends the rest back to waiting.
    void release()
    {
        running = false;
        Q_EMIT released();
    }

Q_SIGNALS:
    void released();
};

// Fits the shared process manager's restart to the shape of Options::restartRelay.
QCoro::Task<void> restartSharedRelay()
{
    co_await RelayProcessManager::shared().restartAsync();
}

} // namespace

ProviderSetupModel::ProviderSetupModel(AuthStore *auth, ProviderConfigurationStore *store, QObject *parent)
    : ProviderSetupModel(auth, store, Options{}, parent)
{}

ProviderSetupModel::ProviderSetupModel(AuthStore *auth, ProviderConfigurationStore *store, Options options,
                                       QObject *parent)
    : QObject(parent)
    , m_auth(auth)
    , m_store(store)
    , m_options(std::move(options))
{
    // An Options without restartRelay, such as the default one, gets the shared relay restart; a
    // caller may pass its own instead.
    if (!m_options.restartRelay)
        m_options.restartRelay = &restartSharedRelay;
    // A providers.json that cannot be used is said at once, with its path; the store will not
    // save or delete over it.
    if (m_store) {
        // This snapshot of the lanes is what forgetChangedProbes compares against on the next
        // store change.
        m_message = m_store->loadError();
        m_profiles = m_store->profiles();
        connect(m_store, &ProviderConfigurationStore::profilesChanged, this, &ProviderSetupModel::forgetChangedProbes);
    }
}

// Example: lane "a" was tested, then its endpoint was edited; its old and new profiles differ, so
// its result is erased and changed() is emitted once. Lanes without a result are not looked at.
void ProviderSetupModel::forgetChangedProbes()
{
    // A probe result speaks for the lane as it was tested: once its endpoint (or anything else)
    // changed, or the lane went, the result goes too.
    const QList<ProviderProfile> now = m_store->profiles();
    // The returned pointers point into lists that stay unchanged until the loop ends, because
    // m_profiles is replaced only after it.
    const auto find = [](const QList<ProviderProfile> &list, const QString &id) -> const ProviderProfile * {
        for (const ProviderProfile &profile : list)
            if (profile.id == id)
                return &profile;
        return nullptr;
    };
    bool dropped = false;
    // keys() returns a copy, so removing entries inside the loop is fine.
    for (const QString &id : m_probeMessages.keys()) {
        const ProviderProfile *before = find(m_profiles, id);
        const ProviderProfile *after = find(now, id);
        if (!before || !after || !(*before == *after)) {
            m_probeMessages.remove(id);
            dropped = true;
        }
    }
    // Replaced even when nothing was dropped, so the next comparison starts from the latest lanes.
    m_profiles = now;
    if (dropped)
        Q_EMIT changed();
}

void ProviderSetupModel::setApplying(bool applying)
{
    // Emits nothing when the value is unchanged, unlike the other setters, which emit on every
    // call.
    if (m_isApplying == applying)
        return;
    m_isApplying = applying;
    Q_EMIT changed();
}

void ProviderSetupModel::setMessage(std::optional<QString> message)
{
    m_message = std::move(message);
    Q_EMIT changed();
}

void ProviderSetupModel::setProbing(std::optional<QString> modelId)
{
    m_probingModel = std::move(modelId);
    Q_EMIT changed();
}

void ProviderSetupModel::setProbeResult(const QString &modelId, std::optional<QString> text)
{
    if (text)
        m_probeMessages.insert(modelId, *text);
    else
        m_probeMessages.remove(modelId);
    Q_EMIT changed();
}

// Options are copied into the coroutine, and the model and auth go in only as guarded pointers.
QCoro::Task<void> ProviderSetupModel::applyConfiguration()
{
    // Static and handed guarded pointers: the work goes on after the sheet (and this model) closed.
    co_await runApply(QPointer<ProviderSetupModel>(this), m_auth, m_options);
}

void ProviderSetupModel::startApply()
{
    // The task is neither kept nor awaited; startApply returns while the apply goes on.
    applyConfiguration();
}

QCoro::Task<void> ProviderSetupModel::runApply(QPointer<ProviderSetupModel> model, QPointer<AuthStore> auth,
                                               Options options)
{
    // Shown as applying before the gate wait, so the sheet shows progress even while queued behind
    // another apply.
    if (model) {
        model->setApplying(true);
        model->setMessage(std::nullopt);
    }
    ApplyGate &gate = ApplyGate::instance();
    while (gate.running)
        co_await qCoro(&gate, &ApplyGate::released);
    gate.running = true;

    // Sets the message before clearing applying, and releases the gate last, so a queued apply
    // starts only after this model's final state is set.
    const auto finish = [&](std::optional<QString> message) {
        if (model) {
            model->setMessage(std::move(message));
            model->setApplying(false);
        }
        gate.release();
    };

    if (auth)
        auth->setState(AuthStore::State::checking());

    std::optional<QString> restartError;
    // A co_await is not allowed inside a catch handler, so the error is only recorded here and
    // handled after the try.
    try {
        co_await options.restartRelay();
    } catch (const std::exception &error) {
        restartError = QString::fromStdString(error.what());
    }
    if (restartError) {
        // Sign-in is still bootstrapped after a failed restart, and the launch error becomes the
        // message.
        if (auth)
            co_await auth->bootstrap();
        finish(restartError);
        co_return;
    }

    // With the defaults, 30 attempts with a 150 ms pause after each miss give about 4.5 s of
    // pauses before the apply reports notReadyMessage.
    for (int attempt = 1; attempt <= options.readinessAttempts; ++attempt) {
        bool ready = false;
        if (auth) {
            // The client is fetched again on every attempt, so one that appears during the wait is
            // used.
            const RelayClientPtr client = auth->client();
            if (client)
                ready = co_await client->isReachable();
        }
        if (ready) {
            if (auth)
                co_await auth->bootstrap();
            finish(appliedMessage);
            co_return;
        }
        co_await QCoro::sleepFor(options.readinessPause);
    }
    if (auth)
        auth->setState(AuthStore::State::relayUnreachable());
    finish(notReadyMessage);
}

// Marks the lane as probing and clears its old result before the probe starts; the probe is not
// awaited.
void ProviderSetupModel::test(const ProviderProfile &profile)
{
    setProbing(profile.id);
    setProbeResult(profile.id, std::nullopt);
    runProbe(QPointer<ProviderSetupModel>(this), m_auth, profile.id);
}

QCoro::Task<void> ProviderSetupModel::runProbe(QPointer<ProviderSetupModel> model, QPointer<AuthStore> auth,
                                               QString modelId)
{
    QString text;
    try {
        // A missing auth store or client goes through the same catch and becomes the lane's result
        // text.
        const RelayClientPtr client = auth ? auth->client() : nullptr;
        if (!client)
            throw std::runtime_error("not signed in");
        const ProviderProbeResult result = co_await client->probeProvider(modelId);
        text = ProviderFormat::probeLine(result.ok, result.latency_ms, result.cost_usd);
    } catch (const std::exception &error) {
        text = QString::fromStdString(error.what());
    }
    // If the model is gone, the finished probe's result is dropped.
    if (!model)
        co_return;
    model->setProbeResult(modelId, text);
    model->setProbing(std::nullopt);
}

// If the store throws, the error becomes the message and no apply starts; on success the lane's
// result is cleared and an apply follows.
void ProviderSetupModel::deleteProfile(const ProviderProfile &profile)
{
    try {
        m_store->remove(profile);
    } catch (const std::exception &error) {
        setMessage(QString::fromStdString(error.what()));
        return;
    }
    setProbeResult(profile.id, std::nullopt);
    startApply();
}

#include "ProviderSetupModel.moc"
