#pragma once

// The secret store behind KeychainHelper: generic password items of one service, keyed by account.
// The application uses the system's secret store through qtkeychain, in a module of its own that is
// loaded on first use (see QtKeychainBackend); unit tests use the in-memory store.
//
// The interface is defined wholly in this header, so the module needs nothing of the program that
// loads it.

#include <QByteArray>
#include <QMap>
#include <QPair>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <thread>

class QObject;

class KeychainBackend {
public:
    enum class Status { ok, notFound, failed };

    struct Item {
        Status status = Status::failed;
        QByteArray data;   // only with Status::ok
    };

    virtual ~KeychainBackend() = default;

    virtual Item read(const QString &service, const QString &account) = 0;
    /// Creates the item or replaces its value.
    virtual Status write(const QString &service, const QString &account, const QByteArray &data) = 0;
    virtual Status remove(const QString &service, const QString &account) = 0;
    /// Whether there is a secret store at all (a keyring to unlock, rather than none).
    virtual bool isAvailable() { return true; }
    /// Why there is no secret store, when the store can tell (no bus to reach one on); empty when
    /// there is one, or when none is installed or running.
    virtual QString unavailableReason() { return {}; }
    /// Why the store's latest failed answer failed, in its own words (a locked collection left
    /// locked, the secret service's error); empty when it gave none. Read it when the failure is
    /// answered: a later failure replaces it.
    virtual QString lastFailure() const { return {}; }

    // The same three calls without waiting: `done` runs on the calling thread once the store has
    // answered, however long that takes (a keyring may first ask the user to unlock it), and
    // calls are answered in the order they were made. The defaults answer at once through the
    // waiting calls above.
    using ReadDone = std::function<void(Item)>;
    using Done = std::function<void(Status)>;
    virtual void startRead(const QString &service, const QString &account, ReadDone done)
    {
        done(read(service, account));
    }
    virtual void startWrite(const QString &service, const QString &account, const QByteArray &data, Done done)
    {
        done(write(service, account, data));
    }
    virtual void startRemove(const QString &service, const QString &account, Done done)
    {
        done(remove(service, account));
    }

    /// While deferred, writes and deletes that the store could only carry out by first getting
    /// ready (loading what it needs) wait in order until `deferWrites(false)`; a read, or any
    /// waiting call, does not wait and carries them out first. Stores that are always ready
    /// ignore it.
    virtual void deferWrites(bool) {}
};

/// The system's secret store (Secret Service on Linux), through qtkeychain in the module
/// `moduleFileName`, which is loaded on the first call that needs it: the program itself links
/// neither qtkeychain nor what it loads. An asynchronous call loads the module on a worker thread
/// and is carried out once it is loaded; a waiting call loads it at once (or waits for a load under
/// way). Calls are carried out in the order they were made. A module that is missing or cannot be
/// loaded counts as no secret store at all.
///
/// Each waiting call runs one job and waits for it at most `waitMs`; a job that has not finished by
/// then counts as failed. The start... calls have no such bound: they answer when the job does.
/// There is no plain-text fallback: without a secret store, reads find nothing and writes fail.
/// While a collection is locked, a read that finds nothing fails (the item may be in it), and a
/// delete first asks to unlock it and fails, deleting nothing, when it stays locked (the unlock
/// prompt cancelled or not answered within `waitMs`).
///
/// Held as std::shared_ptr where an answer may let the last owner go (KeychainHelper's are): a call
/// it starts may answer at once, and whoever waited may drop the store then, so it keeps itself
/// alive while it starts what was queued.
class QtKeychainBackend : public KeychainBackend, public std::enable_shared_from_this<QtKeychainBackend> {
public:
    static constexpr const char *moduleFileName = "orvanta-keychain.so";
    /// What the module exports: `KeychainBackend *factory(int waitMs)`, the object owned by the caller.
    static constexpr const char *moduleFactory = "orvanta_keychain_backend_v1";
    using Factory = KeychainBackend *(*)(int waitMs);

    /// `modulePath` empty: the module beside the executable, in the installed layout's library
    /// folder, or in the build tree, whichever is found first.
    explicit QtKeychainBackend(int waitMs = 5000, QString modulePath = {});
    ~QtKeychainBackend() override;

    Item read(const QString &service, const QString &account) override;
    Status write(const QString &service, const QString &account, const QByteArray &data) override;
    Status remove(const QString &service, const QString &account) override;
    void startRead(const QString &service, const QString &account, ReadDone done) override;
    void startWrite(const QString &service, const QString &account, const QByteArray &data, Done done) override;
    void startRemove(const QString &service, const QString &account, Done done) override;
    /// A Secret Service is running or can be started on the session bus (and the module loaded).
    bool isAvailable() override;
    QString unavailableReason() override;
    QString lastFailure() const override { return m_system ? m_system->lastFailure() : QString(); }
    void deferWrites(bool defer) override;

    /// Whether this store has begun to load the module (it stays loaded once loaded).
    bool isLoadStarted() const { return m_worker.joinable() || m_system != nullptr; }
    /// The module's path, as found when loading began; empty before.
    QString modulePath() const { return m_modulePath; }

private:
    struct Loading;
    using Call = std::function<void(KeychainBackend &)>;

    /// The loaded store: loads it now, or waits for the load under way, and first starts the calls
    /// that wait for it.
    KeychainBackend &system();
    void enqueue(Call call, bool needsLoad);
    void startLoading();
    void finishLoading();
    void startPending();

    int m_waitMs;
    QString m_modulePath;
    std::shared_ptr<Loading> m_loading;
    std::thread m_worker;
    std::unique_ptr<QObject> m_receiver;   // takes the worker's word on the GUI thread
    std::unique_ptr<KeychainBackend> m_system;
    std::deque<Call> m_pending;
    bool m_deferWrites = false;
};

/// Items kept in memory, for tests; writes or every call can be made to fail, and the start...
/// calls can be held back, as a keyring waiting for its unlock prompt holds them.
class InMemoryKeychainBackend : public KeychainBackend {
public:
    Item read(const QString &service, const QString &account) override;
    Status write(const QString &service, const QString &account, const QByteArray &data) override;
    Status remove(const QString &service, const QString &account) override;
    void startRead(const QString &service, const QString &account, ReadDone done) override;
    void startWrite(const QString &service, const QString &account, const QByteArray &data, Done done) override;
    void startRemove(const QString &service, const QString &account, Done done) override;

    void setFailWrites(bool fail) { m_failWrites = fail; }
    bool isAvailable() override { return m_available; }
    /// No secret store at all: every call fails, and isAvailable() says so.
    void setAvailable(bool available)
    {
        m_available = available;
        m_failAll = !available;
    }
    void setFailAll(bool fail) { m_failAll = fail; }
    /// What lastFailure() says of the failures made to happen above.
    void setFailureReason(QString reason) { m_failureReason = std::move(reason); }
    QString unavailableReason() override { return m_available ? QString() : m_unavailableReason; }
    /// What unavailableReason() says while there is no store.
    void setUnavailableReason(QString reason) { m_unavailableReason = std::move(reason); }
    QString lastFailure() const override { return m_failureReason; }

    /// While held, start... calls wait; each is carried out only when answered, in order (calls
    /// started while others wait queue behind them). The waiting calls meanwhile behave as the
    /// system store's do when it does not answer: they wait `waitMs` and fail.
    void setHeld(bool held, int waitMs = 0)
    {
        m_held = held;
        m_heldWaitMs = waitMs;
    }
    qsizetype heldCount() const { return qsizetype(m_waiting.size()); }
    /// Carries out and answers every waiting call (also those the answers start), and stops holding.
    void answerHeld();

    using Key = QPair<QString, QString>;   // service, account
    const QMap<Key, QByteArray> &items() const { return m_items; }
    int writeCount() const { return m_writes; }
    int removeCount() const { return m_removes; }

private:
    QMap<Key, QByteArray> m_items;
    bool m_failWrites = false;
    bool m_failAll = false;
    bool m_available = true;
    QString m_failureReason;
    QString m_unavailableReason;
    bool m_held = false;
    int m_heldWaitMs = 0;
    std::deque<std::function<void()>> m_waiting;
    int m_writes = 0;
    int m_removes = 0;
};
