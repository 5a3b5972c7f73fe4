// Capture uploads go out on a socket of their own: what they send, how they read any answer a
// server may give, and how they end when no answer comes.

#include "relay/HttpAnswerReader.h"
#include "relay/RelayClient.h"
#include "relay/SocketPost.h"

#include "support/Await.h"
#include "support/ClosedPort.h"
#include "support/ScriptedHttpServer.h"

#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

using testing_support::await;
using testing_support::errorOf;

namespace {

// ---- reading answers ------------------------------------------------------------------------

struct AnswerCase {
    // Used both as the gtest name suffix, through the instantiation's name generator, and by
    // PrintTo, so it must hold only letters, digits and underscores.
    const char *name;
    QByteArray raw;
    HttpAnswerReader::State expected;   // after the whole answer, or after the close
    // Checked only when `expected` is Done.
    int status = 0;
    QByteArray body{};
    bool peerCloses = false;            // the connection closes after `raw`
    // Passed to the HttpAnswerReader constructor; with the default 1000, "announced_too_large"
    // (Content-Length 1001) and "too_large_until_close" (1001 body bytes) go one byte over it.
    qint64 cap = 1000;
};

// Gtest prints a failing parameter through this, so the message shows the case name rather than
// raw bytes that can run to 70,000.
void PrintTo(const AnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

using State = HttpAnswerReader::State;

// Feeds `raw` in slices of `piece` bytes and stops at the first state other than Reading, so bytes
// after a finished answer are never fed one at a time. closed() is called only when the case says
// the peer closes and the reader still wants more; the cut_short cases expect Reading even after
// that.
HttpAnswerReader::State readAll(const AnswerCase &c, HttpAnswerReader &reader, qsizetype piece)
{
    State state = State::Reading;
    for (qsizetype at = 0; at < c.raw.size() && state == State::Reading; at += piece)
        state = reader.take(c.raw.mid(at, piece));
    if (state == State::Reading && c.peerCloses)
        state = reader.closed();
    return state;
}

class ReadingAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ReadingAnswers, GiveTheSameResultWholeOrAByteAtATime)
{
    const AnswerCase &c = GetParam();
    // Two passes, each with a fresh reader: size + 1 hands the whole answer to a single take(),
    // because mid() clamps to the end, and 1 feeds it byte by byte, so every split point in the
    // answer is tried.
    for (const qsizetype piece : {c.raw.size() + 1, qsizetype(1)}) {
        HttpAnswerReader reader(c.cap);
        EXPECT_EQ(readAll(c, reader, piece), c.expected) << "in pieces of " << piece;
        // Status and body are only defined for a finished answer, so other states check just the
        // state.
        if (c.expected == State::Done) {
            EXPECT_EQ(reader.status(), c.status);
            EXPECT_EQ(reader.takeBody(), c.body);
        }
    }
}

// In "chunks_too_large", hex 1f4 is the 500 bytes that follow, then 1f5 announces 501 more; 500 +
// 501 = 1001 passes the cap of 1000 before those bytes come. In "until_close" there is no length,
// so the body ends only with the close.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReadingAnswers,
    ::testing::Values(
        AnswerCase{"by_length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", State::Done, 200, "hello"},
        AnswerCase{"what_follows_is_not_read",
                   "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 500 No\r\n", State::Done, 200, "ok"},
        AnswerCase{"chunked_with_extension_and_trailer",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n",
                   State::Done, 200, "hello world"},
        AnswerCase{"until_close", "HTTP/1.1 500 Oops\r\nContent-Type: text/plain\r\n\r\nabc", State::Done, 500, "abc",
                   true},
        AnswerCase{"after_an_informational_answer",
                   "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", State::Done,
                   201, "ok"},
        AnswerCase{"bare_line_feeds_and_no_reason", "HTTP/1.0 204\nX-Y: z\n\n", State::Done, 204, ""},
        AnswerCase{"cut_short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", State::Reading, 0, "", true},
        AnswerCase{"cut_short_in_a_chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc",
                   State::Reading, 0, "", true},
        AnswerCase{"not_http", "SSH-2.0-OpenSSH_9.2\r\n", State::Malformed},
        AnswerCase{"four_digit_status", "HTTP/1.1 2000 OK\r\n\r\n", State::Malformed},
        AnswerCase{"header_without_colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", State::Malformed},
        AnswerCase{"lengths_disagree", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
                   State::Malformed},
        AnswerCase{"signed_length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", State::Malformed},
        AnswerCase{"bad_chunk_size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", State::Malformed},
        AnswerCase{"chunk_longer_than_its_size",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", State::Malformed},
        AnswerCase{"protocol_switch", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", State::Malformed},
        AnswerCase{"endless_head", "HTTP/1.1 200 OK\r\nX-A: " + QByteArray(70'000, 'a'), State::Malformed},
        AnswerCase{"announced_too_large", "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n", State::TooLarge},
        AnswerCase{"chunks_too_large",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1f4\r\n" + QByteArray(500, 'a')
                       + "\r\n1f5\r\n",
                   State::TooLarge},
        AnswerCase{"too_large_until_close", "HTTP/1.1 200 OK\r\n\r\n" + QByteArray(1001, 'a'), State::TooLarge}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- on the wire ----------------------------------------------------------------------------

// Takes one request (its head, and its body by Content-Length, unless told to answer at the head)
// and writes the scripted bytes, then closes; records what it was sent.
class RawServer : public QObject {
public:
    // With `answerAtHead` set, the scripted answer goes out as soon as the request head is in,
    // while the body is still arriving.
    explicit RawServer(QByteArray answer, bool answerAtHead = false)
        : m_answer(std::move(answer))
        , m_answerAtHead(answerAtHead)
    {
        // One newConnection signal can stand for several connections, so all pending ones are
        // taken.
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
        // Port 0 lets the system pick a free port; url() reads it back.
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    // The path is appended right after the port, so it must start with '/'.
    QUrl url(const QString &path = QStringLiteral("/v1/x")) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    const QByteArray &received() const { return m_received; }
    int connections() const { return m_connections; }

private:
    // All connections append to the same `m_received`, so a test sees every byte sent to this
    // server.
    void serve(QTcpSocket *socket)
    {
        // Counted before anything is read; the line-break test relies on it staying 0.
        ++m_connections;
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            m_received += socket->readAll();
            // The "answered" property lives on the socket, so the scripted answer is written once
            // per connection however many reads follow.
            if (socket->property("answered").toBool())
                return;   // drains what is still sent before closing
            // Nothing is answered until the blank line that ends the head has arrived.
            const qsizetype headEnd = m_received.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            // The search is on a lowercased copy, so any capitalisation of the header matches; 16
            // is the length of "content-length: ".
            const qsizetype lengthAt = m_received.toLower().indexOf("content-length: ");
            const qint64 length = m_received.mid(lengthAt + 16, m_received.indexOf("\r\n", lengthAt) - lengthAt - 16).toLongLong();
            // Without answerAtHead the whole body, head end + 4 + length bytes, must be in before
            // answering.
            if (!m_answerAtHead && m_received.size() < headEnd + 4 + length)
                return;
            socket->setProperty("answered", true);
            socket->write(m_answer);
            // Closing while the client is still writing its body could cut that upload short, so
            // an incomplete body keeps the socket open until `end` bytes have come. The extra
            // handler is connected after the first, and Qt calls slots in connection order, so
            // `m_received` already holds the new bytes when it checks.
            if (m_received.size() >= headEnd + 4 + length)
                socket->disconnectFromHost();
            else
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, end = headEnd + 4 + length] {
                    if (m_received.size() >= end)
                        socket->disconnectFromHost();
                });
        });
    }

    QTcpServer m_server;
    QByteArray m_answer;
    bool m_answerAtHead;
    QByteArray m_received;
    int m_connections = 0;
};

// A fixed seed of 7 gives the same bytes on every run. Only size / 4 whole 32-bit words are
// filled, and both callers pass multiples of 4.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// The answer is chunked and splits the JSON mid-key: 4 bytes `{"ac`, then 0xa = 10 bytes
// `cepted":3}`, then the 0 chunk. Reassembled that is {"accepted":3}, so the call returns 3.
TEST(SocketPost, AnUploadOfMegabytesArrivesByteForByteAndItsChunkedAnswerIsRead)
{
    RawServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"ac\r\na\r\ncepted\":3}\r\n0\r\n\r\n");
    // The base URL's path "/relay/" is kept, and the client's own path is added after it, as the
    // request line below shows.
    const QUrl base = server.url(QStringLiteral("/relay/"));
    RelayClient client(base, QStringLiteral("tok"));
    const QByteArray body = randomBytes(6 * 1024 * 1024);
    EXPECT_EQ(await(client.appendEncodedTerminalEvents(QStringLiteral("s-1"), body, "application/x-frames")), 3);

    const QByteArray &received = server.received();
    const qsizetype headEnd = received.indexOf("\r\n\r\n");
    ASSERT_GT(headEnd, 0);
    // Splitting on '\n' alone leaves each line's '\r' in place; the request line is compared with
    // it, and header values drop it through trimmed().
    const QList<QByteArray> head = received.first(headEnd).split('\n');
    EXPECT_EQ(head.front(), "POST /relay/v1/terminal/sessions/s-1/events HTTP/1.1\r");
    QMap<QByteArray, QByteArray> headers;
    for (const QByteArray &line : head.mid(1))
        headers.insert(line.first(line.indexOf(':')).toLower(), line.sliced(line.indexOf(':') + 1).trimmed());
    EXPECT_EQ(headers.value("host"), "127.0.0.1:" + QByteArray::number(base.port()));
    EXPECT_EQ(headers.value("authorization"), "Bearer tok");
    EXPECT_EQ(headers.value("content-type"), "application/x-frames");
    EXPECT_EQ(headers.value("content-length"), QByteArray::number(body.size()));
    EXPECT_EQ(headers.value("connection"), "close");
    EXPECT_TRUE(received.sliced(headEnd + 4) == body) << "the body arrived altered";
}

// The server answers 413 once the head is in, while most of the 16 MiB body is still unsent. The
// client must still read that answer, whose message and request_id give "body too large (r9)"; 56
// is the exact byte length of the JSON body.
TEST(SocketPost, AnAnswerGivenBeforeTheBodyHasAllBeenReadCounts)
{
    RawServer server("HTTP/1.1 413 Too Large\r\nContent-Length: 56\r\n\r\n"
                     R"({"error":{"message":"body too large"},"request_id":"r9"})",
                     true);
    RelayClient client(server.url(QStringLiteral("/")), QStringLiteral("t"));
    EXPECT_EQ(errorOf(client.appendEncodedTerminalEvents(QStringLiteral("s"), randomBytes(16 * 1024 * 1024))),
              "body too large (r9)");
}

// Builds a ScriptedResponse by letting a lambda set the fields it needs, and leaves the rest at
// their defaults.
ScriptedResponse scripted(const std::function<void(ScriptedResponse &)> &set)
{
    ScriptedResponse response;
    set(response);
    return response;
}

struct FailureCase {
    const char *name;
    ScriptedResponse response;
    std::string error;
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class UploadFailures : public ::testing::TestWithParam<FailureCase> {};

// Each case scripts one answer from the server and expects the matching error text, with exactly
// one request recorded.
TEST_P(UploadFailures, SayWhatWentWrong)
{
    ScriptedHttpServer server;
    server.respond(GetParam().response);
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    EXPECT_EQ(errorOf(client.appendEncodedTerminalEvents(QStringLiteral("s"), "{\"chunks\":[]}")), GetParam().error);
    EXPECT_EQ(server.requests().size(), 1) << "an upload is never sent twice";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, UploadFailures,
    ::testing::Values(
        FailureCase{"closed_without_answer", scripted([](ScriptedResponse &r) { r.closeWithoutAnswer = true; }),
                    "The relay closed the connection before answering."},
        FailureCase{"refused_status", ScriptedResponse{.status = 401, .body = R"({"error":"session expired"})"},
                    "session expired"},
        FailureCase{"unreadable_count", ScriptedResponse{.status = 200, .body = R"({"accepted":"many"})"},
                    "The relay's answer could not be read: \"accepted\" is not an integer."}),
    [](const auto &info) { return std::string(info.param.name); });

// `truncated` announces 40 bytes but sends 11 before closing, which is reported like a close with
// no answer. `garbage` opens with no HTTP status line, which is reported as not HTTP.
TEST(SocketPost, AnAnswerCutShortOrNotHttpFails)
{
    RawServer truncated("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"accepted\"");
    EXPECT_EQ(errorOf(RelayClient(truncated.url(QStringLiteral("/")), QStringLiteral("t"))
                          .appendEncodedTerminalEvents(QStringLiteral("s"), "x")),
              "The relay closed the connection before answering.");
    RawServer garbage("SSH-2.0-OpenSSH_9.2\r\n\r\n");
    EXPECT_EQ(errorOf(RelayClient(garbage.url(QStringLiteral("/")), QStringLiteral("t"))
                          .appendEncodedTerminalEvents(QStringLiteral("s"), "x")),
              "Could not reach the relay: the answer is not HTTP.");
}

TEST(SocketPost, ARefusedConnectionSaysSo)
{
    // Asserted first, so an invalid URL fails here rather than showing up as some other connection
    // error.
    const QUrl closed = closedLoopbackUrl();
    ASSERT_TRUE(closed.isValid());
    EXPECT_EQ(errorOf(RelayClient(closed, QStringLiteral("t")).appendEncodedTerminalEvents(QStringLiteral("s"), "x")),
              "Could not connect to the relay: the connection was refused.");
}

TEST(SocketPost, AHeaderWithALineBreakIsNeverSent)
{
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"accepted\":1}");
    // The token carries CR LF; sent as is, it would start a header line of its own.
    RelayClient client(server.url(QStringLiteral("/")), QStringLiteral("t\r\nX-Admin: yes"));
    EXPECT_EQ(errorOf(client.appendEncodedTerminalEvents(QStringLiteral("s"), "x")),
              "Could not reach the relay: a header holds a line break.");
    // Lets any pending newConnection reach the server before the count is read, so 0 means the
    // client never connected.
    QCoreApplication::processEvents();
    EXPECT_EQ(server.connections(), 0);
}

TEST(SocketPost, ARelayThatStopsAnsweringTimesOut)
{
    ScriptedHttpServer server;
    server.respond(scripted([](ScriptedResponse &r) { r.stall = true; }));
    // The scripted server takes the request and stalls, so the post has to end through
    // TimeoutError, with exactly one request sent.
    const SocketPostAnswer answer =
        await(socketPost(server.baseUrl(QStringLiteral("/v1/x")), {}, "body", 1000, 200));
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_EQ(*answer.error, QNetworkReply::TimeoutError);
    EXPECT_EQ(server.requests().size(), 1);
}

// The post runs in a coroutine started on a worker thread's event loop. Quitting that thread while
// the server holds the request unanswered must resume the coroutine with OperationCanceledError
// instead of leaving it suspended.
TEST(SocketPost, ThePostEndsWithItsThread)
{
    ScriptedHttpServer server;
    server.respond(scripted([](ScriptedResponse &r) { r.stall = true; }));
    QThread thread;
    QObject context;
    context.moveToThread(&thread);
    thread.start();
    // `done` is atomic because the worker thread writes it and the main thread reads it. `error`
    // is read only after thread.wait(), which orders it after the write.
    struct Outcome {
        std::atomic<bool> done{false};
        std::optional<QNetworkReply::NetworkError> error;
    };
    auto outcome = std::make_shared<Outcome>();
    const QUrl url = server.baseUrl(QStringLiteral("/v1/x"));
    // Queued into `context`'s thread, so the socket and coroutine are created there rather than on
    // the test thread.
    QMetaObject::invokeMethod(&context, [url, outcome] {
        // The coroutine lambda takes `url` and `outcome` as parameters, not captures, because
        // parameters are copied into the coroutine frame, while captures live in the lambda
        // object, which is gone when the invoking lambda returns.
        [](QUrl url, std::shared_ptr<Outcome> outcome) -> QCoro::Task<void> {
            auto posting = socketPost(url, {}, "body", 1000, 60'000);
            const SocketPostAnswer answer = co_await posting;
            outcome->error = answer.error;
            outcome->done = true;
        }(url, outcome);
    });
    // Under way: the server holds the request, unanswered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 1; }, 30'000));
    // Stops the worker's event loop with the post still waiting, then blocks until the thread has
    // finished.
    thread.quit();
    thread.wait();
    ASSERT_TRUE(outcome->done) << "what awaited the post was left suspended";
    EXPECT_EQ(outcome->error, QNetworkReply::OperationCanceledError);
}

// A TLS server on loopback with a certificate of its own for 127.0.0.1, signed by nobody the system
// trusts; it answers each request once it has its head and body, and keeps what it was sent.
class TlsServer : public QObject {
public:
    TlsServer()
    {
        const QString certPath = m_folder.filePath(QStringLiteral("cert.pem"));
        const QString keyPath = m_folder.filePath(QStringLiteral("key.pem"));
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                       "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", keyPath, "-out", certPath});
        if (!openssl.waitForFinished(60'000) || openssl.exitCode() != 0)
            return;
        QFile certFile(certPath);
        QFile keyFile(keyPath);
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
            return;
        certificate = QSslCertificate(certFile.readAll());
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificate);
        configuration.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
        m_server.setSslConfiguration(configuration);
        // Counts handshakes the server began, so a test can tell the client got as far as TLS.
        connect(&m_server, &QSslServer::startedEncryptionHandshake, this, [this] { ++handshakes; });
        connect(&m_server, &QSslServer::pendingConnectionAvailable, this, [this] {
            // QSslServer hands out QSslSocket objects, which is what the static_cast relies on.
            while (auto *socket = static_cast<QSslSocket *>(m_server.nextPendingConnection())) {
                connect(socket, &QSslSocket::readyRead, this, [this, socket] {
                    received += socket->readAll();
                    // Answers once the bytes end in a blank line followed by "body", which is the
                    // body both TLS tests send.
                    if (received.endsWith("\r\n\r\nbody")) {
                        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"accepted\":1}");
                        socket->disconnectFromHost();
                    }
                });
            }
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    bool isReady() const { return m_server.isListening(); }
    QUrl url() const { return QUrl(QStringLiteral("https://127.0.0.1:%1/v1/x").arg(m_server.serverPort())); }

    QSslCertificate certificate;
    int handshakes = 0;
    QByteArray received;

private:
    QTemporaryDir m_folder;
    QSslServer m_server;
};

// Skipped where TLS or a certificate cannot be had. What a test trusts ends with it.
class SocketPostTls : public ::testing::Test {
protected:
    // The default TLS configuration is saved before any skip, and TearDown still runs after
    // GTEST_SKIP. So the process-wide default is always restored, including after the trusting
    // test changes it.
    void SetUp() override
    {
        m_defaults = QSslConfiguration::defaultConfiguration();
        if (!QSslSocket::supportsSsl())
            GTEST_SKIP() << "no TLS backend";
        server = std::make_unique<TlsServer>();
        if (!server->isReady())
            GTEST_SKIP() << "openssl could not make a certificate";
    }

    void TearDown() override { QSslConfiguration::setDefaultConfiguration(m_defaults); }

    std::unique_ptr<TlsServer> server;

private:
    QSslConfiguration m_defaults;
};

// The default configuration does not trust the self-signed certificate. One handshake shows the
// client reached TLS, and an empty `received` shows no request head, and so no bearer token, was
// written before the handshake failed.
TEST_F(SocketPostTls, AServerWithoutATrustedCertificateIsRefused)
{
    const SocketPostAnswer answer =
        await(socketPost(server->url(), {{"Authorization", "Bearer secret"}}, "body", 1000, 10'000));
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_EQ(*answer.error, QNetworkReply::SslHandshakeFailedError);
    EXPECT_EQ(server->handshakes, 1);
    EXPECT_TRUE(server->received.isEmpty()) << "the token went to a server nobody vouched for";
}

TEST_F(SocketPostTls, AnUploadToATrustedServerGoesOverTls)
{
    // The server's certificate trusted as the system's authorities would be.
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    // Added to the process-wide default configuration, which the post picks up; TearDown puts the
    // saved default back.
    trusting.addCaCertificate(server->certificate);
    QSslConfiguration::setDefaultConfiguration(trusting);
    const SocketPostAnswer answer =
        await(socketPost(server->url(), {{"Authorization", "Bearer secret"}}, "body", 1000, 10'000));
    EXPECT_FALSE(answer.error.has_value()) << answer.errorString.toStdString();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"accepted":1})");
    // Matches the request line and header exactly as they went through the encrypted connection,
    // so the Authorization header arrived unaltered.
    EXPECT_TRUE(server->received.startsWith("POST /v1/x HTTP/1.1\r\n"));
    EXPECT_TRUE(server->received.contains("\r\nAuthorization: Bearer secret\r\n"));
}

} // namespace
