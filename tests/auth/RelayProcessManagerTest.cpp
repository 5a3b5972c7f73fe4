#include "auth/RelayLaunchError.h"
#include "auth/RelayProcessManager.h"

#include "support/Quiet.h"
#include "Printers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/types.h>

namespace {

enum class Child { sleeps, ignoresTerm, exitsAtOnce, recordsTerm };

// A temporary tree with places for relay scripts and fake python3 interpreters; each fake records
// how it was started (its path, arguments, folder and environment) into a file, then behaves as
// asked.
class LaunchTree {
public:
    LaunchTree() { QDir().mkpath(root()); }

    QString root() const { return m_dir.path(); }
    QString path(const QString &relative) const { return QDir::cleanPath(root() + QLatin1Char('/') + relative); }
    QString recordPath() const { return path(QStringLiteral("launch-%1.txt").arg(m_launches)); }

    void addScript(const QString &relative)
    {
        QDir().mkpath(QFileInfo(path(relative)).absolutePath());
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("# relay\n");
    }

    /// A fake interpreter at `relative`; every launch writes launch-N.txt, N counting up.
    void addInterpreter(const QString &relative, Child behaviour = Child::sleeps, bool executable = true)
    {
        QDir().mkpath(QFileInfo(path(relative)).absolutePath());
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray body = "#!/bin/sh\n";
        if (behaviour == Child::ignoresTerm)
            body += "trap '' TERM\n";
        if (behaviour == Child::recordsTerm)
            body += "trap 'echo TERM >> \"" + path(QStringLiteral("signals.txt")).toUtf8()
                    + "\"; kill $sleeper; exit 0' TERM\n";
        const QByteArray counter = path(QStringLiteral("count")).toUtf8();
        body += "n=$(( $(/usr/bin/cat '" + counter + "' 2>/dev/null || echo 0) + 1 ))\n";
        body += "echo $n > '" + counter + "'\n";
        body += "out='" + root().toUtf8() + "'/launch-$n.txt\n";
        body += "{ echo \"interpreter=$0\"; echo \"args=$*\"; echo \"cwd=$(pwd)\"; /usr/bin/env; } > \"$out.tmp\"\n";
        body += "/bin/mv \"$out.tmp\" \"$out\"\n";
        body += "echo some relay output; echo more relay output >&2\n";
        if (behaviour == Child::exitsAtOnce)
            body += "exit 0\n";
        else if (behaviour == Child::recordsTerm)
            body += "/usr/bin/sleep 60 & sleeper=$!\nwait $sleeper\n";   // the shell stays to run its trap
        else
            body += "exec /usr/bin/sleep 60\n";
        file.write(body);
        file.close();
        if (executable)
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    /// What launch number `n` recorded: "interpreter", "args", "cwd" and the environment.
    QMap<QString, QString> record(int n) const
    {
        QMap<QString, QString> values;
        const QString file = path(QStringLiteral("launch-%1.txt").arg(n));
        if (!QTest::qWaitFor([&] { return QFile::exists(file); }, 10000))
            return values;
        QFile in(file);
        in.open(QIODevice::ReadOnly);
        for (const QByteArray &line : in.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0)
                values.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
        return values;
    }

    int launchCount() const
    {
        QFile file(path(QStringLiteral("count")));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
    }

private:
    QTemporaryDir m_dir;
    int m_launches = 1;
};

bool processGone(qint64 pid)
{
    return QTest::qWaitFor([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 10000);
}

class RelayProcessManagerTest : public ::testing::Test {
protected:
    RelayProcessManager::Setup setup()
    {
        RelayProcessManager::Setup s;
        s.resourcesFolder = tree.path(QStringLiteral("resources"));
        s.sourceRoot = tree.path(QStringLiteral("checkout"));
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), tree.path(QStringLiteral("bin")));
        env.insert(QStringLiteral("ORVANTA_TEST_INHERITED"), QStringLiteral("kept"));
        env.insert(QStringLiteral("TESK_RELAY_PORT"), QStringLiteral("1111"));   // replaced by the launch
        s.environment = env;
        s.fixedInterpreters = {};
        s.configFolder = [this] { return tree.path(QStringLiteral("data/Orvanta")); };
        s.inventoryEnvironment = [this]() -> std::optional<QMap<QString, QString>> {
            ++inventoryReads;
            return inventory;
        };
        s.exitWaitMs = 500;
        return s;
    }

    LaunchTree tree;
    int inventoryReads = 0;
    std::optional<QMap<QString, QString>> inventory;
};

TEST_F(RelayProcessManagerTest, ScriptCandidatesComeInOrderAndTheFirstThatExistsIsUsed)
{
    RelayProcessManager manager(setup());
    EXPECT_EQ(manager.scriptCandidates(), (QStringList{tree.path("resources/relay/server.py"),
                                                       tree.path("checkout/cloud_app/src/relay/server.py")}));

    // A relay script in the folder the application was started from is never run.
    tree.addInterpreter(QStringLiteral("bin/python3"));
    tree.addScript(QStringLiteral("work/cloud_app/src/relay/server.py"));
    const QString previous = QDir::currentPath();
    QDir::setCurrent(tree.path(QStringLiteral("work")));
    EXPECT_THROW(manager.start(), RelayLaunchError);
    QDir::setCurrent(previous);

    tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py"));
    ASSERT_TRUE(manager.start());
    EXPECT_EQ(tree.record(1).value("args"), tree.path("checkout/cloud_app/src/relay/server.py"));
    manager.stop();

    tree.addScript(QStringLiteral("resources/relay/server.py"));
    ASSERT_TRUE(manager.start());
    const auto launched = tree.record(2);
    EXPECT_EQ(launched.value("args"), tree.path("resources/relay/server.py"));
    EXPECT_EQ(launched.value("cwd"), tree.path("resources/relay"));
}

TEST_F(RelayProcessManagerTest, NoScriptAnywhereIsALaunchError)
{
    tree.addInterpreter(QStringLiteral("bin/python3"));
    RelayProcessManager manager(setup());
    try {
        manager.start();
        FAIL() << "start() did not throw";
    } catch (const RelayLaunchError &error) {
        EXPECT_EQ(error.message(), "The bundled relay files could not be found.");
    }
    EXPECT_EQ(manager.processId(), 0);
    EXPECT_EQ(inventoryReads, 0);
}

TEST_F(RelayProcessManagerTest, InterpreterCandidatesFollowPathSkippingEmptyAndRelativeEntries)
{
    auto s = setup();
    s.environment->insert(QStringLiteral("PATH"),
                          QStringLiteral("/a::relative/bin:/b/:.") );
    s.fixedInterpreters = {QStringLiteral("/usr/bin/python3"), QStringLiteral("/opt/homebrew/bin/python3")};
    RelayProcessManager withPath(s);
    EXPECT_EQ(withPath.interpreterCandidates(),
              (QStringList{tree.path("resources/python/bin/python3"), "/a/python3", "/b/python3", "/usr/bin/python3",
                           "/opt/homebrew/bin/python3"}));

    s.environment->remove(QStringLiteral("PATH"));
    RelayProcessManager withoutPath(s);
    EXPECT_EQ(withoutPath.interpreterCandidates(),
              (QStringList{tree.path("resources/python/bin/python3"), "/usr/bin/python3",
                           "/opt/homebrew/bin/python3"}));
}

TEST_F(RelayProcessManagerTest, TheFirstExecutableInterpreterIsUsedAsFound)
{
    tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py"));
    tree.addInterpreter(QStringLiteral("first/python3"), Child::sleeps, /*executable=*/false);
    QDir().mkpath(tree.path("second/python3"));   // a folder is no interpreter
    tree.addInterpreter(QStringLiteral("third/python3"));
    tree.addInterpreter(QStringLiteral("fourth/python3"));
    auto s = setup();
    s.environment->insert(QStringLiteral("PATH"), tree.path("first") + ":" + tree.path("second") + ":" +
                                                      tree.root() + "/third/../third:" + tree.path("fourth"));
    RelayProcessManager manager(s);

    ASSERT_TRUE(manager.start());
    EXPECT_EQ(tree.record(1).value("interpreter"), tree.root() + "/third/../third/python3");
}

TEST_F(RelayProcessManagerTest, NoInterpreterIsALaunchError)
{
    tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py"));
    tree.addInterpreter(QStringLiteral("bin/python3"), Child::sleeps, /*executable=*/false);
    RelayProcessManager manager(setup());
    try {
        manager.start();
        FAIL() << "start() did not throw";
    } catch (const RelayLaunchError &error) {
        EXPECT_EQ(error.message(), "Python 3 is required to run the local relay.");
    }
    EXPECT_FALSE(QDir(tree.path("data/Orvanta")).exists());
}

TEST_F(RelayProcessManagerTest, TheRelayGetsItsEnvironmentOverTheInheritedOne)
{
    tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py"));
    tree.addInterpreter(QStringLiteral("bin/python3"));
    RelayProcessManager manager(setup());

    ASSERT_TRUE(manager.start());
    const auto env = tree.record(1);

    EXPECT_EQ(env.value("args"), tree.path("checkout/cloud_app/src/relay/server.py"));
    EXPECT_EQ(env.value("cwd"), tree.path("checkout/cloud_app/src/relay"));
    EXPECT_EQ(env.value("ORVANTA_TEST_INHERITED"), "kept");
    EXPECT_EQ(env.value("TESK_RELAY_PORT"), "8787");
    EXPECT_EQ(env.value("TESK_RELAY_DB_PATH"), tree.path("data/Orvanta/relay.db"));
    EXPECT_EQ(env.value("TESK_RELAY_ENV_PATH"), tree.path("data/Orvanta/relay.env"));
    EXPECT_EQ(env.value("TESK_RELAY_LOCAL_AUTH"), "1");
    EXPECT_EQ(env.value("PYTHONDONTWRITEBYTECODE"), "1");
    EXPECT_FALSE(env.contains("ROUTER_MODELS_JSON"));
    EXPECT_TRUE(QFileInfo(tree.path("data/Orvanta")).isDir());
    EXPECT_EQ(inventoryReads, 1);
}

TEST_F(RelayProcessManagerTest, TheInventoryIsMergedLastAndReadOnlyWhenLaunching)
{
    tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py"));
    tree.addInterpreter(QStringLiteral("bin/python3"));
    inventory = QMap<QString, QString>{{QStringLiteral("ROUTER_MODELS_JSON"), QStringLiteral("[]")},
                                       {QStringLiteral("TESK_RELAY_PORT"), QStringLiteral("9999")},
                                       {QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-test")}};
    RelayProcessManager manager(setup());

    ASSERT_TRUE(manager.start());
    const auto env = tree.record(1);
    EXPECT_EQ(env.value("ROUTER_MODELS_JSON"), "[]");
    EXPECT_EQ(env.value("TESK_RELAY_PORT"), "9999");
    EXPECT_EQ(env.value("OPENAI_API_KEY"), "sk-test");

    // Running: a second start launches nothing and does not read the inventory again.
    const qint64 pid = manager.processId();
    EXPECT_TRUE(manager.start());
    EXPECT_EQ(manager.processId(), pid);
    EXPECT_EQ(inventoryReads, 1);
    // Longer than a launch of the fake interpreter takes to count itself.
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return tree.launchCount() == 1; }, 300));
}

TEST_F(RelayProcessManagerTest, AnInventoryErrorOrAnUncreatableFolderLaunchesNothing)
{
    tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py"));
    tree.addInterpreter(QStringLiteral("bin/python3"));

    auto failing = setup();
    failing.inventoryEnvironment = []() -> std::optional<QMap<QString, QString>> {
        throw std::runtime_error("providers.json could not be read");
    };
    RelayProcessManager inventoryFails(failing);
    EXPECT_THROW(
        {
            try {
                inventoryFails.start();
            } catch (const std::runtime_error &error) {
                EXPECT_STREQ(error.what(), "providers.json could not be read");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(inventoryFails.processId(), 0);

    // A file where the configuration folder should be.
    QDir().mkpath(tree.path("other-data"));
    QFile blocker(tree.path("other-data/Orvanta"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto blocked = setup();
    blocked.configFolder = [this] { return tree.path("other-data/Orvanta"); };
    RelayProcessManager folderFails(blocked);
    EXPECT_THROW(folderFails.start(), std::runtime_error);
    EXPECT_EQ(folderFails.processId(), 0);
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return tree.launchCount() == 0; }, 300));
}

TEST_F(RelayProcessManagerTest, RestartRefusesARelayItDidNotLaunch)
{
    // Some other relay is running; it is none of this manager's business.
    QProcess other;
    other.start(QStringLiteral("/usr/bin/sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(other.waitForStarted());
    RelayProcessManager manager(setup());

    try {
        manager.restart();
        FAIL() << "restart() did not throw";
    } catch (const RelayLaunchError &error) {
        EXPECT_EQ(error.message(), "This relay was not launched by Orvanta, so the app will not restart it.");
    }
    manager.stop();
    EXPECT_EQ(other.state(), QProcess::Running);
    EXPECT_EQ(tree.launchCount(), 0);
}

TEST_F(RelayProcessManagerTest, RestartReplacesTheRelayAndReadsTheInventoryAgain)
{
    tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py"));
    tree.addInterpreter(QStringLiteral("bin/python3"));
    RelayProcessManager manager(setup());
    ASSERT_TRUE(manager.start());
    tree.record(1);
    const qint64 first = manager.processId();

    inventory = QMap<QString, QString>{{QStringLiteral("ROUTER_MODELS_JSON"), QStringLiteral("[1]")}};
    ASSERT_TRUE(manager.restart());

    EXPECT_TRUE(processGone(first));
    EXPECT_NE(manager.processId(), first);
    EXPECT_EQ(tree.record(2).value("ROUTER_MODELS_JSON"), "[1]");
    EXPECT_EQ(inventoryReads, 2);
}

TEST_F(RelayProcessManagerTest, RestartKillsARelayThatIgnoresSigterm)
{
    tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py"));
    tree.addInterpreter(QStringLiteral("bin/python3"), Child::ignoresTerm);
    RelayProcessManager manager(setup());
    ASSERT_TRUE(manager.start());
    tree.record(1);
    const qint64 first = manager.processId();

    ASSERT_TRUE(manager.restart());   // waits 500 ms, then kills

    EXPECT_TRUE(processGone(first));
    EXPECT_TRUE(manager.isRunning());
    EXPECT_FALSE(tree.record(2).isEmpty());
}

TEST_F(RelayProcessManagerTest, ARelayThatExitedIsLaunchedAgainByStartAndRestart)
{
    tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py"));
    tree.addInterpreter(QStringLiteral("bin/python3"), Child::exitsAtOnce);
    RelayProcessManager manager(setup());
    ASSERT_TRUE(manager.start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager.isRunning(); }, 10000));

    manager.stop();   // already exited: nothing to do, and it is still this manager's relay
    ASSERT_TRUE(manager.restart());
    ASSERT_TRUE(QTest::qWaitFor([&] { return tree.launchCount() == 2; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager.isRunning(); }, 10000));
    ASSERT_TRUE(manager.start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return tree.launchCount() == 3; }, 10000));
}

TEST_F(RelayProcessManagerTest, StopSendsSigtermWithoutWaitingAndLetsGo)
{
    tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py"));
    tree.addInterpreter(QStringLiteral("bin/python3"));
    RelayProcessManager manager(setup());
    manager.stop();   // nothing launched: nothing happens

    ASSERT_TRUE(manager.start());
    tree.record(1);
    const qint64 pid = manager.processId();
    manager.stop();

    EXPECT_EQ(manager.processId(), 0);
    EXPECT_TRUE(processGone(pid));
    EXPECT_THROW(manager.restart(), RelayLaunchError);
}

struct EndCase {
    const char *name;
    void (*end)(RelayProcessManager &manager);
};
void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class RelayEnd : public RelayProcessManagerTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RelayEnd, TheRelayIsAskedToEndWithSigterm)
{
    // SIGTERM lets the relay finish what it is storing; it records that it got one.
    tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py"));
    tree.addInterpreter(QStringLiteral("bin/python3"), Child::recordsTerm);
    RelayProcessManager manager(setup());
    ASSERT_TRUE(manager.start());
    tree.record(1);
    const qint64 pid = manager.processId();

    GetParam().end(manager);

    EXPECT_TRUE(processGone(pid));
    QFile received(tree.path(QStringLiteral("signals.txt")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.exists(); }, 10000)) << "ended without SIGTERM";
    ASSERT_TRUE(received.open(QIODevice::ReadOnly));
    EXPECT_EQ(received.readAll(), "TERM\n");
    manager.stop();
}

INSTANTIATE_TEST_SUITE_P(
    RelayProcessManagerTest, RelayEnd,
    ::testing::Values(EndCase{"stop_at_quit", [](RelayProcessManager &m) { m.stop(); }},
                      EndCase{"restart", [](RelayProcessManager &m) { ASSERT_TRUE(m.restart()); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RelayProcessManagerSetup, TheConfigurationFolderIsOrvantaInTheDataFolder)
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    QDir(data).removeRecursively();
    RelayProcessManager manager;

    const QUrl url = manager.applicationSupportURL();

    EXPECT_TRUE(url.isLocalFile());
    EXPECT_EQ(url.toLocalFile(), data + QStringLiteral("/Orvanta"));
    EXPECT_TRUE(QDir(data).exists());
    EXPECT_FALSE(QDir(data + QStringLiteral("/Orvanta")).exists());
    EXPECT_EQ(manager.scriptCandidates().last(),
              QStringLiteral(ORVANTA_SOURCE_ROOT "/cloud_app/src/relay/server.py"));
    EXPECT_EQ(manager.interpreterCandidates().mid(manager.interpreterCandidates().size() - 3),
              (QStringList{"/usr/bin/python3", "/opt/homebrew/bin/python3", "/usr/local/bin/python3"}));
}

} // namespace
