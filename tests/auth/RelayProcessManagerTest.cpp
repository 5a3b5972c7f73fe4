/*
 * Tests a relay launcher against a temporary tree of dummy relay scripts and shell-script
 * "python3" interpreters that record how they were started. They check the order in which scripts
 * and interpreters are searched, the environment handed to the relay, and when start, stop and
 * restart launch, signal or refuse. LaunchTree builds the tree and reads the records back. The
 * fixture's setup() points a manager's Setup at that tree and counts inventory reads. The later
 * tests cover relaunching after an unexpected exit: a real relay, a relay left to another owner,
 * and pauses that grow until a message reaches the unreachable card of the sign-in view.
 */
#include "auth/RelayLaunchError.h"
#include "auth/RelayProcessManager.h"

#include "auth/AuthStore.h"
#include "platform/KeychainHelper.h"
#include "auth/views/LoginView.h"
#include "platform/KeychainBackend.h"
#include "relay/RelayClient.h"
#include "support/AuthProbes.h"
#include "support/Await.h"
#include "support/ClosedPort.h"
#include "support/FileTree.h"
#include "support/Quiet.h"
#include "support/RelayStandIn.h"
#include "support/ViewTesting.h"
#include "Printers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/types.h>

namespace {

// sleeps ends in `exec sleep`, so the recorded pid is the sleep itself. ignoresTerm sets the TERM
// disposition to ignored, which survives exec, so only SIGKILL ends it. exitsAtOnce exits right
// after recording. recordsTerm appends a line to signals.txt when SIGTERM arrives.
enum class Child { sleeps, ignoresTerm, exitsAtOnce, recordsTerm };

// A temporary tree with places for relay scripts and fake python3 interpreters; each fake records
// how it was started (its path, arguments, folder and environment) into a file, then behaves as
// asked.
class LaunchTree {
public:
    // The root must exist before addScript or addInterpreter write files under it.
    LaunchTree() { QDir().mkpath(root()); }

    QString root() const { return m_dir.path(); }
    // cleanPath collapses doubled slashes and "x/../y", so expected paths compare equal however
    // `relative` is spelled.
    QString path(const QString &relative) const { return QDir::cleanPath(root() + QLatin1Char('/') + relative); }
    QString recordPath() const { return path(QStringLiteral("launch-%1.txt").arg(m_launches)); }

    ::testing::AssertionResult addScript(const QString &relative)
    {
        // Only the file's presence matters to the script search; the body is never run, because
        // the fake interpreters ignore their argument.
        return testing_support::writeFile(path(relative), "# relay\n");
    }

    /// A fake interpreter at `relative`; every launch writes launch-N.txt, N counting up.
    ::testing::AssertionResult addInterpreter(const QString &relative, Child behaviour = Child::sleeps,
                                              bool executable = true)
    {
        QByteArray body = "#!/bin/sh\n";
        if (behaviour == Child::ignoresTerm)
            body += "trap '' TERM\n";
        // The trap kills the background sleep through $sleeper and exits 0. It can only run while
        // the shell is still alive, which is why recordsTerm does not exec.
        if (behaviour == Child::recordsTerm)
            body += "trap 'echo TERM >> \"" + path(QStringLiteral("signals.txt")).toUtf8()
                    + "\"; kill $sleeper; exit 0' TERM\n";
        // One counter file is shared by every fake in the tree, so N counts launches across all
        // interpreters of a test. launchCount() reads the same file.
        const QByteArray counter = path(QStringLiteral("count")).toUtf8();
        // When the counter file is missing, cat fails and `echo 0` stands in. So the first launch
        // gets n=1, and a counter holding 2 gives n=3 and launch-3.txt.
        body += "n=$(( $(/usr/bin/cat '" + counter + "' 2>/dev/null || echo 0) + 1 ))\n";
        body += "echo $n > '" + counter + "'\n";
        body += "out='" + root().toUtf8() + "'/launch-$n.txt\n";
        // The record is written to a .tmp file and renamed in the same folder, so record() never
        // sees a half-written file once it exists.
        body += "{ echo \"interpreter=$0\"; echo \"args=$*\"; echo \"cwd=$(pwd)\"; /usr/bin/env; } > \"$out.tmp\"\n";
        body += "/bin/mv \"$out.tmp\" \"$out\"\n";
        // Output on both stdout and stderr, which the relaunch-failure message is later expected
        // to quote ("relay output").
        body += "echo some relay output; echo more relay output >&2\n";
        // After exec, the manager's pid is the sleep, so SIGTERM ends it at once. With
        // recordsTerm, the shell waits on a background sleep so it can run its trap.
        if (behaviour == Child::exitsAtOnce)
            body += "exit 0\n";
        else if (behaviour == Child::recordsTerm)
            body += "/usr/bin/sleep 60 & sleeper=$!\nwait $sleeper\n";   // the shell stays to run its trap
        else
            body += "exec /usr/bin/sleep 60\n";
        ::testing::AssertionResult written = testing_support::writeFile(path(relative), body);
        // A non-executable interpreter keeps default permissions, which lets tests check that such
        // candidates are skipped.
        if (written && executable)
            QFile::setPermissions(path(relative), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return written;
    }

    /// What launch number `n` recorded: "interpreter", "args", "cwd" and the environment.
    QMap<QString, QString> record(int n) const
    {
        QMap<QString, QString> values;
        const QString file = path(QStringLiteral("launch-%1.txt").arg(n));
        // Waits up to 10 s for the launch to record itself. On timeout the map is empty and every
        // value() is an empty string, which some tests check with isEmpty().
        if (!QTest::qWaitFor([&] { return QFile::exists(file); }, 10000))
            return values;
        QFile in(file);
        in.open(QIODevice::ReadOnly);
        // Each line is split at its first '='. Values that contain '=' stay whole; lines with no
        // '=' or a leading '=' are dropped. "args" holds only the script path, since $* joins the
        // arguments.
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
        // No counter file yet means no launch has happened, so the count is 0.
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
    }

private:
    QTemporaryDir m_dir;
    int m_launches = 1;
};

bool processGone(qint64 pid)
{
    // Signal 0 only probes whether the pid exists. The wait ends true as soon as kill fails, and
    // false after 10 s.
    return QTest::qWaitFor([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 10000);
}

class RelayProcessManagerTest : public ::testing::Test {
protected:
    // PATH is reduced to the tree's bin folder, so no system python can be picked. TESK_RELAY_PORT
    // is set only so the tests can see the launch override it.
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
        // No fixed interpreters, so only the bundled path and PATH are searched.
        s.fixedInterpreters = {};
        s.configFolder = [this] { return tree.path(QStringLiteral("data/Orvanta")); };
        // The lambda reads `inventory` when called, not when setup() runs, so a test can change it
        // before a restart and see the new values.
        s.inventoryEnvironment = [this]() -> std::optional<QMap<QString, QString>> {
            ++inventoryReads;
            return inventory;
        };
        // How long a restart waits after SIGTERM before it kills, as
        // RestartKillsARelayThatIgnoresSigterm relies on.
        s.exitWaitMs = 500;
        return s;
    }

    LaunchTree tree;
    int inventoryReads = 0;
    // nullopt by default: the launch gets no extra variables, so ROUTER_MODELS_JSON stays absent.
    std::optional<QMap<QString, QString>> inventory;
};

TEST_F(RelayProcessManagerTest, ScriptCandidatesComeInOrderAndTheFirstThatExistsIsUsed)
{
    RelayProcessManager manager(setup());
    // The bundled resources copy comes before the source checkout.
    EXPECT_EQ(manager.scriptCandidates(), (QStringList{tree.path("resources/relay/server.py"),
                                                       tree.path("checkout/cloud_app/src/relay/server.py")}));

    // A relay script in the folder the application was started from is never run.
    ASSERT_TRUE(tree.addInterpreter(QStringLiteral("bin/python3")));
    // This script lies under the working folder rather than under resources or the checkout. With
    // neither candidate present, start() must throw instead of falling back to it.
    ASSERT_TRUE(tree.addScript(QStringLiteral("work/cloud_app/src/relay/server.py")));
    const QString previous = QDir::currentPath();
    QDir::setCurrent(tree.path(QStringLiteral("work")));
    EXPECT_THROW(manager.start(), RelayLaunchError);
    // The previous working folder is restored so later relative paths and tests are unaffected.
    QDir::setCurrent(previous);

    ASSERT_TRUE(tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py")));
    ASSERT_TRUE(manager.start());
    // Only the checkout script exists so far, so it is the one launched.
    EXPECT_EQ(tree.record(1).value("args"), tree.path("checkout/cloud_app/src/relay/server.py"));
    manager.stop();

    // With both scripts present the resources copy wins, and the relay runs in the script's own
    // folder.
    ASSERT_TRUE(tree.addScript(QStringLiteral("resources/relay/server.py")));
    ASSERT_TRUE(manager.start());
    const auto launched = tree.record(2);
    EXPECT_EQ(launched.value("args"), tree.path("resources/relay/server.py"));
    EXPECT_EQ(launched.value("cwd"), tree.path("resources/relay"));
}

TEST_F(RelayProcessManagerTest, NoScriptAnywhereIsALaunchError)
{
    ASSERT_TRUE(tree.addInterpreter(QStringLiteral("bin/python3")));
    RelayProcessManager manager(setup());
    try {
        manager.start();
        FAIL() << "start() did not throw";
    } catch (const RelayLaunchError &error) {
        EXPECT_EQ(error.message(), "The bundled relay files could not be found.");
    }
    // A pid of 0 means nothing was launched. No inventory read shows the inventory is consulted
    // only after a script is found.
    EXPECT_EQ(manager.processId(), 0);
    EXPECT_EQ(inventoryReads, 0);
}

TEST_F(RelayProcessManagerTest, InterpreterCandidatesFollowPathSkippingEmptyAndRelativeEntries)
{
    auto s = setup();
    // The empty entry, "relative/bin" and "." are dropped, and "/b/" becomes "/b/python3". The
    // bundled interpreter comes first and the fixed ones last.
    s.environment->insert(QStringLiteral("PATH"),
                          QStringLiteral("/a::relative/bin:/b/:.") );
    s.fixedInterpreters = {QStringLiteral("/usr/bin/python3"), QStringLiteral("/opt/homebrew/bin/python3")};
    RelayProcessManager withPath(s);
    EXPECT_EQ(withPath.interpreterCandidates(),
              (QStringList{tree.path("resources/python/bin/python3"), "/a/python3", "/b/python3", "/usr/bin/python3",
                           "/opt/homebrew/bin/python3"}));

    // Without PATH only the bundled and fixed candidates remain.
    s.environment->remove(QStringLiteral("PATH"));
    RelayProcessManager withoutPath(s);
    EXPECT_EQ(withoutPath.interpreterCandidates(),
              (QStringList{tree.path("resources/python/bin/python3"), "/usr/bin/python3",
                           "/opt/homebrew/bin/python3"}));
}

TEST_F(RelayProcessManagerTest, TheFirstExecutableInterpreterIsUsedAsFound)
{
    ASSERT_TRUE(tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py")));
    // Candidates in PATH order: first is not executable, second is a folder, and third is spelled
    // with "../". The expectation is third, exactly as spelled in PATH, and fourth is never
    // reached.
    ASSERT_TRUE(tree.addInterpreter(QStringLiteral("first/python3"), Child::sleeps, /*executable=*/false));
    QDir().mkpath(tree.path("second/python3"));   // a folder is no interpreter
    ASSERT_TRUE(tree.addInterpreter(QStringLiteral("third/python3")));
    ASSERT_TRUE(tree.addInterpreter(QStringLiteral("fourth/python3")));
    auto s = setup();
    s.environment->insert(QStringLiteral("PATH"), tree.path("first") + ":" + tree.path("second") + ":" +
                                                      tree.root() + "/third/../third:" + tree.path("fourth"));
    RelayProcessManager manager(s);

    ASSERT_TRUE(manager.start());
    EXPECT_EQ(tree.record(1).value("interpreter"), tree.root() + "/third/../third/python3");
}

TEST_F(RelayProcessManagerTest, NoInterpreterIsALaunchError)
{
    ASSERT_TRUE(tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py")));
    // The only interpreter on PATH is not executable, so no candidate qualifies.
    ASSERT_TRUE(tree.addInterpreter(QStringLiteral("bin/python3"), Child::sleeps, /*executable=*/false));
    RelayProcessManager manager(setup());
    try {
        manager.start();
        FAIL() << "start() did not throw";
    } catch (const RelayLaunchError &error) {
        EXPECT_EQ(error.message(), "Python 3 is required to run the local relay.");
    }
    // The configuration folder is not created when the launch fails for lack of an interpreter.
    EXPECT_FALSE(QDir(tree.path("data/Orvanta")).exists());
}

TEST_F(RelayProcessManagerTest, TheRelayGetsItsEnvironmentOverTheInheritedOne)
{
    ASSERT_TRUE(tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py")));
    ASSERT_TRUE(tree.addInterpreter(QStringLiteral("bin/python3")));
    RelayProcessManager manager(setup());
    // Before any launch there is no database path to report.
    EXPECT_EQ(manager.launchedDatabasePath(), std::nullopt);

    ASSERT_TRUE(manager.start());
    const auto env = tree.record(1);
    // What the sign-in screen names as the relay's folder is what the relay was told.
    EXPECT_EQ(manager.launchedDatabasePath(), env.value("TESK_RELAY_DB_PATH"));

    EXPECT_EQ(env.value("args"), tree.path("checkout/cloud_app/src/relay/server.py"));
    EXPECT_EQ(env.value("cwd"), tree.path("checkout/cloud_app/src/relay"));
    EXPECT_EQ(env.value("ORVANTA_TEST_INHERITED"), "kept");
    // The launch's own port value replaces the inherited 1111.
    EXPECT_EQ(env.value("TESK_RELAY_PORT"), "8787");
    EXPECT_EQ(env.value("TESK_RELAY_DB_PATH"), tree.path("data/Orvanta/relay.db"));
    EXPECT_EQ(env.value("TESK_RELAY_ENV_PATH"), tree.path("data/Orvanta/relay.env"));
    EXPECT_EQ(env.value("TESK_RELAY_LOCAL_AUTH"), "1");
    EXPECT_EQ(env.value("PYTHONDONTWRITEBYTECODE"), "1");
    EXPECT_FALSE(env.contains("ROUTER_MODELS_JSON"));
    EXPECT_TRUE(QFileInfo(tree.path("data/Orvanta")).isDir());
    // The inventory was read exactly once, for this one launch.
    EXPECT_EQ(inventoryReads, 1);
}

TEST_F(RelayProcessManagerTest, TheInventoryIsMergedLastAndReadOnlyWhenLaunching)
{
    ASSERT_TRUE(tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py")));
    ASSERT_TRUE(tree.addInterpreter(QStringLiteral("bin/python3")));
    // Inventory values are merged last, so they override even the launch's own port (9999 over
    // 8787).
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
    // A start while running returns true without launching again.
    EXPECT_TRUE(manager.start());
    EXPECT_EQ(manager.processId(), pid);
    EXPECT_EQ(inventoryReads, 1);
    // Longer than a launch of the fake interpreter takes to count itself.
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return tree.launchCount() == 1; }, 300));
}

TEST_F(RelayProcessManagerTest, AnInventoryErrorOrAnUncreatableFolderLaunchesNothing)
{
    ASSERT_TRUE(tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py")));
    ASSERT_TRUE(tree.addInterpreter(QStringLiteral("bin/python3")));

    auto failing = setup();
    // The inventory callback throws. The inner catch checks that the same exception leaves start()
    // unchanged and rethrows it for EXPECT_THROW.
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
    // A plain file sits where the configuration folder must be created, so creating the folder
    // fails and start() throws before launching.
    QFile blocker(tree.path("other-data/Orvanta"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto blocked = setup();
    blocked.configFolder = [this] { return tree.path("other-data/Orvanta"); };
    RelayProcessManager folderFails(blocked);
    EXPECT_THROW(folderFails.start(), std::runtime_error);
    EXPECT_EQ(folderFails.processId(), 0);
    // Neither manager reached a launch: the counter file never appears.
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return tree.launchCount() == 0; }, 300));
}

TEST_F(RelayProcessManagerTest, RestartRefusesARelayItDidNotLaunch)
{
    // Some other relay is running; it is none of this manager's business.
    QProcess other;
    // An unrelated process stands in for a relay this manager did not start. restart() must refuse
    // it, and stop() must leave it running.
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
    ASSERT_TRUE(tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py")));
    ASSERT_TRUE(tree.addInterpreter(QStringLiteral("bin/python3")));
    RelayProcessManager manager(setup());
    ASSERT_TRUE(manager.start());
    // Waiting for launch 1's record first keeps it from being confused with the restart's launch
    // 2.
    tree.record(1);
    const qint64 first = manager.processId();

    // Changed before restart, so the relaunch must read the inventory again (the second read).
    inventory = QMap<QString, QString>{{QStringLiteral("ROUTER_MODELS_JSON"), QStringLiteral("[1]")}};
    ASSERT_TRUE(manager.restart());

    EXPECT_TRUE(processGone(first));
    EXPECT_NE(manager.processId(), first);
    EXPECT_EQ(tree.record(2).value("ROUTER_MODELS_JSON"), "[1]");
    EXPECT_EQ(inventoryReads, 2);
}

TEST_F(RelayProcessManagerTest, RestartKillsARelayThatIgnoresSigterm)
{
    ASSERT_TRUE(tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py")));
    ASSERT_TRUE(tree.addInterpreter(QStringLiteral("bin/python3"), Child::ignoresTerm));
    RelayProcessManager manager(setup());
    ASSERT_TRUE(manager.start());
    tree.record(1);
    const qint64 first = manager.processId();

    // The child ignores SIGTERM, so restart() has to wait out exitWaitMs and then kill it.
    ASSERT_TRUE(manager.restart());   // waits 500 ms, then kills

    EXPECT_TRUE(processGone(first));
    EXPECT_TRUE(manager.isRunning());
    EXPECT_FALSE(tree.record(2).isEmpty());
}

TEST_F(RelayProcessManagerTest, ARelayThatExitedIsLaunchedAgainByStartAndRestart)
{
    ASSERT_TRUE(tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py")));
    ASSERT_TRUE(tree.addInterpreter(QStringLiteral("bin/python3"), Child::exitsAtOnce));
    auto s = setup();
    // Automatic relaunch is switched off, so every launch counted here comes from an explicit
    // start() or restart().
    s.relaunch.reset();   // only the launches asked for here
    RelayProcessManager manager(s);
    ASSERT_TRUE(manager.start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager.isRunning(); }, 10000));

    // The relay has already exited. stop() then does nothing, and the manager still holds the
    // relay, so restart() may launch.
    manager.stop();   // already exited: nothing to do, and it is still this manager's relay
    ASSERT_TRUE(manager.restart());
    ASSERT_TRUE(QTest::qWaitFor([&] { return tree.launchCount() == 2; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager.isRunning(); }, 10000));
    ASSERT_TRUE(manager.start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return tree.launchCount() == 3; }, 10000));
}

TEST_F(RelayProcessManagerTest, StopSendsSigtermWithoutWaitingAndLetsGo)
{
    ASSERT_TRUE(tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py")));
    ASSERT_TRUE(tree.addInterpreter(QStringLiteral("bin/python3")));
    RelayProcessManager manager(setup());
    // stop() before any start() must be harmless.
    manager.stop();   // nothing launched: nothing happens

    ASSERT_TRUE(manager.start());
    tree.record(1);
    const qint64 pid = manager.processId();
    manager.stop();

    // After stop() the manager lets go: no pid, no database path, and restart() refuses, as for a
    // relay it did not launch.
    EXPECT_EQ(manager.processId(), 0);
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(manager.launchedDatabasePath(), std::nullopt);
    EXPECT_THROW(manager.restart(), RelayLaunchError);
}

// One way of ending the relay: a name for the test instance and printing, and the call that ends
// it.
struct EndCase {
    const char *name;
    void (*end)(RelayProcessManager &manager);
};
void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class RelayEnd : public RelayProcessManagerTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RelayEnd, TheRelayIsAskedToEndWithSigterm)
{
    // SIGTERM lets the relay finish what it is storing; it records that it got one.
    ASSERT_TRUE(tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py")));
    // recordsTerm makes the child leave a mark only if it gets SIGTERM rather than SIGKILL.
    ASSERT_TRUE(tree.addInterpreter(QStringLiteral("bin/python3"), Child::recordsTerm));
    RelayProcessManager manager(setup());
    ASSERT_TRUE(manager.start());
    tree.record(1);
    const qint64 pid = manager.processId();

    GetParam().end(manager);

    EXPECT_TRUE(processGone(pid));
    QFile received(tree.path(QStringLiteral("signals.txt")));
    // signals.txt exists only if the trap ran. Exactly one "TERM" line shows a single SIGTERM was
    // sent.
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.exists(); }, 10000)) << "ended without SIGTERM";
    ASSERT_TRUE(received.open(QIODevice::ReadOnly));
    EXPECT_EQ(received.readAll(), "TERM\n");
    // Releases the manager's hold after the restart case, which launched a second child.
    manager.stop();
}

// Instances are named after EndCase::name, giving stop_at_quit and restart.
INSTANTIATE_TEST_SUITE_P(
    RelayProcessManagerTest, RelayEnd,
    ::testing::Values(EndCase{"stop_at_quit", [](RelayProcessManager &m) { m.stop(); }},
                      EndCase{"restart", [](RelayProcessManager &m) { ASSERT_TRUE(m.restart()); }}),
    [](const auto &info) { return std::string(info.param.name); });

// Uses the default Setup. The data folder is removed first to show that asking for the URL creates
// the data folder but not the application's subfolder.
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
    // The checkout candidate comes from the ORVANTA_SOURCE_ROOT build definition, and the last
    // three interpreter candidates are the fixed system paths.
    EXPECT_EQ(manager.scriptCandidates().last(),
              QStringLiteral(ORVANTA_SOURCE_ROOT "/cloud_app/src/relay/server.py"));
    EXPECT_EQ(manager.interpreterCandidates().mid(manager.interpreterCandidates().size() - 3),
              (QStringList{"/usr/bin/python3", "/opt/homebrew/bin/python3", "/usr/local/bin/python3"}));
}

} // namespace

// --- a relay launched here that exits on its own ---------------------------------------------------

namespace {

/// A loopback port nothing listens on (for now).
quint16 freePort()
{
    // Nothing listens on the port when it is picked, but another process may bind it later.
    return quint16(closedLoopbackUrl().port());
}

// Pauses start at 50 ms and are capped at 400 ms, as the doubling test expects. The message comes
// after three failures.
RelayProcessManager::Relaunch quickRelaunch()
{
    RelayProcessManager::Relaunch relaunch;
    relaunch.firstPause = std::chrono::milliseconds(50);
    relaunch.longestPause = std::chrono::milliseconds(400);
    relaunch.lasting = std::chrono::milliseconds(60'000);
    relaunch.failuresBeforeMessage = 3;
    return relaunch;
}

bool answersOn(quint16 port)
{
    // A client with no token, only to ask whether anything answers on the port.
    RelayClient client(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)), std::nullopt);
    return testing_support::await(client.isReachable());
}

} // namespace

TEST_F(RelayProcessManagerTest, AKilledRelayIsLaunchedAgainAndAnswersButNeverAfterStop)
{
    // The real relay, on a port of its own.
    const quint16 port = freePort();
    auto s = setup();
    s.resourcesFolder.clear();
    s.sourceRoot = QStringLiteral(ORVANTA_SOURCE_ROOT);
    s.environment->insert(QStringLiteral("PATH"), QFileInfo(RelayStandIn::interpreter()).absolutePath());
    // The inventory overrides the port, so this relay listens only on its own free port.
    inventory = QMap<QString, QString>{{QStringLiteral("TESK_RELAY_PORT"), QString::number(port)}};
    s.relaunch = quickRelaunch();
    RelayProcessManager manager(s);
    QSignalSpy relaunched(&manager, &RelayProcessManager::relaunched);

    ASSERT_TRUE(manager.start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return answersOn(port); }, 30000));
    const qint64 first = manager.processId();
    // SIGKILL is an exit the manager did not ask for, so it should relaunch.
    ASSERT_EQ(::kill(pid_t(first), SIGKILL), 0);

    // Done only when the pid has changed and the new relay answers, showing a relaunch rather than
    // the old process lingering.
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.processId() != first && answersOn(port); }, 30000));
    EXPECT_EQ(relaunched.count(), 1);
    EXPECT_TRUE(manager.isRunning());
    EXPECT_FALSE(manager.relaunchProblem());

    // Stopping, as at quit, is no exit to relaunch from: the port stays silent.
    const qint64 second = manager.processId();
    // 1.5 s is well beyond the longest pause of 400 ms, so any relaunch after stop() would have
    // answered by then.
    manager.stop();
    ASSERT_TRUE(processGone(second));
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return !answersOn(port); }, 1500));
    EXPECT_EQ(relaunched.count(), 1);
}

TEST_F(RelayProcessManagerTest, ARelayOfAnotherOwnerOnThePortIsLeftToIt)
{
    // The manager's relay (a fake that listens nowhere) is told the port of a real relay the test
    // started itself, as if someone had started theirs there after the manager's had died.
    ASSERT_TRUE(tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py")));
    ASSERT_TRUE(tree.addInterpreter(QStringLiteral("bin/python3")));
    RelayStandIn::Options own;
    own.port = freePort();
    RelayStandIn other(own);
    ASSERT_TRUE(other.start()) << other.error().toStdString();
    inventory = QMap<QString, QString>{{QStringLiteral("TESK_RELAY_PORT"), QString::number(other.port())}};
    auto s = setup();
    s.relaunch = quickRelaunch();
    RelayProcessManager manager(s);
    int scheduled = 0;
    QObject::connect(&manager, &RelayProcessManager::relaunchScheduled, [&] { ++scheduled; });
    ASSERT_TRUE(manager.start());
    tree.record(1);
    ::kill(pid_t(manager.processId()), SIGKILL);

    // The pause ends, the port answers: that relay is not this manager's, nothing is launched.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager.holdsRelay(); }, 10000));
    EXPECT_EQ(scheduled, 1);
    EXPECT_THROW(manager.restart(), RelayLaunchError);
    // Nor when that relay goes in turn: it was never this manager's.
    other.stop();
    // Once the other relay stops, the manager neither launches nor schedules again, because it no
    // longer holds any relay.
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return tree.launchCount() == 1 && !answersOn(own.port); }, 1000));
    EXPECT_EQ(scheduled, 1);
    EXPECT_EQ(manager.processId(), 0);
}

TEST_F(RelayProcessManagerTest, RepeatedFailuresGrowThePausesAndBringAMessageToTheUnreachableScreen)
{
    ASSERT_TRUE(tree.addScript(QStringLiteral("checkout/cloud_app/src/relay/server.py")));
    ASSERT_TRUE(tree.addInterpreter(QStringLiteral("bin/python3"), Child::exitsAtOnce));
    // Held closed throughout: a relay of another test answering on it would be taken for one the
    // user started, and the manager would rightly stop relaunching.
    const HeldClosedPort held;
    // A port of 0 means none could be held, and the test cannot run.
    ASSERT_NE(held.port(), 0);
    const quint16 port = held.port();
    inventory = QMap<QString, QString>{{QStringLiteral("TESK_RELAY_PORT"), QString::number(port)}};
    auto s = setup();
    s.relaunch = quickRelaunch();
    RelayProcessManager manager(s);

    // The sign-in store follows the manager as in the application.
    KeychainHelper::setBackend(std::make_shared<InMemoryKeychainBackend>());
    QSettings().setValue(QStringLiteral("relayURL"), QStringLiteral("http://127.0.0.1:%1/").arg(port));
    AuthStore::Options options;
    options.launchPort = port;
    options.launchProbes = 2;
    options.probePause = std::chrono::milliseconds(20);
    // The store starts the relay through this manager, and followRelayProcess lets it receive the
    // manager's relaunch messages.
    options.startRelay = [&manager] { manager.start(); };
    AuthStore auth(options);
    auth.followRelayProcess(&manager);
    LoginView view(&auth);
    view.resize(320, 480);
    view.show();
    // The dummy exits at once and nothing answers on the held port, so the store settles on
    // relayUnreachable.
    ASSERT_TRUE(QTest::qWaitFor([&] { return auth.state().kind == AuthStore::State::Kind::relayUnreachable; }, 30000));

    // Pauses are collected only from here on, so the first one seen may already be past 50 ms.
    // Each is therefore checked against the one before it.
    QList<std::chrono::milliseconds> pauses;
    QObject::connect(&manager, &RelayProcessManager::relaunchScheduled,
                     [&](std::chrono::milliseconds pause) { pauses << pause; });
    QSignalSpy failing(&manager, &RelayProcessManager::relaunchFailing);
    QElapsedTimer clock;
    clock.start();
    const int launchesBefore = tree.launchCount();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pauses.size() >= 6; }, 30000));
    const qint64 elapsed = clock.elapsed();

    // Each pause doubles up to the cap; the launches keep to them.
    for (qsizetype i = 1; i < pauses.size(); ++i)
        EXPECT_EQ(pauses.at(i), std::min(pauses.at(i - 1) * 2, std::chrono::milliseconds(400))) << i;
    EXPECT_EQ(pauses.constLast(), std::chrono::milliseconds(400));
    std::chrono::milliseconds waited{0};
    // The last pause may still be running, so only the ones before it must have elapsed.
    for (qsizetype i = 0; i + 1 < pauses.size(); ++i)
        waited += pauses.at(i);
    EXPECT_GE(elapsed, waited.count());
    // At most one launch per scheduled pause.
    EXPECT_LE(tree.launchCount() - launchesBefore, pauses.size());

    // From the third failure on, the user is told, on the unreachable screen.
    ASSERT_GE(failing.count(), 1);
    const QString message = failing.constLast().at(0).toString();
    EXPECT_TRUE(message.startsWith(QStringLiteral("The local relay stopped and could not be started again"))) << message.toStdString();
    // The message quotes the relay's output, which the fake prints on stdout and stderr.
    EXPECT_TRUE(message.contains(QStringLiteral("relay output"))) << message.toStdString();
    EXPECT_EQ(manager.relaunchProblem(), message);
    EXPECT_EQ(auth.state().kind, AuthStore::State::Kind::relayUnreachable);
    EXPECT_EQ(auth.authError(), message);
    ASSERT_TRUE(QTest::qWaitFor([&] { return auth_probes::currentCard(&view) == QStringLiteral("unreachable"); }, 10000));
    // The unreachable card shows the message in capitals on a visible errorLine label.
    bool shown = false;
    for (QLabel *line : view.findChild<QWidget *>(QStringLiteral("unreachable"))->findChildren<QLabel *>(QStringLiteral("errorLine")))
        shown = shown || (line->isVisible() && line->text().startsWith(QStringLiteral("THE LOCAL RELAY STOPPED")));
    EXPECT_TRUE(shown);
    EXPECT_TRUE(view_testing::savePicture(&view, QStringLiteral("relay-relaunch-failing")));

    // After stop() the schedule ends: no launch happens for a second.
    manager.stop();
    const int launched = tree.launchCount();
    EXPECT_TRUE(testing_support::holdsThroughout([&] { return tree.launchCount() == launched; }, 1000));
}
