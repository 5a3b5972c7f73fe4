#pragma once

// Where the command-line agents are. The status, the drawer's tabs and the orchestrated runs all
// find `claude` and `codex` here, on one search path: the PATH the user's login shell sets up when
// it runs interactively, as in a drawer tab (so folders added in ~/.profile or ~/.bashrc count).
// The path is resolved once and reused; a lookup that misses resolves it again when the last
// resolution is older than `refreshAfter` (the agent may have been installed since). Every
// resolution is written to the handover file, which the relay reads for its status.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

class AgentLocator : public QObject {
    Q_OBJECT
public:
    struct Setup {
        std::chrono::milliseconds timeout{5000};        // a login shell that takes longer is stopped
        std::chrono::milliseconds refreshAfter{10'000};  // a miss resolves again after this much
    };

    /// One lookup: the executable found, or the folders searched.
    struct Found {
        QString program;
        QString executable;   // absolute; empty when not found
        QString searchPath;   // the PATH it was looked up in
        QString shell;        // the login shell that set the path up

        explicit operator bool() const { return !executable.isEmpty(); }
        /// The executable as typed into a shell: quoted when it holds more than plain path
        /// characters.
        QString typed() const;
        /// "claude was not found in the folders your login shell (/bin/bash) puts on PATH: …".
        QString missingMessage() const;
    };

    explicit AgentLocator(Setup setup, QObject *parent = nullptr);
    explicit AgentLocator(QObject *parent = nullptr);

    /// The application's locator, made on first use on the GUI thread.
    static AgentLocator &shared();

    /// `program` on the search path (resolved first when it never was, and again after a miss
    /// once the last resolution is older than `refreshAfter`). Never throws.
    QCoro::Task<Found> locate(QString program);
    /// The search path, resolved first when it never was.
    QCoro::Task<QString> searchPath();
    /// The last path resolved; empty before the first resolution has ended.
    QString cachedSearchPath() const { return m_path; }
    /// Resolves again when the last resolution is older than `age` (or there was none).
    QCoro::Task<void> refreshIfOlderThan(std::chrono::milliseconds age);

    /// Where every resolved path is written (atomically, one line), for the relay; empty: nowhere.
    void setHandoverFile(QString path);

    /// The executable file `program` in the first folder of `path` that holds one; empty when
    /// none does. Relative folders are skipped.
    static QString which(const QString &program, const QString &path);
    /// The path the resolving shell printed between its marks; absent when the marks are missing
    /// (a shell that failed, or printed something else).
    static std::optional<QString> pathFromShellOutput(const QByteArray &output);
    /// The shell command that prints the PATH between marks, for `shell`.
    static QString printPathCommand(const QString &shell);

Q_SIGNALS:
    /// A resolution ended (the path may be the same as before).
    void resolved();

private:
    QCoro::Task<void> resolve();
    void store(QString path);

    Setup m_setup;
    QString m_path;
    QString m_shell;
    QString m_handoverFile;
    std::optional<std::chrono::steady_clock::time_point> m_resolvedAt;
    bool m_resolving = false;
};
