#pragma once

// The secret store behind KeychainHelper: generic password items of one service, keyed by account.
// The application uses the system's secret store through qtkeychain; unit tests use the in-memory
// store.

#include <QByteArray>
#include <QMap>
#include <QPair>
#include <QString>

class KeychainBackend {
public:
    enum class Status { ok, notFound, failed };

    struct Item {
        Status status = Status::failed;
        QByteArray data;   // only with Status::ok
    };

    virtual ~KeychainBackend();

    virtual Item read(const QString &service, const QString &account) = 0;
    /// Creates the item or replaces its value.
    virtual Status write(const QString &service, const QString &account, const QByteArray &data) = 0;
    virtual Status remove(const QString &service, const QString &account) = 0;
};

/// The system's secret store (Secret Service on Linux). Each call runs one job and waits for it
/// at most `waitMs`; a job that has not finished by then counts as failed. There is no plain-text
/// fallback: without a secret store, reads find nothing and writes fail.
class QtKeychainBackend : public KeychainBackend {
public:
    explicit QtKeychainBackend(int waitMs = 5000);

    Item read(const QString &service, const QString &account) override;
    Status write(const QString &service, const QString &account, const QByteArray &data) override;
    Status remove(const QString &service, const QString &account) override;

private:
    int m_waitMs;
};

/// Items kept in memory, for tests; writes or every call can be made to fail.
class InMemoryKeychainBackend : public KeychainBackend {
public:
    Item read(const QString &service, const QString &account) override;
    Status write(const QString &service, const QString &account, const QByteArray &data) override;
    Status remove(const QString &service, const QString &account) override;

    void setFailWrites(bool fail) { m_failWrites = fail; }
    void setFailAll(bool fail) { m_failAll = fail; }

    using Key = QPair<QString, QString>;   // service, account
    const QMap<Key, QByteArray> &items() const { return m_items; }
    int writeCount() const { return m_writes; }
    int removeCount() const { return m_removes; }

private:
    QMap<Key, QByteArray> m_items;
    bool m_failWrites = false;
    bool m_failAll = false;
    int m_writes = 0;
    int m_removes = 0;
};
