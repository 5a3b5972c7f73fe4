// A test process that dies leaves nothing running: its stand-in relay ends with it, and the relay's
// sampling worker ends with the relay.

#include "support/RelayStandIn.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

namespace {

/// A process's start time in clock ticks since boot (field 22 of /proc/PID/stat), 0 when it has
/// gone or is a zombie: with it a pid counts as the same process only until the pid is reused.
qulonglong startTime(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The command name may hold spaces and parentheses: the fields follow its last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 20 || fields[0] == "Z")
        return 0;
    return fields[19].toULongLong();
}

/// The pids of the running processes whose parent is `parent` and whose command line holds `part`.
QList<qint64> childrenRunning(qint64 parent, const QByteArray &part)
{
    QList<qint64> found;
    const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        bool number = false;
        const qint64 pid = name.toLongLong(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!stat.open(QIODevice::ReadOnly) || !command.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[0] != "Z" && fields[1].toLongLong() == parent && command.readAll().contains(part))
            found.append(pid);
    }
    return found;
}

struct Process {
    qint64 pid;
    qulonglong started;
    bool running() const { return startTime(pid) == started; }
};

} // namespace

// Run only as the child of the test below: starts a stand-in relay, says where it and the test's
// folders are, and holds them until its input ends.
TEST(StandInHolder, DISABLED_HoldsARelayUntilItsInputEnds)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    std::printf("relay %lld home %s data %s\n", static_cast<long long>(relay.processId()), qgetenv("HOME").constData(),
                QFile::encodeName(relay.databaseFolder()).constData());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
}

TEST(StandInCleanup, AKilledTestProcessLeavesNoRelayAndNoWorker)
{
    QProcess holder;
    holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    holder.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--gtest_also_run_disabled_tests"),
                  QStringLiteral("--gtest_filter=StandInHolder.DISABLED_HoldsARelayUntilItsInputEnds")});
    ASSERT_TRUE(holder.waitForStarted(30'000)) << holder.errorString().toStdString();

    QByteArray said;
    const auto line = [&] { return said.mid(said.indexOf("relay ")); };
    ASSERT_TRUE(QTest::qWaitFor([&] {
        holder.waitForReadyRead(50);
        said += holder.readAllStandardOutput();
        return (said.contains("relay ") && line().contains('\n')) || holder.state() == QProcess::NotRunning;
    }, 60'000));
    const QList<QByteArray> words = line().split('\n').first().split(' ');
    ASSERT_EQ(words.size(), 6) << said.toStdString();
    const qint64 relayPid = words[1].toLongLong();
    const QString home = QString::fromLocal8Bit(words[3]);
    const QString data = QString::fromLocal8Bit(words[5]);
    ASSERT_GT(relayPid, 0) << said.toStdString();
    const Process relay{relayPid, startTime(relayPid)};
    ASSERT_TRUE(relay.running());

    // The relay starts its sampling worker as it starts.
    QList<qint64> workerPids;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        workerPids = childrenRunning(relayPid, "classifier_worker.py");
        return !workerPids.isEmpty();
    }, 60'000));
    const Process worker{workerPids.first(), startTime(workerPids.first())};

    ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
    ASSERT_TRUE(holder.waitForFinished(30'000));

    EXPECT_TRUE(QTest::qWaitFor([&] { return !relay.running(); }, 30'000)) << "the relay outlived its test process";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !worker.running(); }, 30'000)) << "the worker outlived its relay";
    // What the killed process could not take away itself: its HOME and the relay's folder.
    if (home.startsWith(QStringLiteral("/tmp/orvanta-test-")))
        QDir(home).removeRecursively();
    if (data.endsWith(QStringLiteral("/relay")))
        QFileInfo(data).dir().removeRecursively();
}
