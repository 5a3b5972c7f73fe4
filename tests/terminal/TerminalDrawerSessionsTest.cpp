/*
 * Tests TerminalDrawerSessions without any view, against RelayStandIn. For each terminal tab, a
 * pipeline opens a relay session and uploads its agent's output, and destroying the object ends
 * every session. On start, spool files left by an earlier run are sent to the session they were
 * recorded for. The fixture writes fake agents, starts the relay, and points XDG_DATA_HOME at a
 * temporary folder. TearDown destroys the sessions before waiting on their pipelines, then
 * restores the environment.
 */
#include "agents/AgentLocator.h"
#include "relay/RelayClient.h"
#include "terminal/CaptureSpool.h"
#include "terminal/TerminalDrawerSessions.h"

#include "support/Await.h"
#include "support/CaptureProbes.h"
#include "support/FakeAgents.h"
#include "support/RelayStandIn.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The drawer's terminals with no view at all, against the stand-in relay.
class DrawerSessions : public testing::Test {
protected:
    void SetUp() override
    {
        fake_agents::writeStartingAgents();
        ASSERT_TRUE(relay.start()) << relay.error().toStdString();
        token = relay.localToken();
        client = std::make_shared<RelayClient>(relay.baseUrl(), token);
        // A spool folder of this test's own: the recovery runs once per folder and run.
        ASSERT_TRUE(data.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    }

    void TearDown() override
    {
        // The spool's files go on the upload thread once the pipelines do: before the folder.
        sessions.reset();
        // Weak pointers keep the fixture from holding pipelines alive. After the reset, each lock
        // gives the pipeline if it still lives (else null), and letPipelineGo must report success
        // for it.
        for (const std::weak_ptr<TerminalPipeline> &each : started) {
            TerminalPipelinePtr last = each.lock();
            EXPECT_TRUE(capture_probes::letPipelineGo(last));
        }
        // dataHome was captured when the fixture was built, before SetUp replaced the variable.
        qputenv("XDG_DATA_HOME", dataHome);
    }

    void start()
    {
        // A status with both CLI entries set, from which autoRunCommands derives each tab's
        // command.
        const CLIStatusResponse installed{CLIInfo{true, true, 0, 0}, CLIInfo{true, true, 0, 0}};
        sessions = std::make_unique<TerminalDrawerSessions>(TerminalDrawerSessions::Setup{
            client, TerminalDrawerSessions::autoRunCommands(installed), folder.path(),
            AgentLocator::shared().interactiveShell()});
        for (const TerminalTab tab : allTerminalTabs())
            started.append(sessions->pipeline(tab));
    }

    /// The relay's record of a terminal session.
    QJsonObject relaySession(const QString &id)
    {
        // A status other than 200 fails the test, but the body is still parsed, giving an empty
        // object if it is not JSON.
        const auto [status, body] = relay.request("GET", "v1/terminal/sessions/" + id, {}, token);
        EXPECT_EQ(status, 200) << body.toStdString();
        return QJsonDocument::fromJson(body).object();
    }

    QString relayOutput(const QString &id)
    {
        // Joins the data of the output-stream chunks in the order the relay lists them, skipping
        // every other stream.
        QString output;
        for (const QJsonValue &chunk : relaySession(id)["chunks"].toArray())
            if (chunk["stream"].toString() == "output")
                output += chunk["data"].toString();
        return output;
    }

    bool relayEnded(const QString &id) { return !relaySession(id)["ended_at"].isNull(); }

    RelayStandIn relay;
    QString token;
    RelayClientPtr client;
    QTemporaryDir data;
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    QTemporaryDir folder;
    std::unique_ptr<TerminalDrawerSessions> sessions;
    QList<std::weak_ptr<TerminalPipeline>> started;
};

TEST_F(DrawerSessions, BothTabsRunTheirAgentCapturedToTheRelayAndEndWhenTakenDown)
{
    start();
    QStringList ids;
    for (const TerminalTab tab : allTerminalTabs()) {
        const TerminalPipelinePtr &pipeline = sessions->pipeline(tab);
        // Each tab must get a relay session id within 10 s. Its fake agent's "fake-<tab>-started"
        // line must then reach that session's output.
        ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->sessionId().has_value(); }, 10000)) << rawValue(tab).toStdString();
        const QString id = *pipeline->sessionId();
        const QString started = "fake-" + rawValue(tab) + "-started";
        EXPECT_TRUE(QTest::qWaitFor([&] { return relayOutput(id).contains(started); }, 10000))
            << relayOutput(id).toStdString();
        ids.append(id);
    }
    EXPECT_NE(ids.first(), ids.last()) << "a relay session for each tab";
    EXPECT_FALSE(sessions->spoolError()) << sessions->spoolError()->toStdString();
    // One foreground program per tab, so two in all.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sessions->foregroundPrograms().size() == 2; }, 10000))
        << sessions->foregroundPrograms().join(',').toStdString();

    sessions.reset();   // each tab: the last upload, the session ended, the shell terminated
    for (const QString &id : ids)
        EXPECT_TRUE(QTest::qWaitFor([&] { return relayEnded(id); }, 10000)) << id.toStdString();
}

// What an earlier run captured and could not send goes to the relay when the drawer's terminals
// start, to the session it was captured for.
TEST_F(DrawerSessions, StartingSendsWhatAnEarlierRunLeftInTheSpool)
{
    // A session created directly on the relay under key "k" plays the earlier run's. A subfolder
    // "earlier" of the drawer's spool folder gets a session file recording its id, and one spool
    // file whose single frame carries the 11 bytes of "left-behind".
    const TerminalSessionCreated earlier =
        testing_support::await(client->createTerminalSession(QStringLiteral("desktop"), QStringLiteral("k")));
    const QString left = QDir(TerminalPipeline::drawerOptions().spoolFolder).filePath("earlier");
    ASSERT_TRUE(CaptureSpool::makePrivateFolder(left));
    QFile session(QDir(left).filePath(CaptureSpool::sessionFileName("k")));
    ASSERT_TRUE(session.open(QIODevice::WriteOnly));
    session.write(QJsonDocument(QJsonObject{{"id", earlier.id}, {"chunk_frames", false}}).toJson());
    session.close();
    QFile spool(QDir(left).filePath(CaptureSpool::spoolFileName(1, "k")));
    ASSERT_TRUE(spool.open(QIODevice::WriteOnly));
    spool.write(CaptureSpool::frameHeader(1, "output", "2026-01-01T00:00:00Z", 11) + "left-behind");
    spool.close();

    start();
    // Recovery must upload the frame, end the earlier session, and then delete the spool file.
    ASSERT_TRUE(QTest::qWaitFor([&] { return relayEnded(earlier.id); }, 15000));
    EXPECT_EQ(relayOutput(earlier.id), "left-behind");
    EXPECT_FALSE(QFile::exists(spool.fileName()));
}

} // namespace
