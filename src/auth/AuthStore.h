#pragma once

// The signed-in session: the relay URL setting, the one shared RelayClient with its session
// token, the bootstrap that finds (or launches) the relay and signs in, and the e-mail code sign-in
// with its optional second factor. Session tokens are kept per relay URL in the keychain.
//
// The store never throws: a failed operation leaves its description in `authError`.

#include "relay/AuthRecords.h"
#include "relay/ClientSource.h"
#include "relay/RelayClient.h"   // the views that take its client call the relay with it

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class RelayProcessManager;

class AuthStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(AuthStore::State state READ state WRITE setState NOTIFY stateChanged)
    Q_PROPERTY(std::optional<QString> authError READ authError WRITE setAuthError NOTIFY authErrorChanged)
    Q_PROPERTY(QString relayURLString READ relayURLString WRITE setRelayURLString NOTIFY relayURLStringChanged)
public:
    struct State {
        enum class Kind { codeSent, needsSecondFactor, signedIn, checking, relayUnreachable, needsEmail };

        Kind kind = Kind::checking;
        QString email;                 // codeSent, needsSecondFactor
        QString ticket;                // needsSecondFactor
        QList<SecondFactor> methods;   // needsSecondFactor
        RelayUser user;                // signedIn

        static State codeSent(QString email);
        static State needsSecondFactor(QString email, QString ticket, QList<SecondFactor> methods);
        static State signedIn(RelayUser user);
        static State checking();
        static State relayUnreachable();
        static State needsEmail();

        bool operator==(const State &other) const;
        QString describe() const;      // for test output
    };

    /// What the store depends on besides the relay; tests replace the launcher and the timings.
    struct Options {
        /// Launches the local relay; throws its launch error. Default: the shared process manager.
        std::function<void()> startRelay;
        /// The database file of the relay the application launched; absent when it launched none.
        /// Default: the shared process manager's.
        std::function<std::optional<QString>()> launchedRelayDatabase;
        /// The port the launched relay listens on: a local relay URL on this port or on none is launched.
        int launchPort = 8787;
        int launchProbes = 20;
        std::chrono::milliseconds probePause{150};
        /// Creation starts the first bootstrap.
        bool bootstrapOnCreation = true;
        /// The first pause before a sign-out the relay did not take is sent again; it doubles after
        /// each failure, up to `maxRevocationPause`.
        std::chrono::milliseconds revocationPause{1000};
        std::chrono::milliseconds maxRevocationPause{60000};
    };

    static inline const QString defaultRelayURL = QStringLiteral("http://127.0.0.1:8787/");

    explicit AuthStore(QObject *parent = nullptr);
    explicit AuthStore(Options options, QObject *parent = nullptr);
    ~AuthStore() override;

    State state() const { return m_state; }
    void setState(State state);

    std::optional<QString> authError() const { return m_authError; }
    void setAuthError(std::optional<QString> error);

    QString relayURLString() const { return m_relayURLString; }
    /// Saves the text under "relayURL"; a text that parses as a URL gets a new client (with the
    /// token stored for it) and a new bootstrap. Runs on every assignment, also of the same text,
    /// except that a URL naming the relay of the signed-in session (again) takes that session
    /// back, token and all, instead of starting over.
    void setRelayURLString(QString text);

    /// The shared client. Its token changes in place at sign-in and sign-out; the object is
    /// replaced when the relay URL changes.
    RelayClientPtr client() const { return m_client; }
    /// What every store and view is handed to reach the relay: this store's client of the moment
    /// (none once the store is gone).
    ClientSource clientSource() const;

    /// Finds or launches the relay, then signs in with the stored token, the automatic local
    /// sign-in, or asks for the e-mail. Only the newest of overlapping bootstraps sets a result.
    QCoro::Task<void> bootstrap();
    QCoro::Task<void> requestCode(QString email);
    QCoro::Task<void> verifyCode(QString code);
    QCoro::Task<void> verifySecondFactor(QString code);
    /// Signs out at once (no token on the client, none kept, needsEmail); the relay is told, and
    /// revokes the token, once the sign-out handover has finished.
    void signOut();
    /// What a sign-out lets finish before the relay revokes the token: work done as the user who
    /// signs out that still has to reach the relay (the drawer's captures), sent with its own copy
    /// of the token. Bounded by whoever sets it.
    using SignOutHandover = std::function<QCoro::Task<void>()>;
    void setSignOutHandover(SignOutHandover handover) { m_signOutHandover = std::move(handover); }
    /// What a revocation sent again lets finish first: work done under that token that still has
    /// to reach the relay with it. Bounded by whoever sets it.
    using RevocationHold = std::function<QCoro::Task<void>(QString token)>;
    void setRevocationHold(RevocationHold hold) { m_revocationHold = std::move(hold); }
    /// The keychain account of the sign-outs the relay has not taken yet (their relay and token),
    /// sent again until it does, also after a restart.
    static inline const QString pendingRevocationsAccount = QStringLiteral("relay_pending_revocations");
    /// The setting that says whether such sign-outs may be waiting in the keychain.
    static inline const QString revocationsKeptKey = QStringLiteral("revocationsPending");
    /// Sign-outs not taken by their relay yet.
    int pendingRevocations() const { return int(m_revocations.size()); }

    /// Shows the manager's relaunch failures on the unreachable screen (when the relay URL is the
    /// launched relay's) and signs in again once a relaunched relay lasts.
    void followRelayProcess(RelayProcessManager *manager);
    /// Whether the relay URL is the bundled relay's (local, naming the port it is launched on or
    /// no port at all): only then is the relay launched.
    bool shouldOwnLocalRelay() const;
    /// The relay URL as it would reach the bundled relay, when the URL is the bundled relay's but
    /// names no port: the relay listens on the launch port while the URL means its scheme's own
    /// (80 for http), where the probes go. Absent for any other URL.
    std::optional<QString> launchPortURL() const;
    /// Where the relay the application launched writes the sign-in code for `email` (it sends no
    /// e-mail): login-codes/<hex SHA-256 of the trimmed, lowercased address>.txt next to its
    /// database; the folder alone (ending in "/") for a blank address. Empty when the relay URL is
    /// not that relay's or no relay was launched: where another relay keeps its codes is unknown.
    QString launchedRelayCodeFile(const QString &email) const;

    /// "relay_session_" and the hex SHA-256 of the lowercased relay URL text.
    static QString tokenAccount(const QString &relayURLText);
    static bool isLocalHost(const QString &relayURLText);
    static bool isLocalAuthDisabled(const QString &errorText);
    /// A token that can travel in an "Authorization" header as it is: one or more visible ASCII
    /// characters, so no space, control character (CR, LF) or anything outside ASCII.
    static bool isUsableToken(const QString &token);
    /// The sign-in error when a relay hands out a token that fails `isUsableToken`.
    static inline const QString unusableTokenError =
        QStringLiteral("The relay returned a session token that cannot be used; sign-in stopped.");
    /// The older single account, moved once to the per-URL account of a local relay.
    static inline const QString olderTokenAccount = QStringLiteral("relay_session_token");
    /// The setting that says whether a session token was ever kept in the keychain. While it says
    /// no, or on a first start (no settings at all), the keychain is not read for a token: the
    /// start then needs nothing of the keychain until sign-in keeps a token.
    static inline const QString tokenKeptKey = QStringLiteral("sessionTokenKept");

Q_SIGNALS:
    void stateChanged();
    void authErrorChanged();
    void relayURLStringChanged();
    /// The keychain answered the token read for the current client (or a sign-in or sign-out
    /// made its answer moot).
    void tokenLoadFinished();

private:
    /// Keeps the session and signs in; false (with `authError` set, nothing kept) for a token
    /// that is not usable.
    bool store(const AuthResponse &response);
    void rebuildClient();
    static std::optional<QUrl> baseURL(const QString &text);
    static QCoro::Task<std::optional<QString>> loadToken(QString relayURLText, bool moveOlder);
    /// Keeps the token in the keychain, and notes that the keychain holds one once it does.
    static QCoro::Task<bool> keepToken(QString token, QString account);
    static bool mayHaveKeptToken();
    void startTokenLoad(bool moveOlder);
    QCoro::Task<void> applyLoadedToken(quint64 load, RelayClientPtr client, QString relayURLText, bool moveOlder);
    void endTokenLoad();

    /// The last session signed in to, kept until a sign-out or a sign-in elsewhere: an edit of the
    /// relay URL that leaves it and comes back (a typo undone) finds it, also when no keychain
    /// kept its token. Another relay never gets this token.
    struct Session {
        QUrl base;
        RelayClientPtr client;
        RelayUser user;
    };

    struct Revocation {
        QString relay;   // the base URL of the relay that issued the token
        QString token;
        bool operator==(const Revocation &) const = default;
    };
    /// Sends the sign-out after the handover, and again until the relay takes it.
    QCoro::Task<void> revokeUntilTaken(Revocation revocation, SignOutHandover handover);
    void keepRevocations();
    QCoro::Task<void> loadRevocations();

    Options m_options;
    SignOutHandover m_signOutHandover;
    RevocationHold m_revocationHold;
    QList<Revocation> m_revocations;
    std::optional<Session> m_session;
    State m_state = State::checking();
    std::optional<QString> m_authError;
    QString m_relayURLString;
    RelayClientPtr m_client;
    quint64 m_bootstrapGeneration = 0;
    // The keychain answers when it can (a locked keyring waits for the user): the client's token
    // arrives later than the client, and the bootstrap waits for it before it uses the token.
    quint64 m_tokenLoad = 0;   // only the newest read may set the token
    bool m_tokenLoading = false;
    std::optional<QString> m_relaunchError;   // the relaunch failure `authError` shows, if it does
};
