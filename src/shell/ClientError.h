#pragma once

#include <QString>

#include <stdexcept>

/// The failure of a queue client. Callers decide what to show by its kind; it carries no text
/// for the user (what() names the case, for diagnostics in tests).
class ClientError : public std::runtime_error {
public:
    enum class Kind {
        server,          // the relay's answer was unusable; see reason()
        alreadyResolved, // the interrupt was answered elsewhere (409, or unknown to the demo queue)
        notConnected,
    };

    static ClientError server(const QString &reason) { return ClientError(Kind::server, reason); }
    static ClientError alreadyResolved() { return ClientError(Kind::alreadyResolved, QString()); }
    static ClientError notConnected() { return ClientError(Kind::notConnected, QString()); }

    Kind kind() const { return m_kind; }
    /// "unexpected status", "status N" or "no response" for server errors; empty otherwise.
    QString reason() const { return m_reason; }

private:
    ClientError(Kind kind, const QString &reason)
        : std::runtime_error(describe(kind, reason).toStdString())
        , m_kind(kind)
        , m_reason(reason)
    {}

    static QString describe(Kind kind, const QString &reason)
    {
        switch (kind) {
        case Kind::server:
            return QStringLiteral("server: ") + reason;
        case Kind::alreadyResolved:
            return QStringLiteral("alreadyResolved");
        case Kind::notConnected:
            return QStringLiteral("notConnected");
        }
        return {};
    }

    Kind m_kind;
    QString m_reason;
};
