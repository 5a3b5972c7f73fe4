#pragma once

#include <QTcpServer>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

/// The URL of a loopback port that was free a moment ago and is closed again: a relay that does
/// not answer. Invalid when no port could be had.
inline QUrl closedLoopbackUrl()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return {};
    const quint16 port = server.serverPort();
    server.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));
}

/// A loopback port that stays closed for as long as this lives: bound here but never listened on,
/// so a connection to it is refused and no other program can take it meanwhile (a port that was
/// only free a moment ago may be bound by another test running at the same time). 0 when no port
/// could be had.
class HeldClosedPort {
public:
    HeldClosedPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~HeldClosedPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    HeldClosedPort(const HeldClosedPort &) = delete;
    HeldClosedPort &operator=(const HeldClosedPort &) = delete;

    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};
