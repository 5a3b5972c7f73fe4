#pragma once

#include <QNetworkReply>
#include <QString>

#include <stdexcept>

/// A relay failure that the client itself detects; its description is exactly `message`.
class RelayError : public std::runtime_error {
public:
    explicit RelayError(const QString &message, int status = 0)
        : std::runtime_error(message.toStdString())
        , m_message(message)
        , m_status(status)
    {}

    QString message() const { return m_message; }
    /// The HTTP status of the relay's answer; 0 when the failure came before one.
    int status() const { return m_status; }

private:
    QString m_message;
    int m_status = 0;
};

/// A request that never got an HTTP answer: refused, timed out, cancelled, ...
class TransportError : public std::runtime_error {
public:
    TransportError(QNetworkReply::NetworkError code, const QString &description)
        : std::runtime_error(description.toStdString())
        , m_code(code)
    {}

    QNetworkReply::NetworkError code() const { return m_code; }
    bool isCancelled() const { return m_code == QNetworkReply::OperationCanceledError; }

private:
    QNetworkReply::NetworkError m_code;
};

/// The text any error shows the user.
inline QString errorDescription(const std::exception &error)
{
    return QString::fromStdString(error.what());
}
