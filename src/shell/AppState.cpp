#include "shell/AppState.h"

#include "relay/Pause.h"
#include "relay/RelayClient.h"
#include "shell/ClientError.h"
#include "shell/MockClient.h"
#include "shell/TeskCloudClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QSettings>
#include <QTimer>

#include <memory>
#include <mutex>
#include <optional>

namespace {

const QString kMarkerKey = QStringLiteral("standaloneQueueDefaultV1");
const QString kUseMockKey = QStringLiteral("useMock");
const QString kBaseURLKey = QStringLiteral("baseURL");
const QString kTokenKey = QStringLiteral("token");
const QString kAlwaysOnTopKey = QStringLiteral("alwaysOnTop");
const QString kWorkingDirectoryKey = QStringLiteral("terminalWorkingDirectory");

/// A stored Boolean; the settings file keeps Booleans as the words true and false, so those
/// words count as Booleans and anything else does not.
std::optional<bool> storedBool(const QSettings &settings, const QString &key)
{
    const QVariant value = settings.value(key);
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text == QLatin1String("true"))
            return true;
        if (text == QLatin1String("false"))
            return false;
    }
    return std::nullopt;
}

std::optional<QString> storedString(const QSettings &settings, const QString &key)
{
    const QVariant value = settings.value(key);
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    return std::nullopt;
}

void createFolder(const QString &path)
{
    // Failure (no permission, a file in the way) is ignored: the path is still used.
    if (!path.isEmpty())
        QDir().mkpath(path);
}

/// Runs on the GUI thread whatever thread calls it.
template<class F>
void onMainThread(F work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

} // namespace

AppState::AppState(QObject *parent)
    : AppState(Options{}, parent)
{}

AppState::AppState(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_holdingWrites(m_options.holdPreferenceWrites)
{
    if (!m_options.makeClient)
        m_options.makeClient = defaultClientFactory();

    QSettings settings;
    if (settings.contains(kTokenKey)) {
        // The queue's token lives in memory only; one that an older version stored goes at once,
        // held writes or not.
        settings.remove(kTokenKey);
        settings.sync();
    }
    m_token = QString();
    QList<std::pair<QString, QVariant>> firstStart;
    if (settings.contains(kMarkerKey)) {
        m_useMock = storedBool(settings, kUseMockKey).value_or(false);
    } else {
        // The first start of an installation begins with the relay's queue, whatever was stored.
        // Written late it is still right: until it is, every start counts as the first.
        m_useMock = false;
        firstStart = {{kUseMockKey, false}, {kMarkerKey, true}};
    }
    m_baseURLString = storedString(settings, kBaseURLKey).value_or(defaultBaseURL());
    m_alwaysOnTop = storedBool(settings, kAlwaysOnTopKey).value_or(true);
    m_terminalWorkingDirectory =
        storedString(settings, kWorkingDirectoryKey).value_or(QDir(QDir::homePath()).filePath(QStringLiteral("Orvanta")));
    writePreferences(firstStart);
    createFolder(m_terminalWorkingDirectory);

    if (m_useMock)
        connect();
}

AppState::~AppState()
{
    releasePreferenceWrites();
    dropClient();
}

AppState::ClientFactory AppState::defaultClientFactory()
{
    return [](bool useMock, QUrl baseURL, QString token) -> std::shared_ptr<TeskClient> {
        // Deleted later: a client may be dropped from inside one of its own callbacks.
        const auto deleter = [](TeskClient *client) { client->deleteLater(); };
        if (useMock)
            return std::shared_ptr<TeskClient>(new MockClient(), deleter);
        return std::shared_ptr<TeskClient>(new TeskCloudClient(std::move(baseURL), std::move(token)), deleter);
    };
}

void AppState::writePreference(const QString &key, const QVariant &value)
{
    writePreferences({{key, value}});
}

void AppState::writePreferences(const QList<std::pair<QString, QVariant>> &writes)
{
    if (m_holdingWrites) {
        m_heldWrites.append(writes);
        return;
    }
    if (writes.isEmpty())
        return;
    QSettings settings;
    for (const auto &[key, value] : writes)
        settings.setValue(key, value);
    settings.sync();
}

void AppState::releasePreferenceWrites()
{
    m_holdingWrites = false;
    writePreferences(std::exchange(m_heldWrites, {}));
}

void AppState::setSnapshot(Snapshot snapshot)
{
    applyUpdate(QueueUpdate(std::move(snapshot)));
}

void AppState::applyUpdate(QueueUpdate update)
{
    // In place: the list is not copied, only the rows that changed are touched.
    std::move(update).applyTo(m_snapshot);
    Q_EMIT snapshotChanged();
}

void AppState::setOnline(bool online)
{
    m_online = online;
    Q_EMIT onlineChanged();
}

void AppState::setScreen(Screen screen)
{
    m_screen = screen;
    Q_EMIT screenChanged();
}

void AppState::setSelectedInterruptId(std::optional<QString> id)
{
    m_selectedInterruptId = std::move(id);
    Q_EMIT selectedInterruptIdChanged();
}

void AppState::setSentToast(std::optional<QString> toast)
{
    m_sentToast = std::move(toast);
    Q_EMIT sentToastChanged();
}

void AppState::setToken(QString token)
{
    m_token = std::move(token);
    Q_EMIT tokenChanged();
}

void AppState::setUseMock(bool useMock)
{
    m_useMock = useMock;
    writePreference(kUseMockKey, useMock);
    Q_EMIT useMockChanged();
    connect();
}

void AppState::setBaseURLString(QString baseURLString)
{
    m_baseURLString = std::move(baseURLString);
    writePreference(kBaseURLKey, m_baseURLString);
    Q_EMIT baseURLStringChanged();
}

void AppState::setAlwaysOnTop(bool alwaysOnTop)
{
    m_alwaysOnTop = alwaysOnTop;
    writePreference(kAlwaysOnTopKey, alwaysOnTop);
    Q_EMIT alwaysOnTopChanged();
}

void AppState::setTerminalWorkingDirectory(QString path)
{
    m_terminalWorkingDirectory = std::move(path);
    writePreference(kWorkingDirectoryKey, m_terminalWorkingDirectory);
    createFolder(m_terminalWorkingDirectory);
    Q_EMIT terminalWorkingDirectoryChanged();
}

std::optional<Interrupt> AppState::selectedInterrupt() const
{
    if (!m_selectedInterruptId)
        return std::nullopt;
    for (const Interrupt &interrupt : m_snapshot.interrupts) {
        if (interrupt.id == *m_selectedInterruptId)
            return interrupt;
    }
    return std::nullopt;
}

void AppState::dropClient()
{
    ++m_connection;
    if (m_client) {
        const std::shared_ptr<TeskClient> client = std::move(m_client);
        m_client.reset();
        client->disconnect();
    }
}

void AppState::connect()
{
    dropClient();
    if (!m_useMock) {
        const QUrl url(m_baseURLString, QUrl::StrictMode);
        if (m_baseURLString.isEmpty() || !url.isValid()) {
            setOnline(false);
            return;
        }
        m_client = m_options.makeClient(false, url, m_token);
    } else {
        m_client = m_options.makeClient(true, QUrl(), QString());
    }
    if (!m_client)
        return;

    const quint64 connection = m_connection;
    const QPointer<AppState> self(this);
    const std::shared_ptr<TeskClient> client = m_client;
    // Updates that arrive faster than the GUI thread applies them wait here and are applied
    // together, in order; a whole snapshot replaces whatever waits before it, so a flood of whole
    // snapshots queues nothing. (A client that tells changes holds back while they wait.)
    struct Waiting {
        std::mutex mutex;
        QList<QueueUpdate> updates;
    };
    const auto waiting = std::make_shared<Waiting>();
    client->connectUpdates(
        [self, connection, waiting](QueueUpdate update) {
            {
                const std::lock_guard lock(waiting->mutex);
                const bool posted = !waiting->updates.isEmpty();
                if (update.whole)
                    waiting->updates.clear();
                waiting->updates.append(std::move(update));
                if (posted)
                    return;
            }
            onMainThread([self, connection, waiting] {
                QList<QueueUpdate> updates;
                {
                    const std::lock_guard lock(waiting->mutex);
                    updates.swap(waiting->updates);
                }
                if (!self || self->m_connection != connection)
                    return;
                for (QueueUpdate &update : updates) {
                    if (!self)
                        return;
                    self->applyUpdate(std::move(update));
                }
            });
        },
        [self, connection](bool online) {
            onMainThread([self, connection, online] {
                if (self && self->m_connection == connection)
                    self->setOnline(online);
            });
        });
}

void AppState::connectToRelay(const RelayClient &relay)
{
    // The screen and the selection stay: the last snapshot shows until the new client sends one.
    setBaseURLString(relay.baseURL().toString());
    setToken(relay.token().value_or(QString()));
    if (!m_useMock)
        connect();
}

void AppState::disconnectQueue()
{
    dropClient();
    setOnline(false);
}

void AppState::back()
{
    switch (m_screen) {
    case Screen::item:
        setScreen(Screen::queue);
        break;
    case Screen::queue:
        setScreen(Screen::home);
        break;
    case Screen::home:
        break;
    }
}

void AppState::submit(Verdict verdict)
{
    if (!m_selectedInterruptId)
        return;
    deliver(*m_selectedInterruptId, m_client, std::move(verdict));
}

QCoro::Task<void> AppState::deliver(QString interruptId, std::shared_ptr<TeskClient> client, Verdict verdict)
{
    const QPointer<AppState> self(this);
    if (++m_sendingCount == 1)
        Q_EMIT sendingChanged();

    // The state keeps the client until the verdict is through, and no longer than itself: when it
    // goes first, the client goes with it and ends its call, so this delivery never waits for good.
    TeskClient *const sender = client.get();
    const quint64 delivery = ++m_deliveryCount;
    if (client) {
        m_deliveryClients.insert(delivery, client);
        client.reset();
    }

    enum class Outcome { sent, alreadyResolved, failed };
    Outcome outcome = Outcome::failed; // also when there is no client: nothing is sent
    if (sender) {
        try {
            auto call = sender->submitVerdict(interruptId, verdict);
            co_await call;
            outcome = Outcome::sent;
        } catch (const ClientError &error) {
            outcome = error.kind() == ClientError::Kind::alreadyResolved ? Outcome::alreadyResolved : Outcome::failed;
        } catch (const std::exception &) {
            outcome = Outcome::failed;
        }
    }
    if (!self)
        co_return;
    self->m_deliveryClients.remove(delivery);

    switch (outcome) {
    case Outcome::sent:
        self->setSentToast(QStringLiteral("SENT"));
        self->setSelectedInterruptId(std::nullopt);
        self->setScreen(self->m_snapshot.interrupts.isEmpty() ? Screen::home : Screen::queue);
        break;
    case Outcome::alreadyResolved:
        self->setSentToast(QStringLiteral("ALREADY RESOLVED ELSEWHERE"));
        self->setSelectedInterruptId(std::nullopt);
        self->setScreen(Screen::queue);
        break;
    case Outcome::failed:
        self->setSentToast(QStringLiteral("NOT SENT \u2014 TRY AGAIN"));
        break;
    }
    if (--self->m_sendingCount == 0)
        Q_EMIT self->sendingChanged();

    // Ends early when the state goes, so the delivery never outlives it.
    Pause toast{self.data(), self->m_options.toastDuration, Qt::PreciseTimer};
    co_await toast;
    if (self)
        self->setSentToast(std::nullopt);
}
