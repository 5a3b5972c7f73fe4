#pragma once

// Where the command-line agents are, and the environment they see. The status, the drawer's tabs
// and the orchestrated runs all work with one environment: what the user's login shell sets up
// when it runs interactively, and then what an interactive shell started from it adds, as a
// terminal window's shell would (so what ~/.profile, ~/.bash_profile or ~/.bashrc export counts,
// whichever sources which), merged over the application's own. It is read once and reused; a lookup that misses reads it
// again when the last reading is older than `refreshAfter` (the agent may have been installed
// since). Every reading is summed up in the handover file for the relay's status: the search path,
// the agents' configuration folders and the names of the variables set, never a value that may be
// a secret.

#include "terminal/TerminalShell.h"

#include <QByteArray>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

class AgentLocator : public QObject {
    Q_OBJECT
public:
    struct Setup {
        std::chrono::milliseconds timeout{5000};        // a shell that takes longer is stopped
        std::chrono::milliseconds refreshAfter{10'000};  // a miss resolves again after this much
    };

    /// One lookup: the executable found, or the folders searched.
    struct Found {
        QString program;
        QString executable;   // absolute; empty when not found
        QString searchPath;   // the PATH it was looked up in
        QString shell;        // the login shell that set the path up
        QProcessEnvironment environment;   // the agents' environment the path belongs to
        QStringList shellOptions;          // what `shell` started with `environment` is given first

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
    QString cachedSearchPath() const { return m_environment.value(QStringLiteral("PATH")); }
    /// The agents' environment as last resolved; the application's own before the first resolution.
    QProcessEnvironment environment() const;
    /// What the user's shell started with environment() is given before "-i" or "-c": nothing once
    /// that holds what the login shell set up, "-l" before (so the shell reads the profile itself).
    /// A login shell would start that over: Debian's /etc/profile sets PATH anew, and bash's login
    /// shell reads ~/.bashrc only where the profile sources it, so what ~/.bashrc added would go.
    QStringList shellOptions() const;
    /// The user's interactive shell (a drawer tab's) in the agents' environment, so that it finds
    /// the agents where the status found them.
    TerminalShell::Launch interactiveShell() const;
    /// Resolves again when the last resolution is older than `age` (or there was none).
    QCoro::Task<void> refreshIfOlderThan(std::chrono::milliseconds age);

    /// Where every resolution is summed up for the relay (atomically, as JSON: handoverDocument());
    /// empty: nowhere.
    void setHandoverFile(QString path);

    /// The environment a shell in a terminal starts with, from `environment`: less what only
    /// describes the session the application was started from, with the terminal's own TERM,
    /// COLORTERM and a UTF-8 LANG. The shells this locator reads start from the application's own
    /// environment; an agent's terminal (a drawer tab, the usage probe) from the agents', so its
    /// shell finds what the status found even where its own start-up files would not set it up.
    static QProcessEnvironment shellStartEnvironment(QProcessEnvironment environment
                                                     = QProcessEnvironment::systemEnvironment());
    /// `application` with whatever the login shell set or changed relative to `given` (what it was
    /// started with): the profile's exports win, what only the terminal needed does not spread.
    static QProcessEnvironment merged(const QProcessEnvironment &application, const QProcessEnvironment &given,
                                      const QProcessEnvironment &shell);
    /// What the relay is told of `environment`: {"variables": {NAME: value or true}}, the value
    /// only for the search path and the agents' configuration folders, true for every other
    /// variable that holds more than blanks (its value may be a key).
    static QByteArray handoverDocument(const QProcessEnvironment &environment);

    /// The executable file `program` in the first folder of `path` that holds one; empty when
    /// none does. Relative folders are skipped.
    static QString which(const QString &program, const QString &path);
    /// The environment the resolving shell printed between its marks (without the variables
    /// each shell sets for itself); absent when the marks are missing (a shell that failed, or
    /// printed something else).
    static std::optional<QProcessEnvironment> environmentFromShellOutput(const QByteArray &output);
    /// The shell command that prints the environment between marks (the same for every shell).
    static QString printEnvironmentCommand();

Q_SIGNALS:
    /// A resolution ended (the path may be the same as before).
    void resolved();

private:
    QCoro::Task<void> resolve();
    /// The environment `shell` started with `options` and `start` prints; absent when it could not
    /// say in time.
    QCoro::Task<std::optional<QProcessEnvironment>> readShell(QString shell, QStringList options,
                                                              QProcessEnvironment start);
    void store(QProcessEnvironment environment);

    Setup m_setup;
    QProcessEnvironment m_environment;   // empty before the first resolution; holds the search path
    QString m_shell;
    bool m_loginShellRead = false;   // the environment holds what the login shell set up
    QString m_handoverFile;
    std::optional<std::chrono::steady_clock::time_point> m_resolvedAt;
    bool m_resolving = false;
};
