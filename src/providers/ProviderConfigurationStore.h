#pragma once

// The provider inventory: the lanes of providers.json as one observable list for the provider
// screens, saved and deleted together with their keychain credentials, and the relay's launch
// environment built from them.
//
// The file lies in the configuration folder, is written whole and atomically (mode 0600), with
// keys sorted and "/" written as "\/". A file that cannot be read or breaks a rule is reported
// with its path; a store made from such a file refuses to save or delete, so it never replaces
// lanes it could not read.

#include "providers/ProviderProfile.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class ProviderConfigurationStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<ProviderProfile> profiles READ profiles NOTIFY profilesChanged)
public:
    /// Reads providers.json; a file that cannot be used leaves the list empty and its error in
    /// `loadError()`.
    explicit ProviderConfigurationStore(QObject *parent = nullptr);

    QList<ProviderProfile> profiles() const { return m_profiles; }
    /// Why providers.json could not be used when this store was made; absent when it could.
    std::optional<QString> loadError() const { return m_loadError; }

    /// Validates the lane, stores a given credential (trimmed) or requires a stored one, replaces
    /// the lane of the same id or adds it, sorts by display name, writes the file and publishes the
    /// list. Throws ProviderValidationError (or the writer's error); on failure nothing changed.
    void save(const ProviderProfile &profile, const std::optional<QString> &apiKey);
    /// As save(), except that the keyring's answer is awaited however long it takes (a desktop
    /// prompt to unlock it or to choose a password for a new one may be open): the outcome, a
    /// refusal included, is known only once it answered. Throws as save() does.
    QCoro::Task<void> saveWhenKeyringAnswers(ProviderProfile profile, std::optional<QString> apiKey);
    /// Removes the lane, writes the file, and deletes the credential once no remaining lane uses
    /// it. Throws ProviderValidationError (or the writer's error); on failure nothing changed.
    void remove(const ProviderProfile &profile);
    /// Why the keyring did not `action` ("store", "delete") a credential: the `reason` it gave (see
    /// KeychainHelper::lastFailure), or that there is no keyring at all, and how to get one.
    static QString keyringRefusal(const QString &action, const QString &reason);

    /// Whether a credential is stored for the variable; absent until `readCredentials` has the
    /// keychain's answer for it.
    std::optional<bool> credentialStored(const QString &apiKeyEnv) const;
    /// Asks the keychain, without waiting, whether each variable of the lanes has a credential:
    /// once per variable for this store (saves and deletes keep the answers current), so an
    /// opening reads each once and a locked keyring prompts once. credentialsChanged() follows
    /// each answer.
    void readCredentials();

    /// Where providers.json lies; throws when the configuration folder cannot be determined.
    static QString profilesPath();
    /// The lanes of providers.json in file order; none when there is no file. Every failure is a
    /// ProviderValidationError naming the file.
    static QList<ProviderProfile> readProfiles();
    /// The rules every lane passes; throws the first that fails.
    static void validate(const ProviderProfile &profile);
    /// "ROUTER_MODELS_JSON" and one variable per stored credential; absent without a file. Lanes
    /// too long for one environment string are written to relayInventoryPath() instead, named by
    /// "ROUTER_MODELS_FILE", with "ROUTER_MODELS_JSON" left empty (so that no inherited or
    /// relay.env value stands in for them).
    static std::optional<QMap<QString, QString>> managedInventoryEnvironment();
    /// The relay's copy of a large inventory (mode 0600, beside providers.json).
    static QString relayInventoryPath();
    /// The longest one environment string may be on Linux, "NAME=value" and its closing NUL
    /// (MAX_ARG_STRLEN); a longer one makes the launch fail with E2BIG.
    static constexpr qsizetype longestEnvironmentString = 128 * 1024;

    /// The bytes of providers.json for these lanes: pretty-printed, keys sorted, "/" as "\/".
    static QByteArray encodeInventoryFile(const QList<ProviderProfile> &profiles);
    /// The relay's copy: compact, keys sorted, "/" as "\/".
    static QByteArray encodeRelayInventory(const QList<ProviderProfile> &profiles);

    /// The keychain account of a credential variable: "provider_credential_" + the name.
    static QString credentialAccount(const QString &apiKeyEnv);
    /// Names the relay's launch or its interpreter relies on; never a credential variable.
    static bool isReservedEnvironmentName(const QString &name);
    /// A credential that can travel in a request header: no control characters.
    static bool isUsableCredential(const QString &credential);
    /// Lane ids are equal when they are canonically equal texts (no trimming, no case folding).
    static bool sameId(const QString &a, const QString &b);

Q_SIGNALS:
    void profilesChanged();
    void credentialsChanged();

private:
    /// A save checked and ready to be written, once the keyring has taken its credential.
    struct PendingSave {
        QList<ProviderProfile> next;
        QString apiKeyEnv;
        QString account;
        QString key;   // trimmed; empty when the stored one is kept
    };
    PendingSave prepareSave(const ProviderProfile &profile, const std::optional<QString> &apiKey) const;
    /// Throws when the keyring did not take the given key, or when there is none and none is kept.
    static void checkKeychainStep(const PendingSave &pending, bool stored, bool hadKey);
    void commitSave(const PendingSave &pending, const std::optional<QString> &previousKey);

    static void writeProfiles(const QList<ProviderProfile> &profiles);
    static void writePrivately(const QString &path, const QByteArray &bytes, const QString &what);
    void ensureWritable() const;

    QList<ProviderProfile> m_profiles;
    std::optional<QString> m_loadError;
    QMap<QString, bool> m_credentials;
    QSet<QString> m_reading;
};
