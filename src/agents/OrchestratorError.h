#pragma once

#include <QString>

#include <stdexcept>

/// Why the orchestrator will not launch a task on the chosen lane; its description is `message`.
class OrchestratorError : public std::runtime_error {
public:
    explicit OrchestratorError(const QString &message)
        : std::runtime_error(message.toStdString())
        , m_message(message)
    {}

    QString message() const { return m_message; }

private:
    QString m_message;
};
