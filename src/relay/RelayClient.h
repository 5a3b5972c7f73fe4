#pragma once

// The client of the relay's JSON API under v1/.
//
// Every operation builds its request from `baseURL` and `token` as they are when it starts, then
// never touches the client again, so a replaced client keeps working for whoever still holds it.
// Failures: RelayError for what the client detects itself (bad URL, no token, failed status, no
// HTTP answer), TransportError and wire::JsonDecodeError / wire::JsonEncodeError unchanged.
//
// Coroutine style (g++ 12 mishandles temporaries inside co_await expressions): arguments are taken
// by value, and every co_await takes named values and stores its result in a named local.

#include "relay/AuthRecords.h"
#include "relay/RelayError.h"
#include "relay/TerminalRecords.h"
#include "relay/WireCodec.h"

#include <QByteArray>
#include <QMap>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <stop_token>

class RelayClient {
public:
    RelayClient(QUrl baseURL, std::optional<QString> token);

    QUrl baseURL() const { return m_baseURL; }
    std::optional<QString> token() const { return m_token; }
    /// Written only by the sign-in store, on the GUI thread.
    void setToken(std::optional<QString> token) { m_token = std::move(token); }

    /// GET v1/health with a 3 s time-out and no headers; true only for status 200. Never throws.
    QCoro::Task<bool> isReachable() const;

    // Sign-in
    QCoro::Task<AuthResponse> signInLocally() const;
    QCoro::Task<CodeSentResponse> requestCode(QString email) const;
    QCoro::Task<SignInOutcome> verifyCode(QString email, QString code) const;
    QCoro::Task<AuthResponse> verifySecondFactor(QString ticket, QString code) const;
    /// Sends the given token's sign-out; never fails, never waits for anyone to care.
    QCoro::Task<void> logout(std::optional<QString> token) const;
    QCoro::Task<RelayUser> currentUser() const;

    // Terminal capture, run events, agent status
    QCoro::Task<CLIStatusResponse> cliStatus() const;
    QCoro::Task<TerminalSessionCreated> createTerminalSession(QString source) const;
    QCoro::Task<void> appendTerminalEvents(QString sessionId, QList<TerminalEventChunk> chunks) const;
    QCoro::Task<void> endTerminalSession(QString sessionId) const;
    QCoro::Task<void> recordRunEvent(QString runId, QString name, QString type, qint64 tokens, double costUSD,
                                     QString detail) const;
    QCoro::Task<void> recordProviderHealth(QString provider, bool success, qint64 latencyMs) const;

    /// A request ready to send: what the builder made of a path, a method and the auth flag.
    struct Request {
        QNetworkRequest request;
        QByteArray method;
    };

    /// Builds the request for a path relative to the base URL; throws RelayError
    /// "invalid relay URL" or "not signed in".
    Request request(const QString &path, const QByteArray &method, bool auth) const;

    /// Runs a request; gives the body of a 2xx answer, else throws. Stopping `stop` aborts the
    /// transfer, which then fails with the transport's cancellation error.
    static QCoro::Task<QByteArray> send(Request request, std::optional<QByteArray> body = std::nullopt,
                                        std::stop_token stop = {});

    /// The text of a failed status: the relay's envelope, an object of texts with "error", or
    /// "relay returned N".
    static QString errorText(int status, const QByteArray &body);

    /// GET of a path, answer read as T.
    template<class T>
    QCoro::Task<T> get(QString path, bool auth = true) const
    {
        Request built = request(path, "GET", auth);
        const QByteArray answer = co_await send(std::move(built));
        co_return wire::decode<T>(answer);
    }

    /// POST of a JSON object of texts, answer read as T.
    template<class T>
    QCoro::Task<T> post(QString path, QMap<QString, QString> body, bool auth = true) const
    {
        Request built = request(path, "POST", auth);
        std::optional<QByteArray> bytes = wire::encode(body);
        const QByteArray answer = co_await send(std::move(built), std::move(bytes));
        co_return wire::decode<T>(answer);
    }

    /// POST of any writable record, answer read as T.
    template<class T, class Body>
    QCoro::Task<T> postRaw(QString path, Body body, bool auth = true) const
    {
        Request built = request(path, "POST", auth);
        std::optional<QByteArray> bytes = wire::encode(body);
        const QByteArray answer = co_await send(std::move(built), std::move(bytes));
        co_return wire::decode<T>(answer);
    }

    /// An operation whose answer is not read: build, write the body if any, send, drop the bytes.
    QCoro::Task<void> sendIgnoringAnswer(QString path, QByteArray method, std::optional<QByteArray> body,
                                         bool auth = true) const;

    /// An operation of its own: method and optional body, answer read as T.
    template<class T>
    QCoro::Task<T> call(QString path, QByteArray method, std::optional<QByteArray> body, bool auth = true,
                        std::stop_token stop = {}) const
    {
        Request built = request(path, method, auth);
        const QByteArray answer = co_await send(std::move(built), std::move(body), std::move(stop));
        co_return wire::decode<T>(answer);
    }

private:
    QUrl m_baseURL;
    std::optional<QString> m_token;
};

using RelayClientPtr = std::shared_ptr<RelayClient>;
