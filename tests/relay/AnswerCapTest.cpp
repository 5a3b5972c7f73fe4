// Answers of the relay are bounded: a relay that never stops sending cannot grow the application.

#include "relay/RelayClient.h"

#include "support/Await.h"
#include "support/ScriptedHttpServer.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <functional>

#include <sys/resource.h>

using testing_support::await;

namespace {

constexpr qint64 kCap = RelayClient::kMaxAnswerBytes;
// The most the process may grow by while it takes in an endless answer: the answer up to the cap
// with its buffer's spare room, Qt's read-ahead and the scripted server's own buffers (in this
// process too). An unbounded client grows by all it is sent (here up to 1 GiB).
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer freed blocks stay resident in its quarantine (256 MiB at most by default)
// and every byte in use has its shadow: still far below what an unbounded client takes in.
constexpr qint64 kSanitizerAllowance = 256 * 1024 * 1024 + kCap;
#else
constexpr qint64 kSanitizerAllowance = 0;
#endif
constexpr qint64 kGrowthBound = 4 * kCap + kSanitizerAllowance;

// The process's peak resident memory so far (each test case runs in a process of its own).
qint64 peakResidentBytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

// Answers every request with a status line, headers and a body that never ends: it writes a
// block whenever the previous ones have left, until the client goes away (or, as a backstop for
// a client that never stops reading, 1 GiB has been sent).
class EndlessServer : public QObject {
public:
    explicit EndlessServer(int status, QByteArray extraHeaders = {})
        : m_status(status)
        , m_extraHeaders(std::move(extraHeaders))
    {
        connect(&m_server, &QTcpServer::newConnection, this, &EndlessServer::onConnection);
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    QUrl baseUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_server.serverPort())); }
    qint64 bytesSent() const { return m_sent; }

private:
    static constexpr qint64 kBlock = 64 * 1024;
    static constexpr qint64 kBackstop = qint64(1) << 30;

    void onConnection()
    {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            auto request = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, request] {
                request->append(socket->readAll());
                if (!request->contains("\r\n\r\n") || socket->property("answering").toBool())
                    return;
                socket->setProperty("answering", true);
                socket->write("HTTP/1.1 " + QByteArray::number(m_status)
                              + " Status\r\nContent-Type: application/json\r\nConnection: close\r\n" + m_extraHeaders
                              + "\r\n{\"token\":\"");
                connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { feed(socket); });
                feed(socket);
            });
        }
    }

    void feed(QTcpSocket *socket)
    {
        static const QByteArray block(kBlock, 'a');
        while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 4 * kBlock
               && m_sent < kBackstop) {
            socket->write(block);
            m_sent += block.size();
        }
    }

    QTcpServer m_server;
    int m_status;
    QByteArray m_extraHeaders;
    qint64 m_sent = 0;
};

struct EndlessCase {
    const char *name;
    std::function<QCoro::Task<void>(const RelayClient &)> call;
};

void PrintTo(const EndlessCase &c, std::ostream *os)
{
    *os << c.name;
}

class RelayClientEndlessAnswer : public ::testing::TestWithParam<EndlessCase> {};

TEST_P(RelayClientEndlessAnswer, IsCutOffAtTheCapWithAReadableError)
{
    const qint64 peakBefore = peakResidentBytes();
    EndlessServer server(200);
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    try {
        await(GetParam().call(client));
        FAIL() << "an endless answer was accepted";
    } catch (const RelayError &error) {
        EXPECT_EQ(error.message(), "The relay's answer was larger than 16 MiB and was not read.");
    }
    EXPECT_GT(server.bytesSent(), kCap);
    EXPECT_LT(peakResidentBytes() - peakBefore, kGrowthBound);
}

QCoro::Task<void> ignore(auto task)
{
    const auto dropped = co_await std::move(task);
    Q_UNUSED(dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, RelayClientEndlessAnswer,
    ::testing::Values(
        EndlessCase{"sign_in", [](const RelayClient &c) { return ignore(c.signInLocally()); }},
        EndlessCase{"agent_status", [](const RelayClient &c) { return ignore(c.cliStatus()); }},
        EndlessCase{"session_creation",
                    [](const RelayClient &c) { return ignore(c.createTerminalSession(QStringLiteral("shell"))); }},
        EndlessCase{"ignored_answer",
                    [](const RelayClient &c) { return c.endTerminalSession(QStringLiteral("s1")); }},
        EndlessCase{"capture_upload",
                    [](const RelayClient &c) {
                        return ignore(c.appendEncodedTerminalEvents(QStringLiteral("s1"), "{\"chunks\":[]}"));
                    }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RelayClientAnswerCap, AnEndlessHealthAnswerIsUnreachableAtOnce)
{
    const qint64 peakBefore = peakResidentBytes();
    EndlessServer server(200);
    EXPECT_FALSE(await(RelayClient(server.baseUrl(), std::nullopt).isReachable()));
    EXPECT_GT(server.bytesSent(), kCap);
    EXPECT_LT(peakResidentBytes() - peakBefore, kGrowthBound);
}

TEST(RelayClientAnswerCap, AnEndlessErrorAnswerIsCutOffToo)
{
    const qint64 peakBefore = peakResidentBytes();
    EndlessServer server(500);
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    EXPECT_EQ(testing_support::errorOf(client.currentUser()),
              "The relay's answer was larger than 16 MiB and was not read.");
    EXPECT_LT(peakResidentBytes() - peakBefore, kGrowthBound);
}

TEST(RelayClientAnswerCap, AnAnnouncedOversizeIsRefusedBeforeTheCapArrives)
{
    EndlessServer server(200, "Content-Length: " + QByteArray::number(kCap + 1) + "\r\n");
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    EXPECT_EQ(testing_support::errorOf(client.signInLocally()),
              "The relay's answer was larger than 16 MiB and was not read.");
    EXPECT_LT(server.bytesSent(), kCap);
}

TEST(RelayClientAnswerCap, AnAnswerJustUnderTheCapIsRead)
{
    ScriptedHttpServer server;
    QByteArray body = R"({"id":"u1","email":"a@b.c"})";
    body += QByteArray(kCap - body.size(), ' ');
    server.respond(200, body);
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    EXPECT_EQ(await(client.currentUser()), (RelayUser{"u1", "a@b.c"}));
}

TEST(RelayClientAnswerCap, AnOperationCanSetItsOwnCap)
{
    ScriptedHttpServer server;
    server.respond(200, QByteArray(2000, ' '));
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    const std::string small = testing_support::errorOf(
        RelayClient::send(client.request(QStringLiteral("v1/x"), "GET", true), std::nullopt, {}, 1000));
    EXPECT_EQ(small, "The relay's answer was larger than 1000 bytes and was not read.");
    const QByteArray read =
        await(RelayClient::send(client.request(QStringLiteral("v1/x"), "GET", true), std::nullopt, {}, 2000));
    EXPECT_EQ(read.size(), 2000);
}

} // namespace
