#pragma once

// Fake command-line agents for the terminal and agent tests: scripts written into HOME/bin, reached by login
// shells through HOME/.profile (the terminals get no PATH of ours), and the shell they run.

#include <QDir>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

namespace fake_agents {

inline QString home()
{
    return qEnvironmentVariable("HOME");
}

inline QString binFolder()
{
    return home() + QStringLiteral("/bin");
}

/// Writes an executable script into HOME/bin.
inline QString writeScript(const QString &name, const QByteArray &body)
{
    QDir().mkpath(binFolder());
    const QString path = binFolder() + u'/' + name;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("#!/bin/sh\n" + body);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
    return path;
}

/// A login profile that puts HOME/bin first on PATH and marks that it was read.
inline void writeProfile()
{
    QFile profile(home() + QStringLiteral("/.profile"));
    EXPECT_TRUE(profile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    profile.write("export PATH=\"$HOME/bin:/usr/local/bin:/usr/bin:/bin\"\n"
                  "export ORVANTA_PROFILE_READ=yes\n"
                  "PS1='$ '\n");
}

/// Terminals run this shell (an executable SHELL wins).
inline void useShell(const QString &path)
{
    qputenv("SHELL", path.toLocal8Bit());
}

/// The drawer's agents as a test starts them: /bin/sh as the terminals' shell with the profile
/// above, and a `claude` and a `codex` that print "fake-<name>-started" and then wait.
inline void writeStartingAgents()
{
    useShell(QStringLiteral("/bin/sh"));
    writeProfile();
    writeScript(QStringLiteral("claude"), "echo fake-claude-started\nsleep 30\n");
    writeScript(QStringLiteral("codex"), "echo fake-codex-started\nsleep 30\n");
}

/// A `claude` whose usage tab shows the two totals after "/usage" and a TAB; the tokens text is the
/// name of the folder it runs in, so a test can tell which folder the probe used.
inline void writeFakeClaudeWithUsage(const QByteArray &sessions = "42")
{
    writeScript(QStringLiteral("claude"),
                "printf 'fake claude\\n> '\n"
                "read line\n"
                "if [ \"$line\" = \"/usage\" ]; then\n"
                "  printf 'Status   Config   Usage\\n'\n"
                "  stty -icanon min 1\n"
                "  dd bs=1 count=1 >/dev/null 2>&1\n"
                "  printf 'Total tokens: %s\\n\\n  Sessions: "
                    + sessions
                    + "\\n' \"$(basename \"$PWD\")\"\n"
                      "fi\n"
                      "sleep 30\n");
}

} // namespace fake_agents
