#pragma once

// What the provider sheet does besides showing lanes: apply the inventory by restarting the relay
// this application launched (then wait until it answers and sign in again), test one lane with a
// one-token probe through the relay, and delete a lane. One model per opening of the sheet; the
// work it starts runs to its end even when the sheet closes, and only one apply runs at a time in
// the whole application (a later one waits for the one under way).

#include "providers/ProviderProfile.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class AuthStore;
class ProviderConfigurationStore;

class ProviderSetupModel : public QObject {
    Q_OBJECT
public:
    struct Options {
        /// Restarts the relay this application launched; throws its launch error. Default: the
        /// shared process manager, waiting for the old relay without blocking the window.
        std::function<QCoro::Task<void>()> restartRelay;
        int readinessAttempts = 30;
        std::chrono::milliseconds readinessPause{150};
    };

    ProviderSetupModel(AuthStore *auth, ProviderConfigurationStore *store, QObject *parent = nullptr);
    ProviderSetupModel(AuthStore *auth, ProviderConfigurationStore *store, Options options, QObject *parent = nullptr);

    ProviderConfigurationStore *store() const { return m_store; }

    bool isApplying() const { return m_isApplying; }
    std::optional<QString> probingModel() const { return m_probingModel; }
    std::optional<QString> message() const { return m_message; }
    QMap<QString, QString> probeMessages() const { return m_probeMessages; }

    /// Restart, readiness wait and sign-in; every outcome ends in `message`.
    QCoro::Task<void> applyConfiguration();
    /// Starts applyConfiguration() and returns.
    void startApply();
    /// Starts a probe of the lane through the relay and returns.
    void test(const ProviderProfile &profile);
    /// Deletes the lane through the store; on success starts an apply.
    void deleteProfile(const ProviderProfile &profile);

    static inline const QString appliedMessage = QStringLiteral("Provider inventory applied to the managed relay.");
    static inline const QString notReadyMessage = QStringLiteral("The local relay did not become ready after restart.");

Q_SIGNALS:
    /// Any of isApplying, probingModel, message and probeMessages changed.
    void changed();

private:
    void setApplying(bool applying);
    void setMessage(std::optional<QString> message);
    void setProbeResult(const QString &modelId, std::optional<QString> text);
    void setProbing(std::optional<QString> modelId);
    void forgetChangedProbes();

    static QCoro::Task<void> runApply(QPointer<ProviderSetupModel> model, QPointer<AuthStore> auth, Options options);
    static QCoro::Task<void> runProbe(QPointer<ProviderSetupModel> model, QPointer<AuthStore> auth, QString modelId);

    QPointer<AuthStore> m_auth;
    ProviderConfigurationStore *m_store;
    Options m_options;
    bool m_isApplying = false;
    std::optional<QString> m_probingModel;
    std::optional<QString> m_message;
    QMap<QString, QString> m_probeMessages;
    QList<ProviderProfile> m_profiles;   // the lanes as the probe results were taken
};
