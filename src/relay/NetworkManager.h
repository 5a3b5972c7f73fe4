#pragma once

#include <QPointer>

#include <coroutine>

#include <QByteArray>

#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

/// The one network manager of the calling thread, made on first use. A QThread's manager is
/// deleted when the thread finishes, the application thread's in the application's destruction,
/// and with it the replies still under way (see ReplyEnd).
/// Every HTTP request of the application goes through it but the capture uploads (relay/SocketPost.h).
QNetworkAccessManager &networkManager();

/// Sends a request through the thread's manager. A request that changes something (any method but
/// GET, HEAD and OPTIONS) goes out exactly once: Qt sends a request again when its connection closes
/// before an answer, and for these its body (an empty one when there is none) is one that cannot be
/// read a second time, so the reply ends with QNetworkReply::ContentReSendError instead.
QNetworkReply *sendRequest(const QNetworkRequest &request, const QByteArray &method,
                           const std::optional<QByteArray> &body = std::nullopt);

/// `ReplyEnd end{reply}; co_await end;` (a named awaiter: g++ 12 mishandles temporaries inside
/// co_await expressions) resumes from the event loop when the reply finishes, or when it is
/// deleted before that (its manager went with its thread, also after the reply had finished but
/// the thread's loop had stopped): a coroutine awaiting a reply is never left suspended for good,
/// holding everything it refers to. After a deletion `reply` reads null.
struct ReplyEnd {
    QPointer<QNetworkReply> reply;

    bool await_ready() const noexcept;
    void await_suspend(std::coroutine_handle<> awaiting);
    void await_resume() const noexcept {}
};
