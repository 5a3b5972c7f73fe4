#pragma once

#include <QString>

#include <stdexcept>

/// A relay launch that could not happen; its description is the full sentence shown to the user.
class RelayLaunchError : public std::runtime_error {
public:
    explicit RelayLaunchError(const QString &message)
        : std::runtime_error(message.toStdString())
        , m_message(message)
    {}

    QString message() const { return m_message; }

private:
    QString m_message;
};
