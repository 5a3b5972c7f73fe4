#include "relay/RelayClient.h"
#include "terminal/CaptureSpool.h"
#include "terminal/TerminalPipeline.h"

#include "SpoolBlocks.h"
#include "support/Await.h"
#include "support/CaptureProbes.h"
#include "support/RelayStandIn.h"
#include "support/ScriptedHttpServer.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>


#include <sys/stat.h>
#include <utime.h>

using namespace std::chrono_literals;

namespace {

using spool_blocks::block;
constexpr int kBlocks = spool_blocks::kCount;

qint64 sizeOnDisk(const QString &folder)
{
    qint64 size = 0;
    QDirIterator it(folder, {QStringLiteral("*.spool")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        size += QFileInfo(it.next()).size();
    return size;
}

QStringList spoolFiles(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, {QStringLiteral("*.spool")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    files.sort();
    return files;
}

CaptureSpoolRecovery::Options quickRecovery()
{
    CaptureSpoolRecovery::Options options;
    options.maxBatchBytes = 20000;   // several uploads per file
    options.firstRetryPause = 20ms;
    options.maxRetryPause = 100ms;
    options.attempts = 3;
    return options;
}

} // namespace

struct KilledCase {
    const char *name;
    bool sessionOpened;   // the relay answered the opening before the kill
};
void PrintTo(const KilledCase &c, std::ostream *os) { *os << c.name; }

class KilledWhileSpooling : public testing::TestWithParam<KilledCase> {};

// kill -9 with the relay away and everything captured on disk: the next start sends each chunk to
// the session it was captured for (opened now, under the same Idempotency-Key, when the relay never
// answered the opening), in order, ends it, and leaves nothing on disk.
TEST_P(KilledWhileSpooling, TheNextStartSendsTheSpoolToItsSessionAndRemovesIt)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    const QString token = relay.localToken();
    ASSERT_FALSE(token.isEmpty());
    QByteArray sessionId;
    if (GetParam().sessionOpened) {
        const auto [status, body] = relay.request("POST", QStringLiteral("v1/terminal/sessions"), R"({"source":"desktop"})", token);
        ASSERT_EQ(status, 201) << body.toStdString();
        sessionId = QJsonDocument::fromJson(body).object().value("id").toString().toUtf8();
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath("capture-spool");

    QProcess child;
    child.start(QStringLiteral(SPOOL_UNTIL_KILLED_HELPER),
                {folder, sessionId.isEmpty() ? QStringLiteral("-") : QString::fromUtf8(sessionId)});
    ASSERT_TRUE(child.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return child.readAllStandardOutput().contains("SPOOLED") || child.state() == QProcess::NotRunning; }, 60000));
    ASSERT_EQ(child.state(), QProcess::Running) << child.readAllStandardError().toStdString();
    child.kill();   // SIGKILL: nothing of the pipeline runs after this
    ASSERT_TRUE(child.waitForFinished());
    const QStringList left = spoolFiles(folder);
    ASSERT_GE(left.size(), 3);

    const QString key = QFileInfo(left.first()).completeBaseName().section(QLatin1Char('-'), 1);
    auto client = std::make_shared<RelayClient>(relay.baseUrl(), token);
    const QStringList report =
        testing_support::await(CaptureSpoolRecovery::recover(client, folder, quickRecovery()), 60000);
    EXPECT_TRUE(report.isEmpty()) << report.join('\n').toStdString();

    ASSERT_FALSE(key.isEmpty());
    if (sessionId.isEmpty()) {
        // Asked with the same key, the relay names the session the recovery made.
        RelayClient keyed(relay.baseUrl(), token);
        const TerminalSessionCreated created =
            testing_support::await(keyed.createTerminalSession(QStringLiteral("desktop"), key));
        sessionId = created.id.toUtf8();
    }
    const auto [status, body] = relay.request("GET", QStringLiteral("v1/terminal/sessions/") + sessionId, {}, token);
    ASSERT_EQ(status, 200) << body.toStdString();
    const QJsonObject session = QJsonDocument::fromJson(body).object();
    const QJsonArray chunks = session.value("chunks").toArray();
    ASSERT_EQ(chunks.size(), kBlocks);
    for (int n = 1; n <= kBlocks; ++n) {
        EXPECT_EQ(chunks.at(n - 1).toObject().value("seq").toInt(), n);
        EXPECT_TRUE(chunks.at(n - 1).toObject().value("data").toString().toUtf8() == block(n)) << "chunk " << n;
    }
    EXPECT_FALSE(session.value("ended_at").isNull());
    EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
        << QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(',').toStdString();
}

INSTANTIATE_TEST_SUITE_P(CaptureSpool, KilledWhileSpooling,
                         testing::Values(KilledCase{"SessionOpened", true}, KilledCase{"OpeningNeverAnswered", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A spool whose session the relay no longer has is reported and kept for a week from its last
// write, then removed and reported once more; a spool that a live pipeline holds is left alone.
TEST(CaptureSpool, WhatTheRelayRefusesIsReportedAndRemovedAfterAWeek)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    const QString token = relay.localToken();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath("capture-spool");
    const QString gone = QDir(folder).filePath("gone");
    ASSERT_TRUE(CaptureSpool::makePrivateFolder(gone));
    const QString key = QStringLiteral("k-gone");
    QFile session(QDir(gone).filePath(CaptureSpool::sessionFileName(key)));
    ASSERT_TRUE(session.open(QIODevice::WriteOnly));
    session.write(R"({"id":"ts_gone","chunk_frames":true})");
    session.close();
    const QString spool = QDir(gone).filePath(CaptureSpool::spoolFileName(1, key));
    QFile file(spool);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(CaptureSpool::frameHeader(1, "output", "2026-01-01T00:00:00Z", 5) + "hello");
    file.close();

    auto client = std::make_shared<RelayClient>(relay.baseUrl(), token);
    QStringList report = testing_support::await(CaptureSpoolRecovery::recover(client, folder, quickRecovery()));
    ASSERT_EQ(report.size(), 1);
    EXPECT_TRUE(report.first().contains("unknown terminal session")) << report.first().toStdString();
    EXPECT_TRUE(report.first().contains("kept in " + gone)) << report.first().toStdString();
    EXPECT_TRUE(QFile::exists(spool));

    // A week and a bit later.
    const time_t old = time(nullptr) - 8 * 24 * 3600;
    struct utimbuf stamp {old, old};
    ASSERT_EQ(::utime(QFile::encodeName(spool).constData(), &stamp), 0);
    report = testing_support::await(CaptureSpoolRecovery::recover(client, folder, quickRecovery()));
    ASSERT_EQ(report.size(), 1);
    EXPECT_TRUE(report.first().contains("removed after a week")) << report.first().toStdString();
    EXPECT_FALSE(QFile::exists(spool));
    EXPECT_FALSE(QFileInfo::exists(gone));
}

// A spool folder replaced by a symlink is neither followed nor chmodded: the captures wait in
// memory and still arrive.
TEST(CaptureSpool, ASymlinkedSpoolFolderIsRefused)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = dir.filePath("elsewhere");
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0755), 0);
    const QString folder = dir.filePath("capture-spool");
    ASSERT_TRUE(QFile::link(target, folder));
    EXPECT_FALSE(CaptureSpool::makePrivateFolder(folder));

    ScriptedHttpServer relay;
    relay.setHandler([](const RecordedRequest &request) {
        if (request.target == "/v1/terminal/sessions")
            return ScriptedResponse{201, R"({"id":"s1","started_at":"2026-01-01T00:00:00Z"})"};
        return ScriptedResponse{200, R"({"accepted":1})"};
    });
    TerminalPipeline::Options options;
    options.spoolFolder = folder;
    options.memoryBytes = 0;
    auto pipeline = TerminalPipeline::create(std::make_shared<RelayClient>(relay.baseUrl(), QStringLiteral("tok")), options);
    pipeline->start();
    for (int n = 1; n <= 5; ++n)
        pipeline->capture("output", block(n));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->isSynced() && pipeline->sessionId().has_value(); }, 10000));
    EXPECT_TRUE(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755);
}

// The spool's bound counts its files as they are on disk: a file stays whole until its last chunk
// is let go, so a failing relay's oldest captures are dropped until the files fit.
TEST(CaptureSpool, TheBoundCountsWhatIsOnDisk)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath("capture-spool");
    ScriptedHttpServer relay;
    relay.setHandler([](const RecordedRequest &request) {
        if (request.target == "/v1/terminal/sessions")
            return ScriptedResponse{201, R"({"id":"s1","started_at":"2026-01-01T00:00:00Z"})"};
        return ScriptedResponse{503, R"({"error":"relay away"})"};
    });
    TerminalPipeline::Options options;
    options.spoolFolder = folder;
    options.memoryBytes = 0;
    options.maxSpoolBytes = 40000;
    options.spoolFileBytes = 15000;
    options.retryPause = 10min;
    auto pipeline = TerminalPipeline::create(std::make_shared<RelayClient>(relay.baseUrl(), QStringLiteral("tok")), options);
    pipeline->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->sessionId().has_value(); }, 10000));
    qint64 captured = 0;
    for (int n = 1; n <= 100; ++n) {
        pipeline->capture("output", block(n));
        captured += block(n).size();
    }
    EXPECT_GT(pipeline->droppedBytes(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sizeOnDisk(folder) > 0; }, 5000));
    // What stays on disk (once the files let go are removed) is within the bound.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sizeOnDisk(folder) <= options.maxSpoolBytes; }, 5000)) << sizeOnDisk(folder);
    EXPECT_EQ(pipeline->droppedBytes() + pipeline->backlogBytes(), captured);
    ASSERT_TRUE(capture_probes::letPipelineGo(pipeline));
}

// A pipeline that goes while the relay still lacks some of its spool (the drawer discarded, a quit
// with the relay away) leaves that spool for the next start, which sends it to its session.
TEST(CaptureSpool, APipelineThatGoesBeforeTheRelayHasItAllLeavesItsSpoolForTheNextStart)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath("capture-spool");
    ScriptedHttpServer away;
    away.setHandler([](const RecordedRequest &request) {
        if (request.target == "/v1/terminal/sessions")
            return ScriptedResponse{201, R"({"id":"s7","started_at":"2026-01-01T00:00:00Z"})"};
        return ScriptedResponse{503, R"({"error":"relay away"})"};
    });
    TerminalPipeline::Options options;
    options.spoolFolder = folder;
    options.memoryBytes = 0;
    options.spoolFileBytes = 8000;
    options.retryPause = 10min;
    auto pipeline = TerminalPipeline::create(std::make_shared<RelayClient>(away.baseUrl(), QStringLiteral("tok")), options);
    pipeline->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->sessionId().has_value(); }, 10000));
    for (int n = 1; n <= 10; ++n)
        pipeline->capture("output", block(n));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->lastError().has_value(); }, 10000));
    ASSERT_TRUE(capture_probes::letPipelineGo(pipeline));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sizeOnDisk(folder) > 10 * 1500; }, 5000));

    ScriptedHttpServer back;
    back.respond(200, R"({"accepted":1})");
    const QStringList report = testing_support::await(CaptureSpoolRecovery::recover(
        std::make_shared<RelayClient>(back.baseUrl(), QStringLiteral("tok")), folder, quickRecovery()));
    EXPECT_TRUE(report.isEmpty()) << report.join('\n').toStdString();
    // Sent as JSON: this relay never said it takes frames.
    qint64 chunks = 0;
    for (const RecordedRequest &request : back.requests()) {
        if (request.target != "/v1/terminal/sessions/s7/events")
            continue;
        const QJsonArray array = QJsonDocument::fromJson(request.body).object().value("chunks").toArray();
        for (const QJsonValue &chunk : array) {
            ++chunks;
            EXPECT_EQ(chunk.toObject().value("seq").toInt(), chunks);
            EXPECT_TRUE(chunk.toObject().value("data").toString().toUtf8() == block(int(chunks)));
        }
    }
    EXPECT_EQ(chunks, 10);
    EXPECT_EQ(back.requests().last().target, "/v1/terminal/sessions/s7/end");
    EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}
