/*
 * Sign-in records as read from the relay: a user, a session token with its user, a code-sent
 * acknowledgement and the outcome of a code check. The plain records list their JSON keys through
 * wireFields, and SecondFactor gets its wire texts from EnumTexts. SignInOutcome has a
 * hand-written codec instead, which picks between a session and a second-factor ticket.
 */
#pragma once

// Sign-in records.

#include "relay/WireCodec.h"

#include <QList>
#include <QString>

struct RelayUser {
    QString id;
    QString email;

    bool operator==(const RelayUser &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &RelayUser::id), wire::field("email", &RelayUser::email));
    }
};

struct AuthResponse {
    QString token;
    RelayUser user;

    bool operator==(const AuthResponse &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("token", &AuthResponse::token), wire::field("user", &AuthResponse::user));
    }
};

struct CodeSentResponse {
    bool sent = false;

    bool operator==(const CodeSentResponse &) const = default;
    static constexpr auto wireFields() { return std::make_tuple(wire::field("sent", &CodeSentResponse::sent)); }
};

enum class SecondFactor { totp, passkey };

template<>
struct wire::EnumTexts<SecondFactor> {
    // Each enumerator is paired with its wire text; the array size 2 has to grow with any new
    // enumerator.
    static constexpr std::array<std::pair<SecondFactor, const char *>, 2> texts{{
        {SecondFactor::totp, "totp"},
        {SecondFactor::passkey, "passkey"},
    }};
};

/// The answer to a code check: a session, or a second factor to pass first.
struct SignInOutcome {
    enum class Kind { signedIn, secondFactorRequired };

    Kind kind = Kind::signedIn;
    AuthResponse response;            // signedIn
    QString ticket;                   // secondFactorRequired
    QList<SecondFactor> methods;      // secondFactorRequired, in the relay's order

    bool operator==(const SignInOutcome &) const = default;
};

// A code check reads "mfa_required" leniently: only a real true asks for the second factor, and
// then the methods list is best effort (unknown or unreadable entries are skipped).
template<>
struct wire::Codec<SignInOutcome> {
    static SignInOutcome read(const QJsonValue &v, const QString &path)
    {
        const QJsonObject object = Codec<QJsonObject>::read(v, path);
        const QJsonValue required = object.value(QLatin1String("mfa_required"));
        SignInOutcome outcome;
        // Only a JSON boolean true asks for a second factor: a string "true", the number 1 or a
        // missing key all fall through to the session branch.
        if (required.isBool() && required.toBool()) {
            outcome.kind = SignInOutcome::Kind::secondFactorRequired;
            const QJsonValue ticket = object.value(QLatin1String("mfa_ticket"));
            // A missing or null ticket throws JsonDecodeError naming the joined path; any other
            // ticket value is left to Codec<QString>.
            if (ticket.isUndefined() || ticket.isNull())
                throw JsonDecodeError(QStringLiteral("the key \"%1\" is missing").arg(detail::join(path, QStringLiteral("mfa_ticket"))));
            outcome.ticket = Codec<QString>::read(ticket, detail::join(path, QStringLiteral("mfa_ticket")));
            const QJsonValue methods = object.value(QLatin1String("methods"));
            // allTexts starts false when methods is absent or not an array, and one non-text
            // entry, as in ["totp", 3], clears it, so the whole list stays empty.
            bool allTexts = methods.isArray();
            for (const QJsonValue &entry : methods.toArray())
                allTexts = allTexts && entry.isString();
            if (allTexts) {
                for (const QJsonValue &entry : methods.toArray()) {
                    // Unknown texts such as "sms" are dropped, while the relay's order and any
                    // repeats are kept.
                    if (entry.toString() == QLatin1String("totp"))
                        outcome.methods.append(SecondFactor::totp);
                    else if (entry.toString() == QLatin1String("passkey"))
                        outcome.methods.append(SecondFactor::passkey);
                }
            }
            return outcome;
        }
        // Otherwise the same object is decoded again as an AuthResponse at the same path, so token
        // and user come from its top level.
        outcome.kind = SignInOutcome::Kind::signedIn;
        outcome.response = Codec<AuthResponse>::read(v, path);
        return outcome;
    }
};
