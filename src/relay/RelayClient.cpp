/*
 * Implements RelayClient on top of Qt networking. request() turns a path into a QNetworkRequest
 * from the base URL and token. send() runs it, reading the answer under a size cap as it arrives,
 * and turns a transport error, a missing status or a non-2xx status into TransportError or
 * RelayError. The get/post/postRaw/callRaw helpers then decode the body. isReachable, logout and
 * revoke build their own requests and never let a failure escape. appendEncodedTerminalEvents
 * bypasses send() and goes through socketPost, mapping its outcome to the same errors.
 */
#include "relay/RelayClient.h"

#include "relay/Attempt.h"
#include "relay/NetworkManager.h"
#include "relay/SocketPost.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include <memory>

#include <qcoro/qcoronetworkreply.h>

namespace {

// Qt's transfer timeout for ordinary requests (60 s) and for the health check (3 s); it counts
// idle time on the transfer.
constexpr int kRequestTimeoutMs = 60'000;
constexpr int kHealthTimeoutMs = 3'000;

// The relay's error envelope {"error": {"message": ...}, "request_id": ...}, which errorText tries
// first.
struct APIErrorDetail {
    QString message;
    static constexpr auto wireFields() { return std::make_tuple(wire::field("message", &APIErrorDetail::message)); }
};

struct APIErrorEnvelope {
    APIErrorDetail error;
    std::optional<QString> request_id;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("error", &APIErrorEnvelope::error),
                               wire::field("request_id", &APIErrorEnvelope::request_id));
    }
};

// OperationCanceledError covers both an abort by the caller and one this code did not start. The
// second is reported as a time-out, the same text as TimeoutError.
QString transportDescription(QNetworkReply::NetworkError error, const QString &errorString, bool cancelledByCaller)
{
    switch (error) {
    case QNetworkReply::OperationCanceledError:
        return cancelledByCaller ? QStringLiteral("The request to the relay was cancelled.")
                                 : QStringLiteral("The relay did not answer in time.");
    case QNetworkReply::TimeoutError:
        return QStringLiteral("The relay did not answer in time.");
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("Could not connect to the relay: the connection was refused.");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("Could not connect to the relay: the host was not found.");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("The relay closed the connection before answering.");
    case QNetworkReply::ContentReSendError:
        // The request may have been carried out; it is never sent a second time.
        return QStringLiteral("The relay closed the connection before answering; the request was not sent again.");
    default:
        return QStringLiteral("Could not reach the relay: %1.").arg(errorString);
    }
}

// A null reply is one that was destroyed before it could be inspected, so it is reported as a
// cancellation.
QString transportDescription(QNetworkReply *reply, bool cancelledByCaller)
{
    return reply ? transportDescription(reply->error(), reply->errorString(), cancelledByCaller)
                 : transportDescription(QNetworkReply::OperationCanceledError, {}, cancelledByCaller);
}

// An answer read out of the reply as it arrives, so an answer that passes the cap (or announces
// more) is abandoned having held about the cap, never more.
struct CappedAnswer {
    QByteArray bytes;
    bool exceeded = false;
};

// Moves what has arrived into the answer, or abandons the reply once the answer would pass the cap.
void takeArrived(QNetworkReply *reply, qint64 maxBytes, CappedAnswer &answer)
{
    if (answer.exceeded)
        return;
    // The announced size lets an oversized answer be dropped from its headers alone, before any
    // body byte is kept.
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    if (announced > maxBytes || answer.bytes.size() + reply->bytesAvailable() > maxBytes) {
        answer.exceeded = true;
        answer.bytes.clear();
        reply->abort();
        return;
    }
    answer.bytes.append(reply->readAll());
}

// Listening to metaDataChanged catches the announced length before the first readyRead. The reply
// is the context object, so both connections end with it. The shared_ptr keeps the answer alive
// for the lambdas and the caller alike.
std::shared_ptr<CappedAnswer> readCapped(QNetworkReply *reply, qint64 maxBytes)
{
    auto answer = std::make_shared<CappedAnswer>();
    auto take = [reply, maxBytes, answer] { takeArrived(reply, maxBytes, *answer); };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, take);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
    return answer;
}

// Request-local bodies and answers.
struct EventsBody {
    QList<TerminalEventChunk> chunks;
    static constexpr auto wireFields() { return std::make_tuple(wire::field("chunks", &EventsBody::chunks)); }
};

struct EventsAccepted {
    qint64 accepted = 0;
    static constexpr auto wireFields() { return std::make_tuple(wire::field("accepted", &EventsAccepted::accepted)); }
};

struct RunEventAccepted {
    bool accepted = false;
    static constexpr auto wireFields() { return std::make_tuple(wire::field("accepted", &RunEventAccepted::accepted)); }
};

struct HealthBody {
    QString provider;
    bool success = false;
    qint64 latency_ms = 0;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("provider", &HealthBody::provider),
                               wire::field("success", &HealthBody::success),
                               wire::field("latency_ms", &HealthBody::latency_ms));
    }
};

struct HealthAccepted {
    QString provider;
    double health = 0;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("provider", &HealthAccepted::provider),
                               wire::field("health", &HealthAccepted::health));
    }
};

} // namespace

RelayClient::RelayClient(QUrl baseURL, std::optional<QString> token)
    : m_baseURL(std::move(baseURL))
    , m_token(std::move(token))
{}

RelayClient::Request RelayClient::request(const QString &path, const QByteArray &method, bool auth) const
{
    const QUrl relative(path, QUrl::StrictMode);
    if (!relative.isValid() || !m_baseURL.isValid())
        throw RelayError(QStringLiteral("invalid relay URL"));
    const QUrl url = m_baseURL.resolved(relative);
    if (!url.isValid())
        throw RelayError(QStringLiteral("invalid relay URL"));

    QNetworkRequest request(url);
    request.setTransferTimeout(kRequestTimeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    if (auth) {
        if (!m_token)
            throw RelayError(QStringLiteral("not signed in"));
        request.setRawHeader("Authorization", "Bearer " + m_token->toUtf8());
    }
    return {request, method};
}

QCoro::Task<QByteArray> RelayClient::send(Request request, std::optional<QByteArray> body, std::stop_token stop,
                                          qint64 maxAnswerBytes)
{
    QPointer<QNetworkReply> reply = sendRequest(request.request, request.method, body);
    const std::shared_ptr<CappedAnswer> answer = readCapped(reply.data(), maxAnswerBytes);
    bool cancelledByCaller = false;
    {
        // If stop was already requested, std::stop_callback runs this at construction, aborting
        // before the await. The block scope removes the callback once the reply ends, so a later
        // stop touches nothing.
        std::stop_callback onStop(stop, [&] {
            cancelledByCaller = true;
            if (reply)
                reply->abort();
        });
        ReplyEnd end{reply};
        co_await end;
    }
    if (!reply)   // its manager went with the thread that sent it
        throw TransportError(QNetworkReply::OperationCanceledError, transportDescription(nullptr, true));
    // From here the reply is handed to deleteLater on every exit, including each throw below.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owned(reply.data(),
                                                                    [](QNetworkReply *r) { r->deleteLater(); });
    // Bytes that arrived after the last readyRead but before the finish are picked up here, and
    // the cap is applied to them too.
    takeArrived(reply, maxAnswerBytes, *answer);

    // The size error is reported only when the caller did not also stop the request. Otherwise the
    // abort falls through to the cancellation below.
    if (answer->exceeded && !cancelledByCaller)
        throw RelayError(answerTooLargeText(maxAnswerBytes));
    // No HTTP status means no answer was received. That is reported as the transport error if
    // there is one, else as a plain RelayError.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        if (reply->error() != QNetworkReply::NoError)
            throw TransportError(reply->error(), transportDescription(reply, cancelledByCaller));
        throw RelayError(QStringLiteral("no response from relay"));
    }
    const QByteArray bytes = std::move(answer->bytes);
    const int code = status.toInt();
    if (code < 200 || code > 299)
        throw RelayError(errorText(code, bytes), code);
    co_return bytes;
}

// Example: 16 * 1024 * 1024 gives "16 MiB"; 1000 gives "1000 bytes".
QString RelayClient::answerTooLargeText(qint64 maxAnswerBytes)
{
    const qint64 mebibyte = 1024 * 1024;
    const QString size = maxAnswerBytes % mebibyte == 0 ? QStringLiteral("%1 MiB").arg(maxAnswerBytes / mebibyte)
                                                        : QStringLiteral("%1 bytes").arg(maxAnswerBytes);
    return QStringLiteral("The relay's answer was larger than %1 and was not read.").arg(size);
}

// Each shape is tried in turn, and a body that does not decode as one simply moves on to the next.
// {"error": {"message": "bad"}, "request_id": "r1"} gives "bad (r1)". {"error": "nope"} does not
// decode as the envelope, so the map gives "nope". Anything else gives, for example, "relay
// returned 502".
QString RelayClient::errorText(int status, const QByteArray &body)
{
    try {
        const auto envelope = wire::decode<APIErrorEnvelope>(body);
        if (envelope.request_id)
            return envelope.error.message + QStringLiteral(" (") + *envelope.request_id + QLatin1Char(')');
        return envelope.error.message;
    } catch (const wire::JsonDecodeError &) {
    }
    try {
        const auto texts = wire::decode<QMap<QString, QString>>(body);
        if (texts.contains(QStringLiteral("error")))
            return texts.value(QStringLiteral("error"));
    } catch (const wire::JsonDecodeError &) {
    }
    return QStringLiteral("relay returned %1").arg(status);
}

QCoro::Task<bool> RelayClient::isReachable() const
{
    // The URL is built directly rather than through request(), so no token is needed and nothing
    // throws. The answer is still capped, though its body is never used.
    const QUrl url = m_baseURL.resolved(QUrl(QStringLiteral("v1/health")));
    if (!m_baseURL.isValid() || !url.isValid())
        co_return false;
    QNetworkRequest request(url);
    request.setTransferTimeout(kHealthTimeoutMs);
    QPointer<QNetworkReply> reply = networkManager().get(request);
    const std::shared_ptr<CappedAnswer> answer = readCapped(reply.data(), kMaxAnswerBytes);
    ReplyEnd end{reply};
    co_await end;
    if (!reply)
        co_return false;
    // The deletion is deferred, so the reply can still be read on the next lines.
    reply->deleteLater();
    takeArrived(reply, kMaxAnswerBytes, *answer);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    co_return !answer->exceeded && status.isValid() && status.toInt() == 200;
}

QCoro::Task<void> RelayClient::sendIgnoringAnswer(QString path, QByteArray method, std::optional<QByteArray> body,
                                                  bool auth) const
{
    // request() runs before the first suspension, so its RelayError reaches the caller through the
    // task.
    Request built = request(path, method, auth);
    const QByteArray dropped = co_await send(std::move(built), std::move(body));
    Q_UNUSED(dropped);
}

// Sign-in

QCoro::Task<AuthResponse> RelayClient::signInLocally() const
{
    return post<AuthResponse>(QStringLiteral("v1/auth/local"), {}, false);
}

QCoro::Task<CodeSentResponse> RelayClient::requestCode(QString email) const
{
    return post<CodeSentResponse>(QStringLiteral("v1/auth/request-code"), {{QStringLiteral("email"), email}}, false);
}

QCoro::Task<SignInOutcome> RelayClient::verifyCode(QString email, QString code) const
{
    return post<SignInOutcome>(QStringLiteral("v1/auth/verify-code"),
                               {{QStringLiteral("email"), email}, {QStringLiteral("code"), code}}, false);
}

QCoro::Task<AuthResponse> RelayClient::verifySecondFactor(QString ticket, QString code) const
{
    return post<AuthResponse>(QStringLiteral("v1/auth/mfa/verify"),
                              {{QStringLiteral("mfa_ticket"), ticket}, {QStringLiteral("code"), code}}, false);
}

// The given token is used rather than the client's own, so an old token can still be signed out
// after setToken. Every failure, including a bad URL, ends quietly.
QCoro::Task<void> RelayClient::logout(std::optional<QString> token) const
{
    if (!token)
        co_return;
    const QUrl url = m_baseURL.resolved(QUrl(QStringLiteral("v1/auth/logout")));
    if (!m_baseURL.isValid() || !url.isValid())
        co_return;
    QNetworkRequest request(url);
    request.setTransferTimeout(kRequestTimeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    Request built{request, "POST"};
    auto call = send(std::move(built));
    // The outcome of the attempt is deliberately discarded.
    const Attempt<QByteArray> sent = co_await attempt(std::move(call));
    Q_UNUSED(sent);   // sign-out never depends on the relay
}

// An unusable relay URL counts as done, since nothing could ever be revoked there.
QCoro::Task<bool> RelayClient::revoke(QString token) const
{
    const QUrl url = m_baseURL.resolved(QUrl(QStringLiteral("v1/auth/logout")));
    if (!m_baseURL.isValid() || !url.isValid())
        co_return true;
    QNetworkRequest request(url);
    request.setTransferTimeout(kRequestTimeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    Request built{request, "POST"};
    auto call = send(std::move(built));
    int status = 0;
    bool answered = false;
    try {
        co_await call;
        co_return true;
    } catch (const RelayError &error) {
        // Only a RelayError carries a status. A transport failure lands in catch (...) and leaves
        // answered false.
        status = error.status();
        answered = true;
    } catch (...) {
    }
    // A refusal the relay would repeat (the token is unknown to it) leaves nothing to revoke; a busy
    // or failing relay is asked again.
    co_return answered && status >= 400 && status < 500 && status != 408 && status != 429;
}

QCoro::Task<RelayUser> RelayClient::currentUser() const
{
    return get<RelayUser>(QStringLiteral("v1/me"));
}

// Terminal capture, run events, agent status

QCoro::Task<CLIStatusResponse> RelayClient::cliStatus() const
{
    return get<CLIStatusResponse>(QStringLiteral("v1/cli/status"));
}

QCoro::Task<TerminalSessionCreated> RelayClient::createTerminalSession(QString source,
                                                                     std::optional<QString> idempotencyKey) const
{
    // The Idempotency-Key is added to the built request before it is sent, and the header is left
    // out without a key.
    Request built = request(QStringLiteral("v1/terminal/sessions"), "POST", true);
    if (idempotencyKey)
        built.request.setRawHeader("Idempotency-Key", idempotencyKey->toUtf8());
    std::optional<QByteArray> bytes = wire::encode(QMap<QString, QString>{{QStringLiteral("source"), source}});
    const QByteArray answer = co_await send(std::move(built), std::move(bytes));
    co_return wire::decode<TerminalSessionCreated>(answer);
}

QCoro::Task<void> RelayClient::appendTerminalEvents(QString sessionId, QList<TerminalEventChunk> chunks) const
{
    const QString path = QStringLiteral("v1/terminal/sessions/%1/events").arg(sessionId);
    EventsBody body{std::move(chunks)};
    const EventsAccepted dropped = co_await postRaw<EventsAccepted>(path, std::move(body));
    Q_UNUSED(dropped);
}

QCoro::Task<qint64> RelayClient::appendEncodedTerminalEvents(QString sessionId, QByteArray body,
                                                             QByteArray contentType) const
{
    const QString path = QStringLiteral("v1/terminal/sessions/%1/events").arg(sessionId);
    // request() here only checks the URL and token and supplies the resolved URL and Authorization
    // header. The transfer itself goes through socketPost with just these two headers.
    const Request built = request(path, "POST", true);
    QList<QPair<QByteArray, QByteArray>> headers{{"Authorization", built.request.rawHeader("Authorization")},
                                                 {"Content-Type", contentType}};
    auto posting = socketPost(built.request.url(), std::move(headers), std::move(body), kMaxAnswerBytes, kRequestTimeoutMs);
    const SocketPostAnswer answer = co_await posting;
    if (answer.tooLarge)
        throw RelayError(answerTooLargeText(kMaxAnswerBytes));
    // socketPost takes no stop token, so a cancellation is never attributed to the caller.
    if (answer.error)
        throw TransportError(*answer.error, transportDescription(*answer.error, answer.errorString, false));
    if (answer.status < 200 || answer.status > 299)
        throw RelayError(errorText(answer.status, answer.body), answer.status);
    // The decoded count is returned rather than dropped, unlike appendTerminalEvents.
    const EventsAccepted accepted = wire::decode<EventsAccepted>(answer.body);
    co_return accepted.accepted;
}

QCoro::Task<void> RelayClient::endTerminalSession(QString sessionId) const
{
    // This is sent with no body, and any answer is discarded.
    return sendIgnoringAnswer(QStringLiteral("v1/terminal/sessions/%1/end").arg(sessionId), "POST", std::nullopt);
}

QCoro::Task<void> RelayClient::recordRunEvent(RunEventInput event) const
{
    const QString path = QStringLiteral("v1/events");
    // The answer is still decoded, so an answer of the wrong shape throws wire::JsonDecodeError
    // even though its value is dropped.
    const RunEventAccepted dropped = co_await postRaw<RunEventAccepted>(path, std::move(event));
    Q_UNUSED(dropped);
}

QCoro::Task<void> RelayClient::recordProviderHealth(QString provider, bool success, qint64 latencyMs) const
{
    const QString path = QStringLiteral("v1/router/health");
    HealthBody body{provider, success, latencyMs};
    const HealthAccepted dropped = co_await postRaw<HealthAccepted>(path, std::move(body));
    Q_UNUSED(dropped);
}
