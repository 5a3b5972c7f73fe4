#pragma once

// What the benchmark programs share: a home of their own, waiting for a relay they started to say
// where it listens, and the environment of a child that runs the application with a home of its own.

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <optional>

namespace bench {

/// Runs this program in `home` (settings and data there, not in the user's), offscreen unless a
/// platform was asked for. Call before the application is made.
inline void useOwnHome(const QTemporaryDir &home)
{
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral(".local/share")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral(".config")).toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

/// The system's Python for a relay the benchmark starts: a version manager's shim first on PATH
/// (pyenv's is a shell script that takes a second or two to start) would be measured instead of
/// the relay. The one on PATH only where the system has none.
inline QString relayInterpreter()
{
    const QString system = QStandardPaths::findExecutable(QStringLiteral("python3"),
                                                          {QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    return system.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("python3")) : system;
}

/// Reads the relay's output until it prints the port it listens on; its URL, or none when it
/// ended or said nothing within `timeoutMs`.
inline std::optional<QUrl> waitForListening(QProcess &relay, int timeoutMs)
{
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QByteArray output;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs && relay.state() == QProcess::Running) {
        relay.waitForReadyRead(100);
        output += relay.readAllStandardOutput();
        const auto match = listening.match(QString::fromUtf8(output));
        if (match.hasMatch())
            return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(match.captured(1)));
    }
    return std::nullopt;
}

/// The environment of a child application: its own empty home and XDG folders inside `home`, no
/// session bus (so no keychain), the given platform and the relay it talks to.
inline QProcessEnvironment childEnvironment(const QTemporaryDir &home, const QString &platform, const QUrl &relay)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral(".local/share")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral(".cache")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral(".local/state")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    env.insert(QStringLiteral("ORVANTA_BENCH_RELAY"), relay.toString());
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return env;
}

} // namespace bench
