#pragma once

#include <QTcpServer>
#include <QUrl>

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
