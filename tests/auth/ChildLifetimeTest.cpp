#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/types.h>

namespace {

/// Running and not a zombie (a zombie has ended; whoever inherited it has yet to reap it).
bool isAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && text.mid(close + 2, 1) != "Z";
}

// The application may die without a chance to stop its children (a crash, SIGKILL); the relay it
// launched and its agent runs must end with it rather than keep running (and keep port 8787).
TEST(ChildLifetime, ChildrenEndWhenTheApplicationIsKilled)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString resources = dir.filePath(QStringLiteral("resources"));
    ASSERT_TRUE(QDir().mkpath(resources + QStringLiteral("/relay")));
    QFile relayScript(resources + QStringLiteral("/relay/server.py"));
    ASSERT_TRUE(relayScript.open(QIODevice::WriteOnly));
    relayScript.write("import time\nwhile True:\n    time.sleep(60)\n");
    relayScript.close();

    QProcess application;
    application.setProgram(QStringLiteral(CHILD_LIFETIME_HELPER));
    application.setArguments({resources, dir.filePath(QStringLiteral("config")), dir.path()});
    application.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    application.start();
    ASSERT_TRUE(application.waitForStarted());

    QList<qint64> children;
    QByteArray printed;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            printed += application.readAllStandardOutput();
            return printed.count('\n') >= 3 || application.state() == QProcess::NotRunning;
        },
        30000));
    for (const QByteArray &line : printed.trimmed().split('\n'))
        children << line.split(' ').value(1).toLongLong();
    ASSERT_EQ(children.size(), 3) << printed.toStdString();
    for (qint64 pid : children)
        ASSERT_TRUE(pid > 0 && isAlive(pid)) << pid;

    ::kill(static_cast<pid_t>(application.processId()), SIGKILL);
    ASSERT_TRUE(application.waitForFinished(10000));

    const bool allGone = QTest::qWaitFor(
        [&] { return std::none_of(children.cbegin(), children.cend(), isAlive); }, 10000);
    for (qint64 pid : children) {
        if (isAlive(pid))
            ::kill(static_cast<pid_t>(pid), SIGKILL);   // leave nothing behind for the next test
    }
    EXPECT_TRUE(allGone) << "a child of the killed application is still running";
}

} // namespace
