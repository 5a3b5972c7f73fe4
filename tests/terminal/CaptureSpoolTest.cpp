#include "relay/RelayClient.h"
#include "terminal/CaptureSpool.h"
#include "terminal/TerminalPipeline.h"

#include "CaptureStream.h"
#include "SpoolBlocks.h"
#include "support/Await.h"
#include "support/CaptureProbes.h"
#include "support/ClosedPort.h"
#include "support/RelayStandIn.h"
#include "support/ScriptedHttpServer.h"
#include "support/Patience.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>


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

// A relay that opens the session `id` and is away for everything after.
void opensThenIsAway(ScriptedHttpServer &relay, const QString &id)
{
    relay.setHandler([id](const RecordedRequest &request) {
        if (request.target == "/v1/terminal/sessions")
            return ScriptedResponse{201, QStringLiteral(R"({"id":"%1","started_at":"2026-01-01T00:00:00Z"})").arg(id).toUtf8()};
        return ScriptedResponse{503, R"({"error":"relay away"})"};
    });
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

// A drawer terminal's capture killed (SIGKILL) at a random moment, the relay away or taking uploads
// as they come: at the next start everything it showed more than a second before the kill reaches
// the relay, once, in order and with no hole, and the spool is gone. Chunks the relay had stored
// before the kill are sent again from the spool and kept once.
TEST(CaptureSpool, KilledAtAnyMomentEverythingShownASecondBeforeReachesTheRelay)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    const QString token = relay.localToken();
    ASSERT_FALSE(token.isEmpty());
    const QUrl away = closedLoopbackUrl();
    ASSERT_TRUE(away.isValid());
    std::random_device seeds;
    for (int round = 0; round < 6; ++round) {
        const bool relayAway = round % 2 == 0;
        const unsigned seed = seeds();
        std::mt19937 random(seed);
        const int killAfterMs = 1200 + int(random() % 2000);
        SCOPED_TRACE(testing::Message() << "round " << round << (relayAway ? ", relay away" : ", relay there")
                                        << ", seed " << seed << ", killed after " << killAfterMs << " ms");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString folder = dir.filePath("capture-spool");

        QProcess child;
        child.start(QStringLiteral(CAPTURE_UNTIL_KILLED_HELPER),
                    {folder, (relayAway ? away : relay.baseUrl()).toString(), token, QString::number(seed)});
        ASSERT_TRUE(child.waitForStarted());
        // When each amount was shown, as this side learnt of it (never before it was shown).
        QList<std::pair<qint64, qint64>> shown;   // (elapsed ms, bytes)
        QElapsedTimer clock;
        clock.start();
        QByteArray out;
        const auto readShown = [&] {
            out += child.readAllStandardOutput();
            for (qsizetype end = out.indexOf('\n'); end >= 0; end = out.indexOf('\n')) {
                const QByteArray line = out.left(end);
                out.remove(0, end + 1);
                if (line.startsWith("shown "))
                    shown.append({clock.elapsed(), line.mid(6).toLongLong()});
            }
        };
        QObject::connect(&child, &QProcess::readyReadStandardOutput, readShown);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.isEmpty() || child.state() == QProcess::NotRunning; }, 30000));
        ASSERT_EQ(child.state(), QProcess::Running) << child.readAllStandardError().toStdString();
        const qint64 firstShown = clock.elapsed();
        QTest::qWait(killAfterMs);
        readShown();
        const qint64 killedAt = clock.elapsed();
        child.kill();
        ASSERT_TRUE(child.waitForFinished());
        QObject::disconnect(&child, nullptr, nullptr, nullptr);
        qint64 owed = 0;   // shown more than a second before the kill
        for (const auto &[at, bytes] : std::as_const(shown))
            if (at < killedAt - 1000)
                owed = bytes;
        std::cout << "round " << round << ": killed " << killedAt - firstShown << " ms after the first block, "
                  << shown.last().second << " bytes shown, " << owed << " of them more than a second before\n";

        // The session the spool belongs to: noted beside it once opened, else opened now by its key.
        QString key;
        QDirIterator files(folder, {QStringLiteral("*.spool"), QStringLiteral("*.session")}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext() && key.isEmpty()) {
            const QFileInfo file(files.next());
            key = file.suffix() == QLatin1String("session") ? file.completeBaseName()
                                                             : file.completeBaseName().section(QLatin1Char('-'), 1);
        }
        if (key.isEmpty()) {
            EXPECT_EQ(owed, 0) << "nothing on disk";
            continue;
        }
        auto client = std::make_shared<RelayClient>(relay.baseUrl(), token);
        const QStringList report =
            testing_support::await(CaptureSpoolRecovery::recover(client, folder, quickRecovery()), 120000);
        EXPECT_TRUE(report.isEmpty()) << report.join('\n').toStdString();
        const TerminalSessionCreated session =
            testing_support::await(RelayClient(relay.baseUrl(), token).createTerminalSession(QStringLiteral("desktop"), key));
        const auto [status, body] = relay.request("GET", QStringLiteral("v1/terminal/sessions/") + session.id, {}, token);
        ASSERT_EQ(status, 200) << body.toStdString();
        const QJsonArray chunks = QJsonDocument::fromJson(body).object().value("chunks").toArray();
        QByteArray stored;
        for (qsizetype i = 0; i < chunks.size(); ++i) {
            const QJsonObject chunk = chunks.at(i).toObject();
            ASSERT_EQ(chunk.value("seq").toInteger(), i + 1) << "a hole before it";
            stored += chunk.value("data").toString().toUtf8();
        }
        EXPECT_GE(stored.size(), owed);
        EXPECT_TRUE(stored == capture_stream::prefix(stored.size())) << "the text as shown, each byte once, in order";
        EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
            << QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(',').toStdString();
    }
}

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

// A spool folder replaced by a symlink is neither followed nor chmodded: the pipeline says so, and
// the captures wait in memory and still arrive.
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->spoolError().has_value(); }, testing_support::kPatienceMs));
    EXPECT_EQ(*pipeline->spoolError(), CaptureSpool::refusal(folder));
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
    opensThenIsAway(relay, "s1");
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return sizeOnDisk(folder) > 0; }, testing_support::kPatienceMs));
    // What stays on disk (once the files let go are removed) is within the bound.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sizeOnDisk(folder) <= options.maxSpoolBytes; }, testing_support::kPatienceMs)) << sizeOnDisk(folder);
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
    opensThenIsAway(away, "s7");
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return sizeOnDisk(folder) > 10 * 1500; }, testing_support::kPatienceMs));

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

namespace {

QByteArray framed(const QList<TerminalPipeline::OutgoingChunk> &chunks)
{
    QByteArray bytes;
    for (const TerminalPipeline::OutgoingChunk &chunk : chunks)
        bytes += CaptureSpool::frameHeader(chunk.seq, chunk.stream, chunk.ts, chunk.bytes.size()) + chunk.bytes;
    return bytes;
}

bool sameChunk(const TerminalPipeline::OutgoingChunk &a, const TerminalPipeline::OutgoingChunk &b)
{
    return a.seq == b.seq && a.stream == b.stream && a.ts == b.ts && a.bytes == b.bytes;
}

quint64 envNumber(const char *name, quint64 otherwise)
{
    bool ok = false;
    const quint64 value = qEnvironmentVariable(name).toULongLong(&ok);
    return ok ? value : otherwise;
}

} // namespace

// Each block comes back from its frame exactly as captured, whatever it holds (what looks like a
// header, bytes that are no UTF-8, nothing at all), and the header reads as spools already on disk
// have it, so the recovery reads those as before.
TEST(CaptureSpool, AFrameCarriesAnyBlockExactly)
{
    const QByteArray ts = "2026-01-01T00:00:00Z";
    struct Case {
        const char *name;
        qint64 seq;
        const char *stream;
        QByteArray bytes;
        QByteArray header;   // as written to the spool
    };
    const QList<Case> cases{
        {"text", 1, "output", "hello", "1 output 2026-01-01T00:00:00Z 5\n"},
        {"nothing", 2, "output", "", "2 output 2026-01-01T00:00:00Z 0\n"},
        {"typed", 10, "input", "ls\r", "10 input 2026-01-01T00:00:00Z 3\n"},
        {"a header inside", 11, "output", "12 output 2026-01-01T00:00:00Z 4\nfake", {}},
        {"newlines and spaces", 99, "output", "\n \n  \r\n", {}},
        {"not UTF-8", 100, "output", QByteArray("\0\xff\xfe\xe2\x82 \x1b[1m\xc3", 12), {}},
        {"a character cut off", 101, "input", "\xF0\x9F\x98", {}},
        {"large", 1234567890123, "output", QByteArray(200000, 'x') + "\xC3\xA9", "1234567890123 output 2026-01-01T00:00:00Z 200002\n"},
    };
    QList<TerminalPipeline::OutgoingChunk> chunks;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray header = CaptureSpool::frameHeader(c.seq, QString::fromLatin1(c.stream), QString::fromLatin1(ts), c.bytes.size());
        if (!c.header.isEmpty()) {
            EXPECT_EQ(header, c.header);
        }
        const TerminalPipeline::OutgoingChunk chunk{c.seq, QString::fromLatin1(c.stream), c.bytes, QString::fromLatin1(ts)};
        const QList<TerminalPipeline::OutgoingChunk> alone = CaptureSpool::parseFrames(header + c.bytes);
        ASSERT_EQ(alone.size(), 1);
        EXPECT_TRUE(sameChunk(alone.first(), chunk));
        chunks.append(chunk);
    }
    const QList<TerminalPipeline::OutgoingChunk> all = CaptureSpool::parseFrames(framed(chunks));
    ASSERT_EQ(all.size(), chunks.size());
    for (qsizetype i = 0; i < all.size(); ++i)
        EXPECT_TRUE(sameChunk(all.at(i), chunks.at(i))) << cases.at(i).name;
}

// A spool the kill cut off or the disk damaged: whatever the damage, the frames wholly before it
// come back as they were, and nothing the reader returns lies outside the bytes it was given.
// Random frames, damaged at random (cut, bytes changed, inserted or removed), for a bounded time.
TEST(CaptureSpool, ADamagedSpoolGivesBackTheFramesBeforeTheDamage)
{
    const quint64 seed = envNumber("ORVANTA_FUZZ_SEED", std::random_device{}());
    const qint64 milliseconds = qint64(envNumber("ORVANTA_FUZZ_SECONDS", 2) * 1000);
    std::printf("fuzz seed %llu (ORVANTA_FUZZ_SEED=%llu runs it again)\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    const auto below = [&random](quint64 n) { return qint64(random() % n); };
    const QList<QString> streams{QStringLiteral("output"), QStringLiteral("input")};
    QElapsedTimer clock;
    clock.start();
    quint64 rounds = 0;
    for (; clock.elapsed() < milliseconds; ++rounds) {
        QList<TerminalPipeline::OutgoingChunk> chunks;
        QList<qsizetype> ends;   // where each frame ends in the spool
        QByteArray spool;
        const int count = int(below(12));
        for (int n = 0; n < count; ++n) {
            QByteArray bytes(below(4) == 0 ? below(3000) : below(40), Qt::Uninitialized);
            const char alphabet[] = "ab 1\n\r\x1b\xc3\xa9\xff";   // header-like bytes among them
            for (char &byte : bytes)
                byte = below(4) == 0 ? char(random()) : alphabet[below(sizeof alphabet - 1)];
            chunks.append({qint64(n + 1 + below(3) * below(1000000)), streams.at(below(2)), bytes,
                           QStringLiteral("2026-12-17T09:%1:00Z").arg(below(60), 2, 10, QLatin1Char('0'))});
            spool += CaptureSpool::frameHeader(chunks.last().seq, chunks.last().stream, chunks.last().ts, bytes.size()) + bytes;
            ends.append(spool.size());
        }
        QByteArray damaged = spool;
        const qsizetype at = below(quint64(spool.size()) + 1);
        switch (below(4)) {
        case 0:
            damaged.truncate(at);
            break;
        case 1:
            if (at < damaged.size())
                damaged[at] = char(random());
            break;
        case 2:
            damaged.insert(at, QByteArray(1 + below(4), char(below(4) == 0 ? ' ' : char(random()))));
            break;
        default:
            damaged.remove(at, 1 + below(30));
            break;
        }
        const std::string where = "seed " + std::to_string(seed) + ", round " + std::to_string(rounds) + ", damaged at "
                                  + std::to_string(at) + "\nspool: " + damaged.toPercentEncoding().toStdString();
        const QList<TerminalPipeline::OutgoingChunk> read = CaptureSpool::parseFrames(damaged);
        qsizetype whole = 0;   // frames wholly before the damage
        while (whole < ends.size() && ends.at(whole) <= at)
            ++whole;
        ASSERT_GE(read.size(), whole) << where;
        qint64 bytes = 0;
        for (qsizetype i = 0; i < read.size(); ++i) {
            if (i < whole) {
                ASSERT_TRUE(sameChunk(read.at(i), chunks.at(i))) << where << "\nframe " << i;
            }
            ASSERT_GE(read.at(i).seq, 1) << where;
            bytes += read.at(i).bytes.size();
        }
        ASSERT_LE(bytes, damaged.size()) << where;
        if (damaged == spool) {
            ASSERT_EQ(read.size(), chunks.size()) << where;
        }
    }
    std::printf("%llu damaged spools read\n", static_cast<unsigned long long>(rounds));
}

// A drawer terminal's output as it streams: each burst's last block reaches the disk with no later
// block to carry it there, every byte in its frame once and in order (characters cut between
// blocks included), and the chunks read the same from memory before they are written as from the
// file after.
TEST(CaptureSpool, EveryBurstReachesTheDiskWithNoLaterBlockToCarryIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath("capture-spool");
    ScriptedHttpServer relay;
    opensThenIsAway(relay, "s1");
    TerminalPipeline::Options options;
    options.spoolFolder = folder;
    options.retryPause = 10min;
    auto pipeline = TerminalPipeline::create(std::make_shared<RelayClient>(relay.baseUrl(), QStringLiteral("tok")), options);
    pipeline->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->sessionId().has_value(); }, 10000));

    // Text of one-, two-, three- and four-byte characters, cut into blocks anywhere.
    std::mt19937 random(17);
    const QList<QByteArray> characters{"a", "\n", "\x1b[1m", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    QByteArray text;
    QList<qsizetype> characterEnds{0};
    while (text.size() < 400000) {
        const QByteArray &next = characters.at(random() % characters.size());
        // An escape is whole characters, each its own byte.
        for (qsizetype i = uchar(next.front()) < 0x80 ? 1 : next.size(); i <= next.size(); ++i)
            characterEnds.append(text.size() + i);
        text += next;
    }
    const auto onDisk = [&folder] {
        QByteArray bytes;
        qint64 seq = 0;
        for (const QString &path : spoolFiles(folder)) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return QByteArray("unreadable");
            for (const TerminalPipeline::OutgoingChunk &chunk : CaptureSpool::parseFrames(file.readAll())) {
                if (chunk.seq != ++seq || chunk.stream != QLatin1String("output"))
                    return QByteArray("out of order");
                bytes += chunk.bytes;
            }
        }
        return bytes;
    };
    const auto pendingText = [&pipeline] {
        QString all;
        for (const TerminalEventChunk &chunk : pipeline->pending())
            all += chunk.data;
        return all.toUtf8();
    };
    qsizetype at = 0;
    for (int burst = 0; at < text.size(); ++burst) {
        const int blocks = 1 + int(random() % 20);
        for (int n = 0; n < blocks && at < text.size(); ++n) {
            const qsizetype size = random() % 4 == 0 ? 1 + random() % 3 : 1 + random() % 9000;
            pipeline->capture(QStringLiteral("output"), text.mid(at, size));
            at += size;
        }
        // What is captured so far: the text up to its last whole character.
        const qsizetype whole = *std::prev(std::upper_bound(characterEnds.cbegin(), characterEnds.cend(), std::min(at, text.size())));
        const QByteArray expected = text.left(whole);
        ASSERT_EQ(pendingText(), expected) << "burst " << burst << ", read at once";
        ASSERT_TRUE(QTest::qWaitFor([&] { return onDisk().size() >= expected.size(); }, testing_support::kPatienceMs))
            << "burst " << burst << ": " << onDisk().size() << " of " << expected.size() << " bytes on disk";
        ASSERT_EQ(onDisk(), expected) << "burst " << burst;
        ASSERT_EQ(pendingText(), expected) << "burst " << burst << ", read from the file";
    }
    EXPECT_EQ(pipeline->droppedBytes(), 0);
    ASSERT_TRUE(capture_probes::letPipelineGo(pipeline));
}

// What a user's terminal showed is sent by the next start with that user's token alone: another
// user signed in then sends none of it, and it stays until its user signs in again.
TEST(CaptureSpool, TheNextStartSendsAUsersSpoolOnlyWithThatUsersToken)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath("capture-spool");
    ScriptedHttpServer away;
    opensThenIsAway(away, "s8");
    TerminalPipeline::noteAccount(QStringLiteral("tok-first"), QStringLiteral("user-first"));
    TerminalPipeline::noteAccount(QStringLiteral("tok-second"), QStringLiteral("user-second"));
    TerminalPipeline::Options options;
    options.spoolFolder = folder;
    options.memoryBytes = 0;
    options.retryPause = 10min;
    auto pipeline = TerminalPipeline::create(std::make_shared<RelayClient>(away.baseUrl(), QStringLiteral("tok-first")), options);
    pipeline->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->sessionId().has_value(); }, 10000));
    for (int n = 1; n <= 3; ++n)
        pipeline->capture("output", block(n));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->lastError().has_value(); }, 10000));
    ASSERT_TRUE(capture_probes::letPipelineGo(pipeline));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sizeOnDisk(folder) > 3 * 1500; }, testing_support::kPatienceMs));

    ScriptedHttpServer back;
    back.respond(200, R"({"accepted":1})");
    QStringList report = testing_support::await(CaptureSpoolRecovery::recover(
        std::make_shared<RelayClient>(back.baseUrl(), QStringLiteral("tok-second")), folder, quickRecovery()));
    EXPECT_TRUE(report.isEmpty()) << report.join('\n').toStdString();
    EXPECT_TRUE(back.requests().isEmpty()) << "nothing of the first user goes with the second user's token";
    EXPECT_GT(sizeOnDisk(folder), 3 * 1500);

    // The first user signed in again, with a new token.
    TerminalPipeline::noteAccount(QStringLiteral("tok-first-again"), QStringLiteral("user-first"));
    report = testing_support::await(CaptureSpoolRecovery::recover(
        std::make_shared<RelayClient>(back.baseUrl(), QStringLiteral("tok-first-again")), folder, quickRecovery()));
    EXPECT_TRUE(report.isEmpty()) << report.join('\n').toStdString();
    QList<qint64> seqs;
    for (const RecordedRequest &request : back.requests()) {
        EXPECT_EQ(request.headers.value("authorization"), "Bearer tok-first-again");
        if (request.target == "/v1/terminal/sessions/s8/events")
            for (const QJsonValue &chunk : QJsonDocument::fromJson(request.body).object().value("chunks").toArray())
                seqs.append(chunk.toObject().value("seq").toInteger());
    }
    EXPECT_EQ(seqs, (QList<qint64>{1, 2, 3}));
    EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}
