#pragma once

// A POST on a connection of its own, carried out by the calling thread's event loop alone.
//
// Qt's network access sends from a network thread of its own and takes a request body from the
// sending thread 16 KiB at a time, each piece asked for and handed over through both threads'
// event loops: for the megabytes a busy terminal's capture sends, those hand-overs were most of
// what an upload cost. Here the body goes from the calling thread straight to its socket, and the
// answer is read there too. Used for the capture uploads; every other request goes through the
// thread's network manager (relay/NetworkManager.h).

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <optional>

struct SocketPostAnswer {
    /// Set when no whole answer came: refused, host not found, closed before the answer ended, no
    /// progress for the idle time-out (TimeoutError), the thread finished under way
    /// (OperationCanceledError), an answer that is not HTTP (ProtocolFailure), ...
    std::optional<QNetworkReply::NetworkError> error;
    QString errorString;
    /// The answer passed the cap (or announced more): it was abandoned having held about the cap.
    bool tooLarge = false;
    int status = 0;
    QByteArray body;
};

/// Sends `body` to `url` (http, or https with the system's certificate checks) with `headers`
/// besides Host, Content-Length and "Connection: close", and gives the answer. The request goes
/// out once, never again. `idleTimeoutMs` bounds the time without anything sent or received.
QCoro::Task<SocketPostAnswer> socketPost(QUrl url, QList<QPair<QByteArray, QByteArray>> headers, QByteArray body,
                                         qint64 maxAnswerBytes, int idleTimeoutMs);
