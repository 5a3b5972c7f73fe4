/*
 * Keeps the provider lanes in a JSON file in the config folder and each lane's API key in the
 * desktop keyring, under an account derived from the lane's credential variable. The constructor
 * reads and validates the file once; a load error is kept, and it blocks every later write. Saving
 * validates the lane, stores the key, and writes the file, putting the previous key back if the
 * write fails. Removal writes the file first and deletes the key only when no other lane uses it.
 * managedInventoryEnvironment rereads the file and builds the relay launch's variables: the lanes,
 * inline or through a private copy file, plus each stored key.
 */
#include "providers/ProviderConfigurationStore.h"

#include "platform/KeychainHelper.h"
#include "platform/ConfigFolder.h"

#include <qcoro/qcorotask.h>

#include <QCollator>
#include <QPointer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace {

const QString kFileName = QStringLiteral("providers.json");
const QString kRelayCopyName = QStringLiteral("relay-lanes.json");
// The relay launch receives the lanes either inline in the first variable or, when they are too
// long for one environment string, as a file path in the second.
const QString kLanesVariable = QStringLiteral("ROUTER_MODELS_JSON");
const QString kLanesFileVariable = QStringLiteral("ROUTER_MODELS_FILE");

// Wraps a path, written with native separators, in curly quotes for the user-facing messages
// below.
QString quoted(const QString &path)
{
    return QStringLiteral("“%1”").arg(QDir::toNativeSeparators(path));
}

// Every problem with the inventory file becomes a ProviderValidationError that names the file and
// gives the reason.
[[noreturn]] void throwUnusable(const QString &path, const QString &detail)
{
    throw ProviderValidationError(
        QStringLiteral("The provider inventory %1 cannot be used: %2").arg(quoted(path), detail));
}

/// The codec's own detail, without its opening words (which speak of a relay answer).
QString decodeDetail(const wire::JsonDecodeError &error)
{
    // Only the first ": " splits the text: "answer: missing key: id" gives "missing key: id", and
    // text without a colon is returned whole.
    const QString text = QString::fromStdString(error.what());
    const qsizetype colon = text.indexOf(QStringLiteral(": "));
    return colon < 0 ? text : text.mid(colon + 2);
}

QByteArray withEscapedSlashes(QByteArray json)
{
    // A "/" can only stand inside a string here: keys never hold one and JSON has no comments.
    return json.replace("/", "\\/");
}

QJsonArray toArray(const QList<ProviderProfile> &profiles)
{
    return wire::toJson(profiles).toArray();
}

bool isText(const QString &text)
{
    // False for text with an unpaired surrogate, which has no faithful UTF-8 form.
    return QStringView(text).isValidUtf16();
}

bool encodable(const ProviderProfile &p)
{
    // Optional fields count as empty text. The two lists are checked item by item along with the
    // plain fields.
    const QStringList texts = {p.id, p.routing_model.value_or(QString()), p.service_tier.value_or(QString()),
                               p.provider, p.display_name, p.endpoint, p.api_key_env, p.upstream_model,
                               p.data_policy};
    return std::all_of(texts.begin(), texts.end(), isText)
           && std::all_of(p.capabilities.begin(), p.capabilities.end(), isText)
           && std::all_of(p.supported_parameters.begin(), p.supported_parameters.end(), isText);
}

} // namespace

ProviderConfigurationStore::ProviderConfigurationStore(QObject *parent)
    : QObject(parent)
{
    try {
        // A failed read leaves the list empty and keeps the message in m_loadError, which makes
        // ensureWritable refuse every write for this store's lifetime.
        m_profiles = readProfiles();
    } catch (const std::exception &error) {
        m_loadError = QString::fromStdString(error.what());
    }
}

QString ProviderConfigurationStore::profilesPath()
{
    return QDir(ConfigFolder::path()).filePath(kFileName);
}

QString ProviderConfigurationStore::relayInventoryPath()
{
    return QDir(ConfigFolder::path()).filePath(kRelayCopyName);
}

QString ProviderConfigurationStore::credentialAccount(const QString &apiKeyEnv)
{
    // For example, "MY_API_KEY" is kept under the account "provider_credential_MY_API_KEY", so
    // lanes that share a variable share one keyring entry.
    return QStringLiteral("provider_credential_") + apiKeyEnv;
}

bool ProviderConfigurationStore::isReservedEnvironmentName(const QString &name)
{
    // The launch's own variables (and the relay's other settings), the inventory itself, and what
    // the loader and the interpreter read before the relay runs a line.
    static const QStringList names = {kLanesVariable, kLanesFileVariable, QStringLiteral("PATH"),
                                      QStringLiteral("HOME")};
    static const QStringList prefixes = {QStringLiteral("TESK_RELAY_"), QStringLiteral("LD_"),
                                         QStringLiteral("PYTHON")};
    // Names match whole and case-sensitively, while prefixes match the start: "LD_PRELOAD" and
    // "PYTHONPATH" are reserved, but "PATHS" is not.
    return names.contains(name)
           || std::any_of(prefixes.begin(), prefixes.end(), [&](const QString &p) { return name.startsWith(p); });
}

bool ProviderConfigurationStore::isUsableCredential(const QString &credential)
{
    // Any character in the Unicode control category, such as a tab or a line feed, makes the
    // credential unusable; an empty string passes.
    return std::none_of(credential.begin(), credential.end(),
                        [](QChar c) { return c.category() == QChar::Other_Control; });
}

bool ProviderConfigurationStore::sameId(const QString &a, const QString &b)
{
    // The exact compare is the fast path. Under NFC, "é" as one code point equals "e" followed by
    // a combining acute accent.
    return a == b || a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

// Checks a single lane and throws at the first rule it breaks; clashing ids across lanes are
// handled by readProfiles and prepareSave.
void ProviderConfigurationStore::validate(const ProviderProfile &p)
{
    const auto blank = [](const QString &text) { return text.trimmed().isEmpty(); };
    if (blank(p.id) || blank(p.clientModel()) || blank(p.provider) || blank(p.display_name) || blank(p.upstream_model))
        throw ProviderValidationError(
            QStringLiteral("Lane id, client model, provider, display name, and upstream model are required."));

    const QString tier = p.tier();
    if (tier != QLatin1String("default") && tier != QLatin1String("flex") && tier != QLatin1String("priority"))
        throw ProviderValidationError(QStringLiteral("Service tier must be default, flex, or priority."));

    // StrictMode makes malformed URL text invalid instead of being silently corrected; the scheme
    // and host are lowercased before they are compared.
    const QUrl url(p.endpoint, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || host.isEmpty())
        throw ProviderValidationError(QStringLiteral("Endpoint must be an absolute HTTP(S) URL."));
    if (scheme != QLatin1String("https") && host != QLatin1String("127.0.0.1") && host != QLatin1String("localhost")
        && host != QLatin1String("::1"))
        throw ProviderValidationError(QStringLiteral("Provider endpoints must use HTTPS unless they are loopback-only."));

    // Anchored at both ends: "$" alone would also take a name that ends in a line break.
    static const QRegularExpression credentialName(QRegularExpression::anchoredPattern(QStringLiteral("[A-Z][A-Z0-9_]{2,127}")));
    // The name must be 3 to 128 characters long and start with an uppercase letter: "AB" is too
    // short, and "my_key" fails on its case.
    if (!credentialName.match(p.api_key_env).hasMatch())
        throw ProviderValidationError(QStringLiteral("Credential environment name is invalid."));
    if (isReservedEnvironmentName(p.api_key_env))
        throw ProviderValidationError(QStringLiteral("Credential environment name is reserved for the relay's own settings."));

    if (p.context_window < 1 || p.latency_ms < 0)
        throw ProviderValidationError(QStringLiteral("Context window must be positive and latency cannot be negative."));
    for (const double price : {p.input_cost_per_million, p.output_cost_per_million}) {
        // isfinite rejects NaN and both infinities, which a plain "< 0" test would let through.
        if (!std::isfinite(price) || price < 0)
            throw ProviderValidationError(QStringLiteral("Model prices must be finite and non-negative."));
    }
    if (p.quality < 0 || p.quality > 100)
        throw ProviderValidationError(QStringLiteral("Quality must be between 0 and 100."));
    if (p.data_policy != QLatin1String("standard") && p.data_policy != QLatin1String("zdr"))
        throw ProviderValidationError(QStringLiteral("Data policy must be standard or zdr."));
}

QList<ProviderProfile> ProviderConfigurationStore::readProfiles()
{
    const QString path = profilesPath();
    // A missing file means an empty list, not an error; every other failure below throws with the
    // file named.
    if (!QFileInfo::exists(path))
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throwUnusable(path, QStringLiteral("it could not be read (%1).").arg(file.errorString()));
    const QByteArray bytes = file.readAll();
    // readAll can fail partway through, so the device's error is checked after reading as well as
    // after opening.
    if (file.error() != QFileDevice::NoError)
        throwUnusable(path, QStringLiteral("it could not be read (%1).").arg(file.errorString()));

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throwUnusable(path, QStringLiteral("it is not valid JSON (%1 at offset %2).")
                                .arg(parseError.errorString())
                                .arg(parseError.offset));
    // The top level must be an array: "{}" parses as JSON but is refused here.
    if (!document.isArray())
        throwUnusable(path, QStringLiteral("it does not hold a list of lanes."));

    QList<ProviderProfile> profiles;
    try {
        profiles = wire::fromJson<QList<ProviderProfile>>(document.array());
    } catch (const wire::JsonDecodeError &error) {
        throwUnusable(path, decodeDetail(error));
    }
    for (const ProviderProfile &profile : std::as_const(profiles)) {
        try {
            validate(profile);
        } catch (const ProviderValidationError &error) {
            throwUnusable(path, error.message());
        }
    }
    // Each pair is compared with sameId, so two ids that differ only in Unicode normalization
    // count as duplicates and make the whole file unusable.
    for (qsizetype i = 0; i < profiles.size(); ++i) {
        for (qsizetype j = 0; j < i; ++j) {
            if (sameId(profiles.at(i).id, profiles.at(j).id))
                throwUnusable(path, QStringLiteral("Provider inventory contains duplicate model ids."));
        }
    }
    return profiles;
}

QByteArray ProviderConfigurationStore::encodeInventoryFile(const QList<ProviderProfile> &profiles)
{
    // QJsonObject keeps its keys sorted, so every lane is written in key order.
    return withEscapedSlashes(QJsonDocument(toArray(profiles)).toJson(QJsonDocument::Indented));
}

QByteArray ProviderConfigurationStore::encodeRelayInventory(const QList<ProviderProfile> &profiles)
{
    // Compact output because this text may be passed inline in a single environment variable,
    // whose size is limited.
    return withEscapedSlashes(QJsonDocument(toArray(profiles)).toJson(QJsonDocument::Compact));
}

void ProviderConfigurationStore::writeProfiles(const QList<ProviderProfile> &profiles)
{
    writePrivately(profilesPath(), encodeInventoryFile(profiles), QStringLiteral("The provider inventory"));
}

// QSaveFile writes to a temporary file and replaces the target only on commit(), so a failure at
// any step leaves the previous file whole.
void ProviderConfigurationStore::writePrivately(const QString &path, const QByteArray &bytes, const QString &what)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw ProviderValidationError(QStringLiteral("The folder %1 could not be created.").arg(quoted(folder)));
    QSaveFile file(path);
    // The message uses the file's error string as it stands at the moment of the throw.
    const auto fail = [&] {
        throw ProviderValidationError(QStringLiteral("%1 %2 could not be written (%3).").arg(what, quoted(path), file.errorString()));
    };
    if (!file.open(QIODevice::WriteOnly))
        fail();
    // Only the user reads the inventory; the file names the credential variables and endpoints.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        fail();
    if (file.write(bytes) != bytes.size())
        fail();
    if (!file.commit())
        fail();
}

void ProviderConfigurationStore::ensureWritable() const
{
    // Writing a list built from a file we could not read would replace the lanes it holds.
    if (m_loadError)
        throw ProviderValidationError(*m_loadError);
    // The file is also reread now, and the result discarded: a file that became unreadable or
    // invalid since loading blocks the write too.
    readProfiles();
}

// Builds the message for a refused keyring step. With no keyring reachable, it explains the
// missing session bus or names the first known keyring program found on PATH; otherwise it passes
// on the keyring's own reason, or says that none was given.
QString ProviderConfigurationStore::keyringRefusal(const QString &action, const QString &reason)
{
    if (!KeychainHelper::isAvailable()) {
        // A keyring may well be installed: without a session bus it just cannot be reached.
        if (const QString unreachable = KeychainHelper::unavailableReason(); !unreachable.isEmpty())
            return QStringLiteral("The desktop keyring cannot be reached: %1. Provider credentials are kept only in "
                                  "the keyring, so start Orvanta from your desktop session (or inside dbus-run-session), "
                                  "then try again. Nothing was changed.")
                .arg(unreachable);
        // A bus but no keyring on it: one installed only needs starting in this session.
        for (const QString &program : {QStringLiteral("gnome-keyring-daemon"), QStringLiteral("kwalletd6"),
                                       QStringLiteral("kwalletd5")}) {
            if (QStandardPaths::findExecutable(program).isEmpty())
                continue;
            return QStringLiteral("No desktop keyring is running on this session's bus, and provider credentials are "
                                  "kept only there. %1 is installed but not running in this session: start and unlock "
                                  "it (GNOME Keyring: gnome-keyring-daemon --start --components=secrets; or KDE's "
                                  "KWallet), then try again. Nothing was changed.")
                .arg(program);
        }
        return QStringLiteral("No desktop keyring is running on this session's bus, and provider credentials are kept "
                              "only there. Install and unlock one (GNOME Keyring: the gnome-keyring package; or KDE's "
                              "KWallet), then try again. Nothing was changed.");
    }
    if (reason.isEmpty())
        return QStringLiteral("The desktop keyring (Secret Service) refused to %1 the provider credential and gave no "
                              "reason. Nothing was changed.")
            .arg(action);
    return QStringLiteral("The desktop keyring (Secret Service) refused to %1 the provider credential: %2. Nothing was "
                          "changed.")
        .arg(action, reason);
}

// Builds the list the save would write without touching the disk or the keyring. The lane replaces
// any lane with the same id, and the list is sorted case-insensitively by display name, with
// stable_sort keeping equal names in their order: "beta", "Alpha" become "Alpha", "beta".
ProviderConfigurationStore::PendingSave ProviderConfigurationStore::prepareSave(const ProviderProfile &profile,
                                                                                const std::optional<QString> &apiKey) const
{
    validate(profile);
    ensureWritable();

    PendingSave pending;
    for (const ProviderProfile &existing : std::as_const(m_profiles)) {
        if (!sameId(existing.id, profile.id))
            pending.next.append(existing);
    }
    pending.next.append(profile);
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(pending.next.begin(), pending.next.end(), [&](const ProviderProfile &a, const ProviderProfile &b) {
        return collator.compare(a.display_name, b.display_name) < 0;
    });
    pending.apiKeyEnv = profile.api_key_env;
    pending.account = credentialAccount(profile.api_key_env);
    // The key is trimmed; an empty key means the one already in the keyring is kept.
    pending.key = apiKey.value_or(QString()).trimmed();
    if (!pending.key.isEmpty() && !isUsableCredential(pending.key))
        throw ProviderValidationError(QStringLiteral("The API key must not contain control characters."));
    return pending;
}

// Fails when a given key could not be stored, or when no key was given and none was in the keyring
// before.
void ProviderConfigurationStore::checkKeychainStep(const PendingSave &pending, bool stored, bool hadKey)
{
    if (!pending.key.isEmpty() && !stored)
        throw ProviderValidationError(keyringRefusal(QStringLiteral("store"), KeychainHelper::lastFailure()));
    if (pending.key.isEmpty() && !hadKey)
        throw ProviderValidationError(QStringLiteral("An API key is required the first time this provider is saved."));
}

void ProviderConfigurationStore::commitSave(const PendingSave &pending, const std::optional<QString> &previousKey)
{
    // The keyring is restored only if this save wrote a key: the earlier key is put back, or the
    // new entry is removed when there was none.
    try {
        writeProfiles(pending.next);
    } catch (...) {
        // The lane was not saved, so its credential goes back to what it was.
        if (!pending.key.isEmpty()) {
            if (previousKey)
                KeychainHelper::set(*previousKey, pending.account);
            else
                KeychainHelper::remove(pending.account);
        }
        throw;
    }
    // Memory is updated only after the file is written, and the lane's credential is then recorded
    // as present.
    m_profiles = pending.next;
    m_credentials.insert(pending.apiKeyEnv, true);
    Q_EMIT profilesChanged();
    Q_EMIT credentialsChanged();
}

void ProviderConfigurationStore::save(const ProviderProfile &profile, const std::optional<QString> &apiKey)
{
    const PendingSave pending = prepareSave(profile, apiKey);
    // The previous key is read before it is overwritten, so commitSave can put it back if the file
    // write fails.
    const std::optional<QString> previousKey = KeychainHelper::get(pending.account);
    const bool stored = !pending.key.isEmpty() && KeychainHelper::set(pending.key, pending.account);
    checkKeychainStep(pending, stored, previousKey.has_value());
    commitSave(pending, previousKey);
}

QCoro::Task<void> ProviderConfigurationStore::saveWhenKeyringAnswers(ProviderProfile profile, std::optional<QString> apiKey)
{
    // As save(), but the keyring is waited for as long as it takes: it may be asking the user to
    // unlock it, or to choose a password for a new keyring, and only its answer decides.
    const QPointer<ProviderConfigurationStore> self(this);
    const PendingSave pending = prepareSave(profile, apiKey);
    const std::optional<QString> previousKey = co_await KeychainHelper::getAsync(pending.account);
    bool stored = false;
    if (!pending.key.isEmpty())
        stored = co_await KeychainHelper::setAsync(pending.key, pending.account);
    if (!self)
        co_return;
    checkKeychainStep(pending, stored, previousKey.has_value());
    // Another save may have changed the list meanwhile: the lane goes into the list as it is now.
    const PendingSave current = prepareSave(profile, apiKey);
    commitSave(current, previousKey);
}

std::optional<bool> ProviderConfigurationStore::credentialStored(const QString &apiKeyEnv) const
{
    // nullopt means the keyring has not yet been asked about this variable; readCredentials fills
    // that in.
    const auto found = m_credentials.constFind(apiKeyEnv);
    return found == m_credentials.cend() ? std::nullopt : std::optional<bool>(*found);
}

// Starts one asynchronous keyring lookup for each variable that is neither known nor already being
// read, so lanes that share a variable cause a single read. Each answer records only whether a key
// exists and emits credentialsChanged.
void ProviderConfigurationStore::readCredentials()
{
    for (const ProviderProfile &profile : std::as_const(m_profiles)) {
        const QString variable = profile.api_key_env;
        if (m_credentials.contains(variable) || m_reading.contains(variable))
            continue;
        m_reading.insert(variable);
        QCoro::connect(KeychainHelper::getAsync(credentialAccount(variable)), this,
                       [this, variable](const std::optional<QString> &credential) {
                           m_reading.remove(variable);
                           // A save or delete meanwhile knows better than the read it overtook.
                           if (!m_credentials.contains(variable))
                               m_credentials.insert(variable, credential.has_value());
                           Q_EMIT credentialsChanged();
                       });
    }
}

void ProviderConfigurationStore::remove(const ProviderProfile &profile)
{
    ensureWritable();

    // The lane to remove is matched by sameId, so a normalization variant of its id is removed
    // too.
    QList<ProviderProfile> next;
    for (const ProviderProfile &existing : std::as_const(m_profiles)) {
        if (!sameId(existing.id, profile.id))
            next.append(existing);
    }
    // The file first: a credential left behind is harmless, a lane whose credential is gone is not.
    writeProfiles(next);
    // A key still named by a remaining lane stays in the keyring.
    const bool stillUsed = std::any_of(next.begin(), next.end(), [&](const ProviderProfile &p) {
        return p.api_key_env == profile.api_key_env;
    });
    // Without any keyring no credential can have been kept, so there is nothing to delete.
    if (!stillUsed && !KeychainHelper::remove(credentialAccount(profile.api_key_env)) && KeychainHelper::isAvailable()) {
        const QString reason = KeychainHelper::lastFailure();
        try {
            writeProfiles(m_profiles);
        } catch (const std::exception &) {
            // The lane is then gone from the file while its credential stays; nothing else to do.
        }
        throw ProviderValidationError(keyringRefusal(QStringLiteral("delete"), reason));
    }
    m_profiles = next;
    if (!stillUsed)
        m_credentials.insert(profile.api_key_env, false);
    Q_EMIT profilesChanged();
    Q_EMIT credentialsChanged();
}

std::optional<QMap<QString, QString>> ProviderConfigurationStore::managedInventoryEnvironment()
{
    // nullopt when no inventory file exists; a file that exists but cannot be used throws instead.
    // The file is read afresh rather than taken from memory.
    if (!QFileInfo::exists(profilesPath()))
        return std::nullopt;
    const QList<ProviderProfile> profiles = readProfiles();
    for (const ProviderProfile &profile : profiles) {
        if (isReservedEnvironmentName(profile.api_key_env))
            throw ProviderValidationError(QStringLiteral("Credential environment name is reserved for the relay's own settings."));
        // A lane whose text is not valid UTF-16 has no faithful UTF-8 form, so the whole inventory
        // is refused.
        if (!encodable(profile))
            throw ProviderValidationError(QStringLiteral("Provider inventory could not be encoded."));
    }
    QMap<QString, QString> environment;
    const QByteArray lanes = encodeRelayInventory(profiles);
    const QString copyPath = relayInventoryPath();
    // "NAME=value" and its NUL, in bytes (the lanes are UTF-8 already).
    if (kLanesVariable.size() + 1 + lanes.size() + 1 <= longestEnvironmentString) {
        environment.insert(kLanesVariable, QString::fromUtf8(lanes));
        QFile::remove(copyPath);   // a copy from a larger inventory is stale now
    } else {
        // The copy is written with owner-only permissions like the inventory itself; the variable
        // pair then holds an empty inline value and the file's path.
        writePrivately(copyPath, lanes, QStringLiteral("The relay's copy of the provider inventory"));
        environment.insert(kLanesVariable, QString());
        environment.insert(kLanesFileVariable, copyPath);
    }
    // One synchronous keyring lookup per lane. A lane without a stored key, or whose key contains
    // a control character, gets no variable.
    for (const ProviderProfile &profile : profiles) {
        const std::optional<QString> credential = KeychainHelper::get(credentialAccount(profile.api_key_env));
        // A credential with a control character could split the header it is sent in.
        if (credential && isUsableCredential(*credential))
            environment.insert(profile.api_key_env, *credential);
    }
    return environment;
}
