/*
 * Serves a scripted relay over a ScriptedHttpServer for sign-in tests. The constructor routes each
 * request to answer(), which picks a reply by the exact request target and reads the public fields
 * at that moment, so a test can change a status or a body at any time before the store sends its
 * request. Health calls are counted so that a relay can be made to turn healthy only after a
 * number of probes. requestsTo() filters the server's recorded requests by target, so a test can
 * check what was sent and with which headers or body.
 */
#pragma once

// A scripted relay for sign-in tests: health, v1/me, the local sign-in and the e-mail code
// endpoints, each answering what the test sets, every request recorded.

#include "support/ScriptedHttpServer.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <functional>

struct FakeRelay {
    ScriptedHttpServer server;

    // GET v1/health answers 200 from this request number on (1-based); 0 means never.
    int healthyFrom = 1;
    // Delay in milliseconds applied to every health reply, the 503 ones included.
    int healthDelayMs = 0;
    // Incremented by answer() on each health request before the check, so with healthyFrom = 3 the
    // replies run 503, 503, 200, 200 and so on.
    int healthCount = 0;

    // Only an authorization header of exactly "Bearer " followed by this token gets meUser from
    // v1/me; any other header, or none, gets 401.
    QString acceptedToken = QStringLiteral("stored-token");
    QByteArray meUser = R"({"id":"usr_1","email":"me@example.com"})";

    // Returned unchanged for the local sign-in, so a test can refuse it with a non-200 status and
    // an error() body.
    int localStatus = 200;
    QByteArray localBody = R"({"token":"local-token","user":{"id":"usr_local","email":"local@orvanta.local"}})";

    // At 200 the logout answers signed_out; any other status is sent with a "busy" error body.
    int logoutStatus = 200;

    int requestCodeStatus = 200;
    QByteArray requestCodeBody = R"({"sent":false})";
    int verifyStatus = 200;
    QByteArray verifyBody = R"({"mfa_required":true,"mfa_ticket":"ticket-1","methods":["totp"]})";
    // Compared with the "code" string of the JSON body sent to the second-factor endpoint.
    QString secondFactorCode = QStringLiteral("123456");
    QByteArray sessionBody = R"({"token":"mfa-token","user":{"id":"usr_2","email":"foo@example.com"}})";

    FakeRelay()
    {
        // The handler captures this, and the fields are read only when a request arrives, so
        // changes made after construction apply to the next request.
        server.setHandler([this](const RecordedRequest &request) { return answer(request); });
    }

    QString url() const { return server.baseUrl().toString(); }

    // Matches the whole target, leading slash included (for example "/v1/me"), and keeps the order
    // in which the server recorded the requests.
    QList<RecordedRequest> requestsTo(const QByteArray &target) const
    {
        QList<RecordedRequest> found;
        for (const RecordedRequest &r : server.requests())
            if (r.target == target)
                found << r;
        return found;
    }

    static ScriptedResponse reply(int status, QByteArray body, int delayMs = 0)
    {
        ScriptedResponse response;
        response.status = status;
        response.body = std::move(body);
        response.delayMs = delayMs;
        return response;
    }

    // Builds the relay's error shape, {"error":{"message":...}}, as compact JSON.
    static QByteArray error(const QString &message)
    {
        return QJsonDocument(QJsonObject{{QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), message}}}})
            .toJson(QJsonDocument::Compact);
    }

    ScriptedResponse answer(const RecordedRequest &request)
    {
        const QByteArray target = request.target;
        if (target == "/v1/health") {
            ++healthCount;
            // A healthyFrom of 0 or less keeps the relay answering 503 however many probes arrive.
            const bool up = healthyFrom > 0 && healthCount >= healthyFrom;
            return reply(up ? 200 : 503, up ? R"({"status":"ok"})" : R"({"error":"starting"})", healthDelayMs);
        }
        if (target == "/v1/me") {
            if (request.headers.value("authorization") == "Bearer " + acceptedToken.toUtf8())
                return reply(200, meUser);
            return reply(401, error(QStringLiteral("invalid or expired session token")));
        }
        if (target == "/v1/auth/local")
            return reply(localStatus, localBody);
        if (target == "/v1/auth/request-code")
            return reply(requestCodeStatus, requestCodeBody);
        if (target == "/v1/auth/verify-code")
            return reply(verifyStatus, verifyBody);
        if (target == "/v1/auth/mfa/verify") {
            // A body that is not a JSON object reads as an empty object, so its code is missing
            // and the reply is 401.
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            if (body.value(QStringLiteral("code")).toString() == secondFactorCode)
                return reply(200, sessionBody);
            return reply(401, error(QStringLiteral("invalid authentication code")));
        }
        if (target == "/v1/auth/logout")
            return logoutStatus == 200 ? reply(200, R"({"signed_out":true})") : reply(logoutStatus, error(QStringLiteral("busy")));
        // Any target not matched above, including one that differs only by a query, gets 404.
        return reply(404, error(QStringLiteral("not found")));
    }
};
