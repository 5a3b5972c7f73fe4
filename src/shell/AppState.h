#pragma once

// The program-wide state of the shell: the latest queue snapshot and whether the queue is online,
// which signed-in screen shows, the selected interrupt, the outcome toast, the shell's preferences
// and the current project folder. It owns the queue client and sends verdicts through it.
//
// Note: `connect()` hides QObject::connect inside this class; its code calls QObject::connect by
// its full name.

#include "relay/RelayClientFwd.h"
#include "shell/QueueRecords.h"
#include "shell/TeskClient.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

enum class Screen { home, queue, item };

class AppState : public QObject {
    Q_OBJECT
public:
    /// Makes the queue client for a connection: the demo queue, or the relay's stream.
    using ClientFactory = std::function<std::shared_ptr<TeskClient>(bool useMock, QUrl baseURL, QString token)>;

    struct Options {
        ClientFactory makeClient; // default: MockClient / TeskCloudClient
        std::chrono::milliseconds toastDuration{1'400};
        /// Preference writes wait in memory until `releasePreferenceWrites()` (at the latest until
        /// the state goes): each is a synced file write, which the application keeps off its
        /// first screen.
        bool holdPreferenceWrites = false;
    };

    /// Reads the preferences, creates the project folder, and connects the demo queue when demo
    /// mode is on.
    explicit AppState(QObject *parent = nullptr);
    explicit AppState(Options options, QObject *parent = nullptr);
    ~AppState() override;

    static ClientFactory defaultClientFactory();

    // Plain published values.
    const Snapshot &snapshot() const { return m_snapshot; }
    void setSnapshot(Snapshot snapshot);
    /// Brings the snapshot up to date by an update (a whole snapshot or a change to this one).
    void applyUpdate(QueueUpdate update);
    bool online() const { return m_online; }
    void setOnline(bool online);
    Screen screen() const { return m_screen; }
    void setScreen(Screen screen);
    const std::optional<QString> &selectedInterruptId() const { return m_selectedInterruptId; }
    void setSelectedInterruptId(std::optional<QString> id);
    const std::optional<QString> &sentToast() const { return m_sentToast; }
    void setSentToast(std::optional<QString> toast);
    QString token() const { return m_token; }
    void setToken(QString token);

    // Preferences: every assignment writes the preference (and has the side effects noted).
    bool useMock() const { return m_useMock; }
    /// Also reconnects the queue, even when the value is unchanged.
    void setUseMock(bool useMock);
    QString baseURLString() const { return m_baseURLString; }
    /// Does not reconnect.
    void setBaseURLString(QString baseURLString);
    bool alwaysOnTop() const { return m_alwaysOnTop; }
    void setAlwaysOnTop(bool alwaysOnTop);
    QString terminalWorkingDirectory() const { return m_terminalWorkingDirectory; }
    /// Also creates the folder; a failure is ignored.
    void setTerminalWorkingDirectory(QString path);
    /// Writes the held preference writes, in their order, and every later one at once.
    void releasePreferenceWrites();
    bool holdsPreferenceWrites() const { return m_holdingWrites; }

    /// True while a verdict is on its way (the item screen holds its answer buttons meanwhile).
    bool sending() const { return m_sendingCount > 0; }

    /// The interrupt of the current snapshot with the selected id, if any.
    std::optional<Interrupt> selectedInterrupt() const;

    /// The queue client, if one is connected.
    TeskClient *client() const { return m_client.get(); }

    /// Drops the current queue client and connects a new one: the demo queue or the relay's
    /// stream for `baseURLString` and `token`. An unparsable base URL leaves none, offline.
    void connect();
    /// Adopts the signed-in relay client's base URL and token, then connects unless in demo mode.
    void connectToRelay(const RelayClient &relay);
    /// Disconnects and drops the queue client and marks the queue offline; the snapshot,
    /// the screen and the selection stay.
    void disconnectQueue();
    /// One step back: item -> queue -> home.
    void back();
    /// Sends the verdict for the selected interrupt and reports the outcome in the toast; does
    /// nothing without a selection.
    void submit(Verdict verdict);

    static QString defaultBaseURL() { return QStringLiteral("http://127.0.0.1:8787/"); }

Q_SIGNALS:
    void snapshotChanged();
    void onlineChanged();
    void screenChanged();
    void selectedInterruptIdChanged();
    void sentToastChanged();
    void tokenChanged();
    void useMockChanged();
    void baseURLStringChanged();
    void alwaysOnTopChanged();
    void terminalWorkingDirectoryChanged();
    void sendingChanged();

private:
    QCoro::Task<void> deliver(QString interruptId, std::shared_ptr<TeskClient> client, Verdict verdict);
    void dropClient();
    void writePreference(const QString &key, const QVariant &value);
    void writePreferences(const QList<std::pair<QString, QVariant>> &writes);

    Options m_options;
    bool m_holdingWrites = false;
    QList<std::pair<QString, QVariant>> m_heldWrites;
    Snapshot m_snapshot;
    bool m_online = false;
    Screen m_screen = Screen::home;
    std::optional<QString> m_selectedInterruptId;
    std::optional<QString> m_sentToast;
    bool m_useMock = false;
    QString m_baseURLString;
    QString m_token;
    bool m_alwaysOnTop = true;
    QString m_terminalWorkingDirectory;
    std::shared_ptr<TeskClient> m_client;
    // Which connection may still report: reports of an older client are dropped, so a stream
    // that ends late cannot mark a newer connection offline or bring back an old queue.
    quint64 m_connection = 0;
    int m_sendingCount = 0;
    // The clients of the verdicts on their way, by delivery.
    QHash<quint64, std::shared_ptr<TeskClient>> m_deliveryClients;
    quint64 m_deliveryCount = 0;
};
