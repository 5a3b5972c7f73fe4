#pragma once

// The state and operations of one opening of the integrations screen: whether connected apps are
// available, the toolkits with their connection states, the project insights, and the connect
// flow (ask the relay for a connection, open its page, look at the connections again a little
// later).
//
// A connect flow runs to its end even when the screen (and this store) is gone. When loads of the
// same data overlap, only the newest one's answer applies.

#include "relay/ClientSource.h"
#include "relay/ConnectedAppsRecords.h"
#include "relay/RelayClient.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class IntegrationsStore : public QObject {
    Q_OBJECT
public:
    /// Opens a connection's page (the system's default handler in the application).
    using UrlOpener = std::function<void(const QUrl &)>;

    struct Options {
        /// How long after opening a connection's page the connections are read again.
        std::chrono::milliseconds refreshDelay{4'000};
    };

    static QString loadFailedMessage() { return QStringLiteral("Could not load integrations. Try again."); }
    static QString connectFailedMessage() { return QStringLiteral("Could not connect this app. Try again."); }

    IntegrationsStore(ClientSource client, UrlOpener openUrl, QObject *parent = nullptr);
    IntegrationsStore(ClientSource client, UrlOpener openUrl, Options options, QObject *parent = nullptr);

    bool configured() const { return m_configured; }
    /// Why the relay offers no connected apps, in its own words, when it said.
    const std::optional<QString> &notConfiguredReason() const { return m_notConfiguredReason; }
    const QList<ComposioToolkit> &toolkits() const { return m_toolkits; }
    /// Toolkit slug to the status of its first listed connection.
    const QMap<QString, QString> &connections() const { return m_connections; }
    const std::optional<Insights> &insights() const { return m_insights; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString> &connectingToolkit() const { return m_connectingToolkit; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }

    /// Status, insights, then (when configured) toolkits and connections.
    QCoro::Task<void> load();
    /// Starts the connect flow for the toolkit.
    void connectToolkit(QString slug);

    /// The map the screen keeps: for each toolkit the first connection listed counts.
    static QMap<QString, QString> connectionMap(const QList<ComposioConnection> &connections);
    /// Only web pages are opened: an http or https URL with a host.
    static bool isOpenableLink(const QUrl &url);

Q_SIGNALS:
    /// Any of the values above changed.
    void changed();

private:
    QCoro::Task<void> runConnect(QString slug);
    void setErrorMessage(std::optional<QString> message);

    ClientSource m_client;
    UrlOpener m_openUrl;
    Options m_options;
    bool m_configured = false;
    std::optional<QString> m_notConfiguredReason;
    QList<ComposioToolkit> m_toolkits;
    QMap<QString, QString> m_connections;
    std::optional<Insights> m_insights;
    bool m_isLoading = true;
    std::optional<QString> m_connectingToolkit;
    std::optional<QString> m_errorMessage;
    quint64 m_loadTicket = 0;
    quint64 m_connectionsTicket = 0;
};
