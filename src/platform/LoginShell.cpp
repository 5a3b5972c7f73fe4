/*
 * Picks SHELL, then the passwd entry's shell, then /bin/sh, taking a candidate only when it is an
 * absolute path to an executable regular file.
 */
#include "platform/LoginShell.h"

#include <QFileInfo>

#include <pwd.h>
#include <unistd.h>

namespace {

bool isExecutableFile(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    // A bare name such as "zsh" in SHELL is rejected, not looked up on PATH.
    return info.isAbsolute() && info.isFile() && info.isExecutable();
}

QString passwdShell()
{
    // getpwuid_r: the terminal and the usage probe may ask at any time; no shared static buffer.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it sets no limit; a fixed size is used then.
    if (size <= 0)
        size = 16384;
    QByteArray buffer(size, Qt::Uninitialized);
    passwd entry{};
    passwd *found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_shell)
        return {};
    return QString::fromLocal8Bit(found->pw_shell);
}

} // namespace

QString loginShell()
{
    const QString fromEnvironment = qEnvironmentVariable("SHELL");
    if (isExecutableFile(fromEnvironment))
        return fromEnvironment;
    const QString fromPasswd = passwdShell();
    if (isExecutableFile(fromPasswd))
        return fromPasswd;
    return QStringLiteral("/bin/sh");
}
