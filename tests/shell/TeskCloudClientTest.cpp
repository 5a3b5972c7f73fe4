// The relay's queue client: stream framing, reconnection, idle limit, disconnects, and verdict
// outcomes, against a scripted streaming server and the stand-in relay.

#include "support/ClosedPort.h"
#include "StreamServer.h"
#include "support/Quiet.h"

#include "relay/RelayError.h"
#include "shell/ClientError.h"
#include "shell/TeskCloudClient.h"
#include "support/Await.h"
#include "support/RelayStandIn.h"
#include "support/Patience.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

using namespace std::chrono_literals;

namespace {

/// What a client told its owner, in order: "online", "offline" or "snapshot:<running>".
struct Recorder {
    // Every report in the order the client made it; most tests compare the whole list.
    QStringList events;
    TeskClient::SnapshotHandler snapshots()
    {
        // Only the running count is kept, so two snapshots with equal counts record the same text.
        return [this](Snapshot s) { events.append(QStringLiteral("snapshot:%1").arg(s.running)); };
    }
    TeskClient::ConnectionHandler connection()
    {
        return [this](bool online) { events.append(online ? QStringLiteral("online") : QStringLiteral("offline")); };
    }
    qsizetype count(const QString &event) const { return events.count(event); }
};

// Builds one data line with an empty interrupt list; the ending parameter lets a test send "\r",
// "\r\n" or no line end at all.
QByteArray snapshotLine(int running, const char *ending = "\n")
{
    return "data: {\"running\":" + QByteArray::number(running) + ",\"done\":0,\"interrupts\":[]}" + ending;
}

// A 200 ms reconnect delay and a 60 s idle limit: retries come quickly, and the idle limit never
// fires in tests that are not about it.
const TeskCloudClient::Timing kFast{200ms, 60'000ms};

/// Each connection gets one snapshot line, its running count the connection's number, then silence.
StreamScript oneLineThenSilence(int index, const StreamRequest &)
{
    StreamScript script;
    // index + 1 makes the first connection say snapshot:1 and the second snapshot:2, so the count
    // shows which connection spoke.
    script.pieces = {{0, snapshotLine(index + 1)}};
    // The connection then stays open and sends nothing more.
    script.closeAtEnd = false;
    return script;
}

TEST(TeskCloudClient, BuildsStreamAndVerdictURLs)
{
    // Stream and verdict paths are appended to the base whether or not it ends in a slash.
    const QUrl base(QStringLiteral("http://127.0.0.1:8787/"));
    EXPECT_EQ(TeskCloudClient::streamURL(base).toString(), "http://127.0.0.1:8787/v1/stream");
    EXPECT_EQ(TeskCloudClient::verdictURL(base, "abc").toString(), "http://127.0.0.1:8787/v1/interrupts/abc/verdict");
    const QUrl bare(QStringLiteral("http://127.0.0.1:8787"));
    EXPECT_EQ(TeskCloudClient::streamURL(bare).toString(), "http://127.0.0.1:8787/v1/stream");
    EXPECT_EQ(TeskCloudClient::verdictURL(bare, "abc").toString(), "http://127.0.0.1:8787/v1/interrupts/abc/verdict");
    // A base that already has a path keeps it, with or without a trailing slash.
    const QUrl withPath(QStringLiteral("https://relay.example.com/relay/"));
    EXPECT_EQ(TeskCloudClient::streamURL(withPath).toString(), "https://relay.example.com/relay/v1/stream");
    const QUrl noSlashPath(QStringLiteral("https://relay.example.com/relay"));
    EXPECT_EQ(TeskCloudClient::streamURL(noSlashPath).toString(), "https://relay.example.com/relay/v1/stream");
    // The id goes in unchanged: a slash stays a separator, what a path cannot hold is encoded.
    EXPECT_EQ(TeskCloudClient::verdictURL(base, "a/b").toString(QUrl::FullyEncoded),
              "http://127.0.0.1:8787/v1/interrupts/a/b/verdict");
    EXPECT_EQ(TeskCloudClient::verdictURL(base, "a b%?#").toString(QUrl::FullyEncoded),
              "http://127.0.0.1:8787/v1/interrupts/a%20b%25%3F%23/verdict");
}

TEST(TeskCloudClient, ReadsLinesSplitAcrossReadsWithEveryLineEnd)
{
    StreamServer server([](int index, const StreamRequest &) {
        StreamScript script;
        // The first connection sends every line-ending edge case and then closes (closeAtEnd keeps
        // its default of true); each later connection sends one line and stays open.
        if (index == 0) {
            script.pieces = {
                {0, ": hello\r\n\r\n"},
                {40, "data: {\"running\":1,\"done\":0,\"int"},   // a line split mid-JSON
                {40, "errupts\":[]}\r"},                         // CR ...
                {40, "\n"},                                      // ... LF in the next read
                {40, snapshotLine(2, "\r")},                     // bare CR
                {40, "data: not json\n"},                        // skipped
                {40, "event: snapshot\ndata:{\"running\":3,\"done\":0,\"interrupts\":[]}\n\n"},
                {40, snapshotLine(3)},                           // equal to the last one: still delivered
                {40, "data: {\"running\":4,\"done\":0,\"interrupts\":[]}"}, // no line end before the close
            };
        } else {
            // snapshot:9 can only come from a second connection, so it marks the reconnect.
            script.pieces = {{0, snapshotLine(9)}};
            script.closeAtEnd = false;
        }
        return script;
    });
    Recorder recorder;
    TeskCloudClient client(server.baseUrl(), QStringLiteral("tok"), kFast);
    client.connect(recorder.snapshots(), recorder.connection());

    // The list is printed on failure, to show how far the stream got.
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.events.contains("snapshot:9"); }, testing_support::kPatienceMs)) << recorder.events.join(' ').toStdString();
    // The relay closed the first stream cleanly: no offline report, a new attempt, online again.
    EXPECT_EQ(recorder.events, QStringList({"online", "snapshot:1", "snapshot:2", "snapshot:3", "snapshot:3", "snapshot:4",
                                            "online", "snapshot:9"}));
    // At least two requests: the first stream and the attempt after its clean close.
    ASSERT_GE(server.requests().size(), 2);
    const StreamRequest &first = server.requests().first();
    EXPECT_EQ(first.method, "GET");
    EXPECT_EQ(first.target, "/v1/stream");
    // The server lowercases header names, so the lookup uses "authorization".
    EXPECT_EQ(first.headers.value("authorization"), "Bearer tok");
    EXPECT_TRUE(first.body.isEmpty());
    client.disconnect();
}

class RefusedStream : public ::testing::TestWithParam<int> {};

TEST_P(RefusedStream, ReportsOfflineOnceAndRetries)
{
    // One of 204, 401, 500 or 201: every status other than 200, including another success code,
    // counts as a refusal.
    const int status = GetParam();
    StreamServer server([status](int, const StreamRequest &) {
        StreamScript script;
        script.status = status;
        // For a non-200 status the server sends this as a sized body and then closes; for 204 it
        // clears the body.
        script.pieces = {{0, snapshotLine(1)}}; // a body that must not be read
        return script;
    });
    Recorder recorder;
    TeskCloudClient client(server.baseUrl(), QString(), kFast);
    client.connect(recorder.snapshots(), recorder.connection());
    // A second request proves the client tried again after the first refusal.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() >= 2; }, testing_support::kPatienceMs));
    EXPECT_EQ(recorder.events.first(), "offline");
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.events.size() >= 2; }, testing_support::kPatienceMs));
    // Each refused attempt adds one offline and never an online or a snapshot, so the body was not
    // read as a stream.
    EXPECT_EQ(recorder.events, QStringList({"offline", "offline"}));
    client.disconnect();
}

// Each value runs ReportsOfflineOnceAndRetries once as its own test.
INSTANTIATE_TEST_SUITE_P(Statuses, RefusedStream, ::testing::Values(204, 401, 500, 201));

TEST(TeskCloudClient, SendsTheBearerHeaderEvenWithAnEmptyToken)
{
    StreamServer server([](int, const StreamRequest &) {
        StreamScript script;
        // A 401 with no pieces: the request is recorded before the answer, so the header can be
        // checked.
        script.status = 401;
        return script;
    });
    Recorder recorder;
    TeskCloudClient client(server.baseUrl(), QString(), kFast);
    client.connect(recorder.snapshots(), recorder.connection());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.requests().isEmpty(); }, testing_support::kPatienceMs));
    // An empty token still yields the scheme followed by its space.
    EXPECT_EQ(server.requests().first().headers.value("authorization"), "Bearer ");
    client.disconnect();
}

TEST(TeskCloudClient, ASilentStreamFailsAfterTheIdleLimitAndReconnects)
{
    StreamServer server(oneLineThenSilence);
    Recorder recorder;
    // A 100 ms reconnect delay and a 600 ms idle limit; the server's silence after the first line
    // trips the limit.
    TeskCloudClient client(server.baseUrl(), QStringLiteral("t"), TeskCloudClient::Timing{100ms, 600ms});
    client.connect(recorder.snapshots(), recorder.connection());
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.events.contains("snapshot:2"); }, testing_support::kPatienceMs)) << recorder.events.join(' ').toStdString();
    // In order: the first connection's line, its idle failure, then the second connection and its
    // line.
    EXPECT_EQ(recorder.events.mid(0, 5), QStringList({"online", "snapshot:1", "offline", "online", "snapshot:2"}));
    client.disconnect();
}

// A relay that stops (SIGSTOP, a hang) keeps the stream's connection open and silent: its health
// going unanswered fails the stream long before the idle limit, and the next attempt follows.
TEST(TeskCloudClient, AnOpenStreamWhoseRelayStopsAnsweringHealthFailsWithinTheHealthTimeout)
{
    StreamServer server(oneLineThenSilence);
    Recorder recorder;
    // The 60 s idle limit cannot fire within the test, so only the health check can end the
    // stream.
    TeskCloudClient::Timing timing{100ms, 60'000ms};
    // Health is asked every 100 ms and each ask must be answered within 300 ms.
    timing.healthInterval = 100ms;
    timing.healthTimeout = 300ms;
    TeskCloudClient client(server.baseUrl(), QStringLiteral("t"), timing);
    client.connect(recorder.snapshots(), recorder.connection());
    // Healthy: asked again and again, the stream stays.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.healthRequests() >= 3; }, testing_support::kPatienceMs));
    EXPECT_EQ(recorder.events, QStringList({"online", "snapshot:1"}));
    EXPECT_EQ(server.requests().size(), 1);
    // From now on health requests are left unanswered on an open socket.
    server.healthy = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.events.contains("snapshot:2"); }, testing_support::kPatienceMs))
        << recorder.events.join(' ').toStdString();
    // The failed health check takes the same path as an idle failure: one offline, then a fresh
    // connection.
    EXPECT_EQ(recorder.events.mid(0, 5), QStringList({"online", "snapshot:1", "offline", "online", "snapshot:2"}));
    client.disconnect();
}

TEST(TeskCloudClient, KeepsAStreamThatTalksSlowerThanTheIdleLimitInTotal)
{
    // Bytes every 300 ms keep a 600 ms idle limit from firing over a 1.5 s stream.
    StreamServer server([](int, const StreamRequest &) {
        StreamScript script;
        // Each line comes 300 ms after the one before, at 300 through 1500 ms: no gap reaches 600
        // ms although the whole stream lasts longer.
        for (int i = 1; i <= 5; ++i)
            script.pieces.append({300, snapshotLine(i)});
        script.closeAtEnd = false;
        return script;
    });
    Recorder recorder;
    TeskCloudClient client(server.baseUrl(), QStringLiteral("t"), TeskCloudClient::Timing{100ms, 600ms});
    client.connect(recorder.snapshots(), recorder.connection());
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.events.contains("snapshot:5"); }, testing_support::kPatienceMs));
    // Not one offline: the idle limit counts from the last bytes received, not from the start of
    // the stream.
    EXPECT_EQ(recorder.count("offline"), 0);
    client.disconnect();
}

TEST(TeskCloudClient, DisconnectWhileReadingReportsOfflineOnceThenNothing)
{
    StreamServer server([](int, const StreamRequest &) {
        StreamScript script;
        script.pieces = {{0, snapshotLine(1)}};
        script.closeAtEnd = false;
        return script;
    });
    Recorder recorder;
    TeskCloudClient client(server.baseUrl(), QStringLiteral("t"), kFast);
    client.connect(recorder.snapshots(), recorder.connection());
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.events.contains("snapshot:1"); }, testing_support::kPatienceMs));
    // Disconnecting reports offline before it returns, with no wait for the event loop.
    client.disconnect();
    EXPECT_FALSE(client.isStreaming());
    // holdsThroughout then checks for 600 ms, three 200 ms reconnect delays, that nothing is added
    // and no new request arrives.
    EXPECT_EQ(recorder.events, QStringList({"online", "snapshot:1", "offline"}));
    // Three reconnect delays: nothing more is reported and nothing reconnects.
    EXPECT_TRUE(testing_support::holdsThroughout(
        [&] { return recorder.events.size() == 3 && server.requests().size() == 1; }, 600));
}

// Lines already read when the owner lets the stream go (here from its own snapshot handler)
// still arrive while the stream waits for its deletion: they are dropped, nothing is told, and
// nothing fails. Several rounds, as how many lines are back by then varies.
TEST(TeskCloudClient, LinesReadBeforeADisconnectAreDroppedAfterIt)
{
    QByteArray lines;
    // 200 lines in a single piece, so many of them arrive in one read.
    for (int running = 1; running <= 200; ++running)
        lines += snapshotLine(running);
    StreamServer server([&](int, const StreamRequest &) {
        StreamScript script;
        script.pieces = {{0, lines}};
        script.closeAtEnd = false;
        return script;
    });
    // Five rounds share one server; each builds a new client and thus a new connection.
    for (int round = 0; round < 5; ++round) {
        Recorder recorder;
        TeskCloudClient client(server.baseUrl(), QStringLiteral("t"), kFast);
        client.connect(
            [&](Snapshot s) {
                recorder.events.append(QStringLiteral("snapshot:%1").arg(s.running));
                // Disconnecting from inside the first snapshot handler: any lines already parsed
                // from the same read must not reach the handlers.
                client.disconnect();
            },
            recorder.connection());
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.events.contains("offline"); }, testing_support::kPatienceMs));
        // Posted events go in order: once this one has run, every line posted before it has too.
        bool drained = false;
        // Queued after everything already posted, so once it runs the dropped lines have all been
        // handled.
        QMetaObject::invokeMethod(qApp, [&] { drained = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(QTest::qWaitFor([&] { return drained; }, testing_support::kPatienceMs));
        // Exactly one snapshot per round, whatever number of lines had arrived.
        EXPECT_EQ(recorder.events, QStringList({"online", "snapshot:1", "offline"})) << "round " << round;
    }
}

TEST(TeskCloudClient, ALineLongerThanTheCapDropsTheConnectionAndReconnects)
{
    StreamServer server([](int index, const StreamRequest &) {
        StreamScript script;
        // The first connection sends one good line, then "data: " followed by 3000 x and 3000 y
        // with no line end, 6006 bytes in all.
        if (index == 0)
            script.pieces = {{0, snapshotLine(1)}, {20, "data: " + QByteArray(3000, 'x')}, {20, QByteArray(3000, 'y')}};
        else
            script.pieces = {{0, snapshotLine(2)}};
        script.closeAtEnd = false; // the endless line never ends and the peer never closes
        return script;
    });
    Recorder recorder;
    TeskCloudClient::Timing timing = kFast;
    // The unfinished line is 3006 bytes after its first piece and 6006 after its second, so the
    // second crosses 4096; with a 60 s idle limit only the cap can end the stream.
    timing.maxLineBytes = 4096;
    TeskCloudClient client(server.baseUrl(), QStringLiteral("t"), timing);
    client.connect(recorder.snapshots(), recorder.connection());
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.events.contains("snapshot:2"); }, testing_support::kPatienceMs))
        << recorder.events.join(' ').toStdString();
    // Going over the cap is reported like any failure: offline, then a new connection.
    EXPECT_EQ(recorder.events, QStringList({"online", "snapshot:1", "offline", "online", "snapshot:2"}));
    client.disconnect();
}

/// A peer on its own thread that writes keep-alive lines as fast as the connection takes them,
/// and notes when the connection stops taking any (the reader's buffers are full).
class FloodPeer {
public:
    // Binds to loopback port 0 with a backlog of 4, reads the chosen port with getsockname, and
    // only then starts the thread.
    FloodPeer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 4);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~FloodPeer()
    {
        // The thread checks stop between short polls, so the join ends once the current poll or
        // send returns.
        stop = true;
        m_thread.join();
        ::close(m_listener);
    }

    quint16 port = 0;
    // Atomic because the test thread reads these while run writes them.
    std::atomic<bool> stop{false};
    std::atomic<qint64> sent{0};
    std::atomic<bool> stalled{false};

private:
    void run()
    {
        pollfd listening{m_listener, POLLIN, 0};
        // 50 ms polls let stop end the wait even if no client ever connects.
        while (!stop && ::poll(&listening, 1, 50) <= 0) {
        }
        if (stop)
            return;
        // Only the first connection is served.
        const int fd = ::accept(m_listener, nullptr, nullptr);
        QByteArray head;
        char buffer[4096];
        // Reads until the blank line that ends the request head and ignores the rest.
        while (!stop && !head.contains("\r\n\r\n")) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            head.append(buffer, n);
        }
        // No Content-Length, so the body runs until the connection closes.
        const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        ::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
        QByteArray block;
        // At least 64 KiB of comment lines, which carry no data and produce no snapshot.
        while (block.size() < 64 * 1024)
            block += ": keep-alive\n";
        while (!stop) {
            // MSG_DONTWAIT makes a full send buffer return EAGAIN instead of blocking, so the loop
            // still sees stop; MSG_NOSIGNAL stops a closed peer from raising SIGPIPE.
            const ssize_t n = ::send(fd, block.constData(), size_t(block.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += n;
                continue;
            }
            // Any other error, such as the client closing, ends the flood.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            // No room: the reader has stopped taking bytes if none is freed for a while.
            pollfd writable{fd, POLLOUT, 0};
            // Zero means 300 ms passed with no room freed; stalled stays true once it is set.
            if (::poll(&writable, 1, 300) == 0)
                stalled = true;
        }
        ::close(fd);
    }

    int m_listener = -1;
    std::thread m_thread;
};

TEST(TeskCloudClient, AFloodWhileTheWindowIsBusyIsHeldBackByTheConnectionNotTheMemory)
{
    FloodPeer peer;
    Recorder recorder;
    TeskCloudClient::Timing timing = kFast;
    // With health asked only every 10 minutes, the peer's single connection is the only request it
    // ever gets.
    timing.healthInterval = 10min;   // the peer serves the stream alone, no health
    TeskCloudClient client(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(peer.port)), QStringLiteral("t"), timing);
    client.connect(recorder.snapshots(), recorder.connection());
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.events.contains("online"); }, testing_support::kPatienceMs));
    // The GUI thread is busy elsewhere and reads nothing: the bytes the process takes in the
    // meantime stay bounded, and the peer finds the connection full.
    constexpr qint64 kUnbounded = 512LL * 1024 * 1024;
    // Sleeping here keeps the event loop from running, so the client reads nothing; 512 MiB is
    // only a limit in case the peer never stalls.
    while (!peer.stalled && peer.sent < kUnbounded)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(peer.stalled);
    // Under 64 MiB sent shows that the client stopped taking bytes while it read nothing, so the
    // rest waited in the connection.
    EXPECT_LT(peer.sent, 64LL * 1024 * 1024);
    // Once the window is free again the stream carries on.
    const qint64 before = peer.sent;
    // qWaitFor runs the event loop, so the client reads again; 4 MiB more must get through within
    // 10 s.
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.sent > before + 4 * 1024 * 1024; }, 10'000));
    // Keep-alive lines give no snapshots and the stall gave no offline.
    EXPECT_EQ(recorder.events, QStringList({"online"}));
    client.disconnect();
}

TEST(TeskCloudClient, DisconnectDuringTheWaitIsSilentAndFinal)
{
    StreamServer server([](int, const StreamRequest &) {
        StreamScript script;
        script.pieces = {{0, snapshotLine(1)}};
        return script; // closes at once: the client waits before the next attempt
    });
    Recorder recorder;
    // A 400 ms reconnect delay leaves a clear window in which to disconnect.
    TeskCloudClient client(server.baseUrl(), QStringLiteral("t"), TeskCloudClient::Timing{400ms, 60'000ms});
    client.connect(recorder.snapshots(), recorder.connection());
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.events.contains("snapshot:1"); }, testing_support::kPatienceMs));
    // True only once the close has been handled and the next attempt is scheduled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.isWaitingToReconnect(); }, testing_support::kPatienceMs)) << "the close has arrived";
    // A clean close reported nothing and this disconnect reports nothing; holdsThroughout then
    // checks for 800 ms that no event or request is added.
    client.disconnect();
    // Twice the reconnect delay: nothing is reported and nothing reconnects.
    EXPECT_TRUE(testing_support::holdsThroughout(
        [&] { return recorder.events.size() == 2 && server.requests().size() == 1; }, 800));
    EXPECT_EQ(recorder.events, QStringList({"online", "snapshot:1"}));
}

TEST(TeskCloudClient, ADroppedConnectionBeforeTheHeadReportsOfflineAndRetries)
{
    // The network layer may quietly resend a GET once on a fresh connection, so the server drops
    // every connection that comes before the third.
    StreamServer *serverPointer = nullptr;
    // The lambda reaches the server through serverPointer, which is set before connect, so it is
    // ready before any request can come in.
    StreamServer server([&serverPointer](int index, const StreamRequest &) {
        StreamScript script;
        // The first two requests get no head; 20 ms later dropAll aborts every open socket, these
        // included.
        script.noAnswer = index < 2;
        if (script.noAnswer)
            QTimer::singleShot(20, serverPointer, [&serverPointer] { serverPointer->dropAll(); });
        script.pieces = {{0, snapshotLine(7)}};
        script.closeAtEnd = false;
        return script;
    });
    serverPointer = &server;
    Recorder recorder;
    TeskCloudClient client(server.baseUrl(), QStringLiteral("t"), kFast);
    client.connect(recorder.snapshots(), recorder.connection());
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.events.contains("snapshot:7"); }, testing_support::kPatienceMs));
    // The last three events are the offline from the final dropped attempt, then the third
    // connection going online and its line.
    EXPECT_EQ(recorder.events.mid(recorder.events.size() - 3), QStringList({"offline", "online", "snapshot:7"}));
    // Dropped attempts never reached online, so the only online comes from the connection that
    // answered.
    EXPECT_EQ(recorder.count("online"), 1);
    client.disconnect();
}

TEST(TeskCloudClient, ConnectAgainReplacesTheStreamAndItsHandlers)
{
    StreamServer server([](int index, const StreamRequest &) {
        StreamScript script;
        script.pieces = {{0, snapshotLine(index + 1)}};
        script.closeAtEnd = false;
        return script;
    });
    Recorder first;
    Recorder second;
    TeskCloudClient client(server.baseUrl(), QStringLiteral("t"), kFast);
    client.connect(first.snapshots(), first.connection());
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.events.contains("snapshot:1"); }, testing_support::kPatienceMs));
    // Connecting again while the first stream is open ends that stream and opens a second one,
    // index 1, which sends snapshot:2.
    client.connect(second.snapshots(), second.connection());
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.events.contains("snapshot:2"); }, testing_support::kPatienceMs));
    // The replaced stream reported its end to its own handlers only.
    EXPECT_EQ(first.events, QStringList({"online", "snapshot:1", "offline"}));
    // The new handlers see only the new stream.
    EXPECT_EQ(second.events, QStringList({"online", "snapshot:2"}));
    client.disconnect();
}

// --- verdicts --------------------------------------------------------------------------------

struct VerdictCase {
    // Used as the test name through the name generator and PrintTo.
    const char *name;
    int status;
    QByteArray body;
    // No value means the verdict must succeed.
    std::optional<ClientError::Kind> error;
    // Compared only when an error is expected.
    QString reason;
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const VerdictCase &c, std::ostream *os)
{
    *os << c.name;
}

class VerdictOutcome : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictOutcome, MapsTheStatus)
{
    const VerdictCase &c = GetParam();
    // A 200 with a body reaches the client as a headerless body ended by the close; other statuses
    // get a sized body.
    StreamServer server([c](int, const StreamRequest &) {
        StreamScript script;
        script.status = c.status;
        script.pieces = {{0, c.body}};
        return script;
    });
    // Built without a Timing, so the client's default timing applies.
    TeskCloudClient client(server.baseUrl(), QStringLiteral("sekret"));
    const Verdict verdict{VerdictKind::approve, QStringLiteral("Approve"), QStringLiteral("desktop"),
                          QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC)};
    try {
        // Waits up to 10 s for the result and throws whatever the submission failed with.
        testing_support::await(client.submitVerdict(QStringLiteral("int_1"), verdict), 10'000);
        EXPECT_FALSE(c.error) << "expected a failure";
    } catch (const ClientError &error) {
        ASSERT_TRUE(c.error) << error.what();
        EXPECT_EQ(error.kind(), *c.error);
        EXPECT_EQ(error.reason(), c.reason);
    }
    // Exactly one request for every case: a failed verdict is not sent again.
    ASSERT_EQ(server.requests().size(), 1);
    const StreamRequest &request = server.requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/interrupts/int_1/verdict");
    EXPECT_EQ(request.headers.value("authorization"), "Bearer sekret");
    EXPECT_EQ(request.headers.value("content-type"), "application/json");
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    EXPECT_EQ(body.value("verdict").toString(), "approve");
    EXPECT_EQ(body.value("reply").toString(), "Approve");
    EXPECT_EQ(body.value("source").toString(), "desktop");
    // decided_at is sent in UTC with seconds precision and a Z suffix.
    EXPECT_EQ(body.value("decided_at").toString(), "2026-01-02T03:04:05Z");
}

// 200 and 201 succeed whatever the body, 409 maps to alreadyResolved with no reason, and every
// other status maps to a server error whose reason names the status.
INSTANTIATE_TEST_SUITE_P(
    Table, VerdictOutcome,
    ::testing::Values(VerdictCase{"ok_200_with_any_body", 200, "not json at all", std::nullopt, {}},
                      VerdictCase{"created_201", 201, "{}", std::nullopt, {}},
                      VerdictCase{"conflict_409", 409, R"({"error":{"message":"resolved"}})",
                                  ClientError::Kind::alreadyResolved, {}},
                      VerdictCase{"not_found_404", 404, "{}", ClientError::Kind::server, "status 404"},
                      VerdictCase{"server_500", 500, "", ClientError::Kind::server, "status 500"},
                      VerdictCase{"redirect_without_target_304", 304, "", ClientError::Kind::server, "status 304"}),
    [](const ::testing::TestParamInfo<VerdictCase> &info) { return std::string(info.param.name); });

TEST(TeskCloudClient, AVerdictWithoutAnAnswerPassesTheTransportErrorOn)
{
    const QUrl url = closedLoopbackUrl();
    ASSERT_TRUE(url.isValid());
    TeskCloudClient client(url, QStringLiteral("t"));
    const Verdict verdict{VerdictKind::reject, std::nullopt, QStringLiteral("desktop"), QDateTime::currentDateTimeUtc()};
    // An attempt that gets no HTTP answer at all surfaces as TransportError.
    EXPECT_THROW(testing_support::await(client.submitVerdict(QStringLiteral("x"), verdict), 10'000), TransportError);
}

// --- against the stand-in relay ---------------------------------------------------------------

QByteArray raiseBody(const QString &runName, const QString &kind = QStringLiteral("approval"))
{
    // run_id is derived from the run name as "run-" plus that name.
    QJsonObject body{{"run_id", "run-" + runName}, {"run_name", runName}, {"kind", kind}, {"prompt", "Go?"},
                     {"options", QJsonArray{"Approve", "Reject"}}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

struct SnapshotLog {
    QList<Snapshot> snapshots;
    QList<bool> connection;
};

TEST(TeskCloudClientRelay, StreamsRaisedInterruptsAndMapsVerdicts)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    const QString token = relay.localToken();
    ASSERT_FALSE(token.isEmpty());

    SnapshotLog log;
    TeskCloudClient client(relay.baseUrl(), token, kFast);
    client.connect([&](Snapshot s) { log.snapshots.append(s); }, [&](bool online) { log.connection.append(online); });
    // The first snapshot arrives straight after connecting, with the queue still empty.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log.snapshots.isEmpty(); }, 10'000));
    EXPECT_EQ(log.connection, QList<bool>({true}));
    EXPECT_TRUE(log.snapshots.last().interrupts.isEmpty());

    // Raised directly on the relay with the same token the client uses.
    const auto [status, raised] = relay.request("POST", QStringLiteral("v1/interrupts"), raiseBody("nightly"), token);
    ASSERT_EQ(status, 201) << raised.constData();
    const QString id = QJsonDocument::fromJson(raised).object().value("id").toString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.snapshots.last().interrupts.size() == 1; }, 10'000));
    const Interrupt &shown = log.snapshots.last().interrupts.first();
    EXPECT_EQ(shown.id, id);
    EXPECT_EQ(shown.runName, "nightly");
    EXPECT_EQ(shown.kind, InterruptKind::approval);
    // raisedAt must lie within 5 s of now, so it reads as UTC.
    EXPECT_LE(qAbs(shown.raisedAt.secsTo(QDateTime::currentDateTimeUtc())), 5);

    const Verdict verdict{VerdictKind::approve, QStringLiteral("Approve"), QStringLiteral("desktop"),
                          QDateTime::currentDateTimeUtc()};
    EXPECT_NO_THROW(testing_support::await(client.submitVerdict(id, verdict), 10'000));
    // Once approved, the interrupt leaves the queue and done goes to 1.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.snapshots.last().interrupts.isEmpty(); }, 10'000));
    EXPECT_EQ(log.snapshots.last().done, 1);

    try {
        // A second verdict on the same id must fail as alreadyResolved.
        testing_support::await(client.submitVerdict(id, verdict), 10'000);
        ADD_FAILURE() << "a second verdict succeeded";
    } catch (const ClientError &error) {
        EXPECT_EQ(error.kind(), ClientError::Kind::alreadyResolved);
    }
    try {
        // An unknown id maps to a server error carrying the 404.
        testing_support::await(client.submitVerdict(QStringLiteral("int_unknown"), verdict), 10'000);
        ADD_FAILURE() << "a verdict for an unknown interrupt succeeded";
    } catch (const ClientError &error) {
        EXPECT_EQ(error.kind(), ClientError::Kind::server);
        EXPECT_EQ(error.reason(), "status 404");
    }
    client.disconnect();
}

TEST(TeskCloudClientRelay, TellsEachChangeAsTheRowsThatChanged)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    const QString token = relay.localToken();
    QStringList ids;
    // Three rows exist before connecting, so the first update carries the whole queue.
    for (const QString &run : {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}) {
        const auto [status, raised] = relay.request("POST", QStringLiteral("v1/interrupts"), raiseBody(run), token);
        ASSERT_EQ(status, 201) << raised.constData();
        ids.append(QJsonDocument::fromJson(raised).object().value("id").toString());
    }

    QList<QueueUpdate> updates;
    Snapshot applied;
    TeskCloudClient client(relay.baseUrl(), token, kFast);
    client.connectUpdates(
        [&](QueueUpdate update) {
            updates.append(update);
            // Applying each update to a local snapshot rebuilds the queue from the changed rows
            // alone.
            std::move(update).applyTo(applied);
        },
        [](bool) {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !updates.isEmpty(); }, 10'000));
    EXPECT_TRUE(updates.first().whole);
    EXPECT_EQ(applied.interrupts.size(), 3);

    // One raised: one row in at the end.
    const auto [status, raised] = relay.request("POST", QStringLiteral("v1/interrupts"), raiseBody("four"), token);
    ASSERT_EQ(status, 201) << raised.constData();
    ASSERT_TRUE(QTest::qWaitFor([&] { return applied.interrupts.size() == 4; }, 10'000));
    EXPECT_FALSE(updates.last().whole);
    // The new row goes in after the three existing ones, at index 3.
    EXPECT_EQ(updates.last().from, 3);
    EXPECT_EQ(updates.last().removed, 0);
    EXPECT_EQ(updates.last().inserted.size(), 1);
    EXPECT_EQ(updates.last().inserted.first().runName, "four");

    // One in the middle answered: that row out, nothing in.
    const Verdict verdict{VerdictKind::approve, QStringLiteral("Approve"), QStringLiteral("desktop"),
                          QDateTime::currentDateTimeUtc()};
    EXPECT_NO_THROW(testing_support::await(client.submitVerdict(ids.at(1), verdict), 10'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return applied.interrupts.size() == 3; }, 10'000));
    EXPECT_FALSE(updates.last().whole);
    // ids.at(1) was the middle row, so it leaves from index 1.
    EXPECT_EQ(updates.last().from, 1);
    EXPECT_EQ(updates.last().removed, 1);
    EXPECT_TRUE(updates.last().inserted.isEmpty());
    EXPECT_EQ(applied.done, 1);

    // What was applied holds the waiting ones in the order they were raised.
    QStringList shownIds;
    for (const Interrupt &interrupt : std::as_const(applied.interrupts))
        shownIds.append(interrupt.id);
    // The remaining rows keep the order in which they were raised.
    EXPECT_EQ(shownIds, QStringList({ids.at(0), ids.at(2), QJsonDocument::fromJson(raised).object().value("id").toString()}));
    client.disconnect();
}

TEST(TeskCloudClientRelay, ARefusedTokenKeepsRetryingOffline)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    SnapshotLog log;
    TeskCloudClient client(relay.baseUrl(), QStringLiteral("wrong"), kFast);
    client.connect([&](Snapshot s) { log.snapshots.append(s); }, [&](bool online) { log.connection.append(online); });
    // At least three reports, every one offline: each refused attempt reports and none comes
    // online.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.connection.size() >= 3; }, 10'000));
    EXPECT_EQ(log.connection, QList<bool>(log.connection.size(), false));
    EXPECT_TRUE(log.snapshots.isEmpty());
    client.disconnect();
}

TEST(TeskCloudClientRelay, ReconnectsWhenTheRelayComesBackOnTheSamePort)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    const QString token = relay.localToken();
    SnapshotLog log;
    TeskCloudClient client(relay.baseUrl(), token, kFast);
    client.connect([&](Snapshot s) { log.snapshots.append(s); }, [&](bool online) { log.connection.append(online); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log.snapshots.isEmpty(); }, 10'000));

    // Stopping the relay ends the stream, which the client reports as offline.
    relay.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.connection.contains(false); }, 10'000));
    EXPECT_EQ(log.connection.first(), true);

    RelayStandIn::Options options;
    // The same port keeps the client's base URL valid and the same database folder keeps the
    // relay's stored state.
    options.port = relay.port();
    options.databaseFolder = relay.databaseFolder();
    RelayStandIn again(options);
    ASSERT_TRUE(again.start()) << again.error().toStdString();
    const auto [status, raised] = again.request("POST", QStringLiteral("v1/interrupts"), raiseBody("after-restart"), token);
    ASSERT_EQ(status, 201) << raised.constData();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !log.snapshots.last().interrupts.isEmpty() && log.connection.last(); }, 15'000));
    EXPECT_EQ(log.snapshots.last().interrupts.first().runName, "after-restart");
    client.disconnect();
}

} // namespace
