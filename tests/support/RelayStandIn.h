#pragma once

// Starts the stand-in relay program (cloud_app/src/relay/server.py) on a free loopback port with
// a temporary database, for tests that talk to a real relay. The relay ends with the test process,
// however that ends.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

class RelayStandIn {
public:
    struct Options {
        bool localAuth = true;
        QProcessEnvironment extraEnvironment;   // merged over the test's environment
        QString databaseFolder;                 // reuse a folder (restart tests); empty: a new one
        int port = 0;                           // 0: a free port
    };

    RelayStandIn();
    explicit RelayStandIn(Options options);
    ~RelayStandIn();

    /// Starts the relay and waits until it listens; false (with `error()`) when it does not.
    bool start();
    /// SIGTERM and wait.
    void stop();

    bool isRunning() const;
    /// The relay's pid while it runs (0 before the start).
    qint64 processId() const;
    QUrl baseUrl() const;          // "http://127.0.0.1:PORT/"
    quint16 port() const { return m_port; }
    QString databasePath() const;
    QString databaseFolder() const;
    QString error() const { return m_error; }

    /// Signs in through v1/auth/local and gives the session token ("" on failure).
    QString localToken();

    /// A blocking JSON request for test set-up and read-back; gives the status and body.
    std::pair<int, QByteArray> request(const QByteArray &method, const QString &path, const QByteArray &body = {},
                                       const QString &token = {});

    static QString scriptPath();
    /// The python3 interpreter the relay runs with: the program itself, not a shim in front of it.
    static QString interpreter();

private:
    Options m_options;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_folder;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_error;
};
