// Sends a request that its peer (in this process) takes and never answers, then lets the
// application go with the request still under way. Prints "ended" when the coroutine awaiting the
// request has ended with the application, "left suspended" when it still waits.

#include "relay/Attempt.h"
#include "relay/RelayClient.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

// `frame` is held by the coroutine's frame only, so it expires exactly when the frame goes.
QCoro::Task<void> askForever(RelayClient client, std::shared_ptr<int> frame)
{
    std::shared_ptr<int> held = std::move(frame);
    auto call = client.currentUser();
    const Attempt<RelayUser> user = co_await attempt(std::move(call));
    Q_UNUSED(user);
}

} // namespace

int main(int argc, char *argv[])
{
    std::weak_ptr<int> frameAlive;
    {
        QCoreApplication application(argc, argv);
        QTcpServer peer;
        if (!peer.listen(QHostAddress::LocalHost))
            return 2;
        auto frame = std::make_shared<int>(0);
        frameAlive = frame;
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/").arg(peer.serverPort()));
        askForever(RelayClient(url, QStringLiteral("token")), std::move(frame));
        // Until the peer has the connection (a bound, not a pause: it comes at once).
        QEventLoop loop;
        QObject::connect(&peer, &QTcpServer::newConnection, &loop, &QEventLoop::quit);
        QTimer::singleShot(20'000, &loop, &QEventLoop::quit);
        loop.exec();
        if (!peer.hasPendingConnections())
            return 3;
    }
    std::puts(frameAlive.expired() ? "ended" : "left suspended");
    return 0;
}
