/*
 * Keeps the sign-in state for the relay named by one URL text and drives it through its steps. The
 * constructor makes a relay client for that URL and starts reading its token from the keychain,
 * and `bootstrap` then probes the relay, may start the bundled relay, and waits for that read
 * before trying the token, a local sign-in or the email flow. `requestCode`, `verifyCode` and
 * `verifySecondFactor` move from email to code to second factor, and `store` is where each
 * successful sign-in lands. Two counters, `m_tokenLoad` and `m_bootstrapGeneration`, let newer
 * work make older async results end unheard. Sign-outs are queued as revocations, kept in the
 * keychain across runs, and retried until the relay takes them.
 */
#include "auth/AuthStore.h"

#include "platform/KeychainHelper.h"
#include "auth/RelayProcessManager.h"
#include "relay/Attempt.h"
#include "relay/Pause.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QJsonDocument>
#include <QJsonArray>
#include <QPointer>
#include <QSettings>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace {

// Written by `setRelayURLString` and read back by the constructor.
const QString kRelayURLKey = QStringLiteral("relayURL");

// Used only by `describe`; any method that is not totp prints as passkey, so `[totp, passkey]`
// gives "totp,passkey".
QString methodsText(const QList<SecondFactor> &methods)
{
    QStringList names;
    for (SecondFactor method : methods)
        names << (method == SecondFactor::totp ? QStringLiteral("totp") : QStringLiteral("passkey"));
    return names.join(QLatin1Char(','));
}

} // namespace

// --- State ---------------------------------------------------------------------------------------

AuthStore::State AuthStore::State::codeSent(QString email)
{
    State state;
    state.kind = Kind::codeSent;
    state.email = std::move(email);
    return state;
}

AuthStore::State AuthStore::State::needsSecondFactor(QString email, QString ticket, QList<SecondFactor> methods)
{
    State state;
    state.kind = Kind::needsSecondFactor;
    state.email = std::move(email);
    state.ticket = std::move(ticket);
    state.methods = std::move(methods);
    return state;
}

AuthStore::State AuthStore::State::signedIn(RelayUser user)
{
    State state;
    state.kind = Kind::signedIn;
    state.user = std::move(user);
    return state;
}

// The checking state is simply a default-constructed State; the other factories set `kind`
// themselves.
AuthStore::State AuthStore::State::checking()
{
    return State{};
}

AuthStore::State AuthStore::State::relayUnreachable()
{
    State state;
    state.kind = Kind::relayUnreachable;
    return state;
}

AuthStore::State AuthStore::State::needsEmail()
{
    State state;
    state.kind = Kind::needsEmail;
    return state;
}

// Only the fields that matter for the kind are compared, so two needsEmail states holding
// different leftover emails are equal, and `setState` emits nothing for them.
bool AuthStore::State::operator==(const State &other) const
{
    if (kind != other.kind)
        return false;
    switch (kind) {
    case Kind::codeSent:
        return email == other.email;
    case Kind::needsSecondFactor:
        return email == other.email && ticket == other.ticket && methods == other.methods;
    case Kind::signedIn:
        return user == other.user;
    default:
        return true;
    }
}

QString AuthStore::State::describe() const
{
    switch (kind) {
    case Kind::codeSent:
        return QStringLiteral("codeSent(%1)").arg(email);
    case Kind::needsSecondFactor:
        return QStringLiteral("needsSecondFactor(%1,%2,[%3])").arg(email, ticket, methodsText(methods));
    case Kind::signedIn:
        return QStringLiteral("signedIn(%1,%2)").arg(user.id, user.email);
    case Kind::checking:
        return QStringLiteral("checking");
    case Kind::relayUnreachable:
        return QStringLiteral("relayUnreachable");
    case Kind::needsEmail:
        return QStringLiteral("needsEmail");
    }
    // Reached only if `kind` holds a value outside the enumerators.
    return {};
}

// --- AuthStore -----------------------------------------------------------------------------------

AuthStore::AuthStore(QObject *parent)
    : AuthStore(Options{}, parent)
{}

// The token read starts before any bootstrap, and `bootstrap` waits on `m_tokenLoading`, so its
// token check never runs ahead of the keychain.
AuthStore::AuthStore(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    if (!m_options.startRelay)
        m_options.startRelay = [] { RelayProcessManager::shared().start(); };
    if (!m_options.launchedRelayDatabase)
        m_options.launchedRelayDatabase = [] { return RelayProcessManager::shared().launchedDatabasePath(); };

    const QVariant stored = QSettings().value(kRelayURLKey);
    m_relayURLString = stored.isValid() ? stored.toString() : defaultRelayURL;
    // Text that fails strict parsing still stays in `m_relayURLString`, while the client talks to
    // the default URL.
    const QUrl base = baseURL(m_relayURLString).value_or(QUrl(defaultRelayURL));
    m_client = std::make_shared<RelayClient>(base, std::nullopt);
    // The only caller that passes true, so the older keychain item is moved only at start.
    startTokenLoad(true);
    // Sign-outs an earlier run could not get to its relay.
    if (QSettings().value(revocationsKeptKey).toBool())
        loadRevocations();

    if (m_options.bootstrapOnCreation)
        bootstrap();
}

// Each kept revocation gets its own retry loop, with no handover, since nothing from this run was
// done under those tokens.
QCoro::Task<void> AuthStore::loadRevocations()
{
    QPointer<AuthStore> self(this);
    const std::optional<QString> kept = co_await KeychainHelper::getAsync(pendingRevocationsAccount);
    if (!self || !kept)
        co_return;
    for (const QJsonValue &each : QJsonDocument::fromJson(kept->toUtf8()).array()) {
        const Revocation revocation{each.toObject().value(QStringLiteral("relay")).toString(),
                                    each.toObject().value(QStringLiteral("token")).toString()};
        // Entries with no token and repeats of ones already queued are skipped, so loading never
        // doubles a retry.
        if (revocation.token.isEmpty() || m_revocations.contains(revocation))
            continue;
        m_revocations.append(revocation);
        revokeUntilTaken(revocation, nullptr);
    }
}

// The whole list is rewritten on every change; the settings flag lets the next start skip the
// keychain read when nothing is pending.
void AuthStore::keepRevocations()
{
    // In the keychain, as the tokens themselves are; without one they are retried for this run only.
    if (m_revocations.isEmpty()) {
        KeychainHelper::removeAsync(pendingRevocationsAccount);
        QSettings().remove(revocationsKeptKey);
        return;
    }
    QJsonArray list;
    for (const Revocation &each : std::as_const(m_revocations))
        list.append(QJsonObject{{QStringLiteral("relay"), each.relay}, {QStringLiteral("token"), each.token}});
    KeychainHelper::setAsync(QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)),
                             pendingRevocationsAccount);
    QSettings().setValue(revocationsKeptKey, true);
}

// Sign-out does not wait for the relay. The token is revoked only after the handover (what was done
// under it still reaches the relay with it), and a relay that does not take the revocation, being
// away, is asked again, after a pause that grows, until it does.
QCoro::Task<void> AuthStore::revokeUntilTaken(Revocation revocation, SignOutHandover handover)
{
    // The handover runs once, before the first attempt; the revocation hold runs only before
    // retries, when `pause` is no longer zero.
    QPointer<AuthStore> self(this);
    if (handover) {
        auto handing = handover();
        co_await handing;
    }
    // A client of its own for the relay recorded at sign-out, so a later URL edit does not send
    // the revocation elsewhere.
    const auto client = std::make_shared<RelayClient>(QUrl(revocation.relay), std::nullopt);
    std::chrono::milliseconds pause{0};
    for (;;) {
        if (!self)
            co_return;
        if (pause.count() > 0 && m_revocationHold) {
            auto holding = m_revocationHold(revocation.token);
            co_await holding;
            if (!self)
                co_return;
        }
        auto revoking = client->revoke(revocation.token);
        const bool taken = co_await revoking;
        if (!self)
            co_return;
        if (taken)
            break;
        // Pauses go revocationPause, then double up to the cap: with 1 s and a cap of 8 s, that is
        // 1, 2, 4, 8, 8, and so on.
        pause = pause.count() == 0 ? m_options.revocationPause : std::min(pause * 2, m_options.maxRevocationPause);
        co_await QCoro::sleepFor(pause);
    }
    m_revocations.removeAll(revocation);
    keepRevocations();
}

AuthStore::~AuthStore() = default;

// Entering signedIn records the relay, client and user as the session; leaving it forgets the
// session only when it belongs to the current client and the new state is not checking, so a
// bootstrap in progress keeps it.
void AuthStore::setState(State state)
{
    if (state == m_state)
        return;
    m_state = std::move(state);
    if (m_state.kind == State::Kind::signedIn)
        m_session = Session{m_client->baseURL(), m_client, m_state.user};
    else if (m_session && m_session->client == m_client && m_state.kind != State::Kind::checking)
        m_session.reset();   // the session's own relay no longer takes it
    Q_EMIT stateChanged();
}

// An error equal to the current one emits nothing.
void AuthStore::setAuthError(std::optional<QString> error)
{
    if (error == m_authError)
        return;
    m_authError = std::move(error);
    Q_EMIT authErrorChanged();
}

// Saves and rebuilds even when the text is unchanged, so setting the same URL again runs a fresh
// bootstrap, which acts as a retry.
void AuthStore::setRelayURLString(QString text)
{
    const bool changed = text != m_relayURLString;
    m_relayURLString = std::move(text);
    QSettings().setValue(kRelayURLKey, m_relayURLString);
    if (changed)
        Q_EMIT relayURLStringChanged();
    rebuildClient();
}

// The store is held weakly and asked at each call, so callers follow every rebuilt client and get
// null once the store is gone.
ClientSource AuthStore::clientSource() const
{
    return [store = QPointer<const AuthStore>(this)]() -> RelayClientPtr { return store ? store->client() : nullptr; };
}

std::optional<QUrl> AuthStore::baseURL(const QString &text)
{
    const QString withSlash = text.endsWith(QLatin1Char('/')) ? text : text + QLatin1Char('/');
    const QUrl url(withSlash, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

// Text that is not a valid URL leaves the current client and state as they are.
void AuthStore::rebuildClient()
{
    const std::optional<QUrl> base = baseURL(m_relayURLString);
    if (!base)
        return;
    // Both counters are bumped so that a bootstrap or token read still running for the old URL
    // ends unheard; `endTokenLoad` then releases anything waiting on the read.
    if (m_session && m_session->base == *base) {
        // Back at the relay signed in to: that session goes on; a bootstrap or a token read for
        // the URL left behind ends unheard.
        ++m_bootstrapGeneration;
        ++m_tokenLoad;
        endTokenLoad();
        const Session session = *m_session;
        m_client = session.client;
        setState(State::signedIn(session.user));
        return;
    }
    // The new client starts without a token; the bootstrap waits for `startTokenLoad` to set one.
    m_client = std::make_shared<RelayClient>(*base, std::nullopt);
    startTokenLoad(false);
    bootstrap();
}

// Only a local-host URL at start falls back to the older single account, and the token found there
// is copied under this URL's own account.
QCoro::Task<std::optional<QString>> AuthStore::loadToken(QString relayURLText, bool moveOlder)
{
    const QString account = tokenAccount(relayURLText);
    std::optional<QString> token = co_await KeychainHelper::getAsync(account);
    if (token || !moveOlder || !isLocalHost(relayURLText))
        co_return token;
    token = co_await KeychainHelper::getAsync(olderTokenAccount);
    if (!token)
        co_return std::nullopt;
    // The older item goes only once its token is safely under the new account.
    if (co_await keepToken(*token, account))
        KeychainHelper::removeAsync(olderTokenAccount);
    co_return token;
}

// The settings flag is set only after a successful keychain write, and never cleared here.
QCoro::Task<bool> AuthStore::keepToken(QString token, QString account)
{
    const bool kept = co_await KeychainHelper::setAsync(token, account);
    if (kept) {
        QSettings settings;
        if (!settings.value(tokenKeptKey).toBool())
            settings.setValue(tokenKeptKey, true);
    }
    co_return kept;
}

// A valid flag answers directly; with none, settings holding no keys mean a first start, so there
// is no token to read.
bool AuthStore::mayHaveKeptToken()
{
    const QSettings settings;
    const QVariant kept = settings.value(tokenKeptKey);
    if (kept.isValid())
        return kept.toBool();
    // Versions before the setting kept tokens without noting it: only a first start knows there is
    // none.
    return !settings.allKeys().isEmpty();
}

// When nothing can be kept the keychain is not asked; `endTokenLoad` emits only if an earlier read
// was still marked as loading.
void AuthStore::startTokenLoad(bool moveOlder)
{
    const quint64 load = ++m_tokenLoad;
    if (!mayHaveKeptToken()) {
        endTokenLoad();
        return;
    }
    m_tokenLoading = true;
    applyLoadedToken(load, m_client, m_relayURLString, moveOlder);
}

QCoro::Task<void> AuthStore::applyLoadedToken(quint64 load, RelayClientPtr client, QString relayURLText,
                                              bool moveOlder)
{
    QPointer<AuthStore> self(this);
    const std::optional<QString> token = co_await loadToken(relayURLText, moveOlder);
    // A newer load, whether a rebuild, `store` or `signOut`, has bumped `m_tokenLoad`, so this
    // answer is dropped.
    if (!self || m_tokenLoad != load)
        co_return;
    client->setToken(token);
    endTokenLoad();
}

void AuthStore::endTokenLoad()
{
    if (!m_tokenLoading)
        return;
    m_tokenLoading = false;
    Q_EMIT tokenLoadFinished();
}

QString AuthStore::tokenAccount(const QString &relayURLText)
{
    const QByteArray digest = QCryptographicHash::hash(relayURLText.toLower().toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("relay_session_") + QString::fromLatin1(digest.toHex());
}

bool AuthStore::isLocalHost(const QString &relayURLText)
{
    const QUrl url(relayURLText, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString host = url.host().toLower();
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
}

bool AuthStore::isLocalAuthDisabled(const QString &errorText)
{
    return errorText.contains(QStringLiteral("local authentication is disabled"), Qt::CaseInsensitive);
}

// Only printable ASCII from 0x21 to 0x7E is allowed, so "abc def", a trailing newline or any
// non-ASCII character makes the token unusable.
bool AuthStore::isUsableToken(const QString &token)
{
    if (token.isEmpty())
        return false;
    for (const QChar c : token) {
        if (c.unicode() < 0x21 || c.unicode() > 0x7E)
            return false;
    }
    return true;
}

// Empty unless the bundled relay is ours and has a database path. The file sits in "login-codes"
// beside the database and is named by the SHA-256 hex of the trimmed, lowercased email plus
// ".txt"; a blank email gives the folder with a trailing slash.
QString AuthStore::launchedRelayCodeFile(const QString &email) const
{
    if (!shouldOwnLocalRelay())
        return {};
    const std::optional<QString> database = m_options.launchedRelayDatabase();
    if (!database || database->isEmpty())
        return {};
    const QString folder = QFileInfo(*database).absoluteDir().filePath(QStringLiteral("login-codes"));
    const QString address = email.trimmed().toLower();
    if (address.isEmpty())
        return folder + QLatin1Char('/');
    const QByteArray hash = QCryptographicHash::hash(address.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QDir(folder).filePath(QString::fromLatin1(hash) + QStringLiteral(".txt"));
}

bool AuthStore::shouldOwnLocalRelay() const
{
    // A local URL on the launch port, or one that names no port, is the bundled relay's; the
    // relay always listens on the launch port, while the probes go where the URL says.
    const QUrl url(m_relayURLString, QUrl::StrictMode);
    const int port = url.port(-1);
    return isLocalHost(m_relayURLString) && url.isValid() && (port == -1 || port == m_options.launchPort);
}

std::optional<QString> AuthStore::launchPortURL() const
{
    QUrl url(m_relayURLString, QUrl::StrictMode);
    if (!shouldOwnLocalRelay() || url.port(-1) != -1 || url.scheme().isEmpty())
        return std::nullopt;
    url.setPort(m_options.launchPort);
    return url.toString();
}

QCoro::Task<void> AuthStore::bootstrap()
{
    QPointer<AuthStore> self(this);
    // Each call takes a new generation; after every await, `overtaken` checks that no newer
    // bootstrap or rebuild has bumped it and that the store still exists.
    const quint64 generation = ++m_bootstrapGeneration;
    // A newer bootstrap (a relay URL edit, a retry) owns the outcome; this one stops quietly.
    const auto overtaken = [self, generation] { return !self || self->m_bootstrapGeneration != generation; };

    setState(State::checking());

    RelayClientPtr client = m_client;
    const bool firstProbe = co_await client->isReachable();
    if (overtaken())
        co_return;

    // The relay is started only when the first probe fails and the URL is the bundled relay's.
    if (!firstProbe && shouldOwnLocalRelay()) {
        bool launched = false;
        try {
            m_options.startRelay();
            launched = true;
        } catch (const std::exception &error) {
            // A failed start becomes the auth error, and the final probe below still decides
            // between unreachable and going on.
            setAuthError(errorDescription(error));
        }
        if (launched) {
            const std::chrono::milliseconds pause = m_options.probePause;
            // Up to `launchProbes` probes with a pause between them; each one reads `m_client`
            // afresh in case it was swapped.
            for (int attempt = 0; attempt < m_options.launchProbes; ++attempt) {
                client = m_client;
                const bool up = co_await client->isReachable();
                if (overtaken())
                    co_return;
                if (up)
                    break;
                Pause wait{self.data(), pause}; // ends early when the store goes
                co_await wait;
                if (overtaken())
                    co_return;
            }
        }
    }

    client = m_client;
    const bool finalProbe = co_await client->isReachable();
    if (overtaken())
        co_return;
    if (!finalProbe) {
        setState(State::relayUnreachable());
        co_return;
    }

    // However long the keychain takes, its answer decides: no token is not assumed meanwhile.
    while (m_tokenLoading) {
        co_await qCoro(this, &AuthStore::tokenLoadFinished);
        if (overtaken())
            co_return;
    }

    client = m_client;
    // A stored token that could not travel in a header as it is counts as none.
    if (client->token() && isUsableToken(*client->token())) {
        auto call = client->currentUser();
        const Attempt<RelayUser> user = co_await attempt(std::move(call));
        if (overtaken())
            co_return;
        if (user) {
            setState(State::signedIn(*user));
            co_return;
        }
        // A refused or unreadable token is not shown; the sign-in below replaces it.
    }

    // A remote relay always goes to the email flow; only a local host tries the passwordless local
    // sign-in.
    if (!isLocalHost(m_relayURLString)) {
        setState(State::needsEmail());
        co_return;
    }

    client = m_client;
    auto call = client->signInLocally();
    const Attempt<AuthResponse> response = co_await attempt(std::move(call));
    if (overtaken())
        co_return;
    if (response) {
        // `store` rejects a token that could not travel in a header; it has already set the error,
        // so only the state falls back to email.
        if (!store(*response))
            setState(State::needsEmail());
        co_return;
    }
    // A relay that reports local authentication disabled falls back to email without showing an
    // error.
    if (!isLocalAuthDisabled(response.error))
        setAuthError(response.error);
    setState(State::needsEmail());
}

QCoro::Task<void> AuthStore::requestCode(QString email)
{
    QPointer<AuthStore> self(this);
    setAuthError(std::nullopt);
    // The code is requested for, and the state records, the trimmed lowercase address.
    const QString address = email.trimmed().toLower();
    RelayClientPtr client = m_client;
    auto call = client->requestCode(address);
    const Attempt<CodeSentResponse> sent = co_await attempt(std::move(call));
    if (!self)
        co_return;
    if (!sent)
        setAuthError(sent.error);
    else
        setState(State::codeSent(address));
}

QCoro::Task<void> AuthStore::verifyCode(QString code)
{
    // Ignored unless a code was sent; the email is read before the await, so a state change
    // meanwhile does not alter which address is verified.
    if (m_state.kind != State::Kind::codeSent)
        co_return;
    QPointer<AuthStore> self(this);
    const QString email = m_state.email;
    setAuthError(std::nullopt);
    RelayClientPtr client = m_client;
    auto call = client->verifyCode(email, code);
    const Attempt<SignInOutcome> outcome = co_await attempt(std::move(call));
    if (!self)
        co_return;
    if (!outcome) {
        setAuthError(outcome.error);
    } else if (outcome->kind == SignInOutcome::Kind::signedIn) {
        // If `store` rejects the token, the state stays codeSent with the unusable-token error
        // shown.
        store(outcome->response);
    } else {
        setState(State::needsSecondFactor(email, outcome->ticket, outcome->methods));
    }
}

QCoro::Task<void> AuthStore::verifySecondFactor(QString code)
{
    // Ignored unless a second factor is pending; the ticket is taken before the await.
    if (m_state.kind != State::Kind::needsSecondFactor)
        co_return;
    QPointer<AuthStore> self(this);
    const QString ticket = m_state.ticket;
    setAuthError(std::nullopt);
    RelayClientPtr client = m_client;
    auto call = client->verifySecondFactor(ticket, code);
    const Attempt<AuthResponse> response = co_await attempt(std::move(call));
    if (!self)
        co_return;
    if (!response)
        setAuthError(response.error);
    else
        store(*response);
}

// Order matters: the token is set on the client first, the counter bump keeps a keychain read
// still in flight from overwriting it, and the keychain write runs unawaited before signedIn is
// emitted.
bool AuthStore::store(const AuthResponse &response)
{
    // A token with CR or LF would be sent as header lines of its own.
    if (!isUsableToken(response.token)) {
        setAuthError(unusableTokenError);
        return false;
    }
    m_client->setToken(response.token);
    ++m_tokenLoad;   // a keychain answer still on its way must not replace this token
    endTokenLoad();
    keepToken(response.token, tokenAccount(m_relayURLString));
    setState(State::signedIn(response.user));
    return true;
}

void AuthStore::followRelayProcess(RelayProcessManager *manager)
{
    // Only while the URL is the bundled relay's; during a bootstrap the state is left for that
    // bootstrap to settle.
    connect(manager, &RelayProcessManager::relaunchFailing, this, [this](const QString &message) {
        if (!shouldOwnLocalRelay())
            return;
        m_relaunchError = message;
        setAuthError(message);
        // A bootstrap under way (RETRY) ends on its own finding.
        if (m_state.kind != State::Kind::checking)
            setState(State::relayUnreachable());
    });
    connect(manager, &RelayProcessManager::relaunchRecovered, this, [this] {
        // The error is cleared only if it is still the relaunch message, so a newer error is not
        // hidden.
        if (m_relaunchError && m_authError == m_relaunchError)
            setAuthError(std::nullopt);
        m_relaunchError.reset();
        if (m_state.kind == State::Kind::relayUnreachable && shouldOwnLocalRelay())
            bootstrap();
    });
}

void AuthStore::signOut()
{
    // Cleared first, so a later return to this URL through `rebuildClient` does not resume a
    // signed-out session.
    m_session.reset();
    RelayClientPtr client = m_client;
    const std::optional<QString> token = client->token();
    if (token) {
        const Revocation revocation{client->baseURL().toString(), *token};
        // The revocation is kept in the keychain before its retries start, so a quit in between
        // still leaves it for the next run.
        m_revocations.append(revocation);
        keepRevocations();
        revokeUntilTaken(revocation, m_signOutHandover);
    }
    m_client->setToken(std::nullopt);
    // Bumped so a keychain read still in flight cannot restore the token just dropped.
    ++m_tokenLoad;
    endTokenLoad();
    KeychainHelper::removeAsync(tokenAccount(m_relayURLString));
    setState(State::needsEmail());
}
