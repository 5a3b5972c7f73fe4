#include "relay/NetworkManager.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

#include <memory>

namespace {

thread_local QNetworkAccessManager *threadManager = nullptr;

} // namespace

QNetworkAccessManager &networkManager()
{
    if (!threadManager) {
        threadManager = new QNetworkAccessManager();
        // A redirect keeps the request's headers and body, so following one to another origin
        // would hand the session token, sign-in codes and captured output to that server.
        threadManager->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
        // A worker thread's manager goes with the thread; it runs in that thread, so the pointer
        // it clears is that thread's, and a request made meanwhile gets a new manager.
        QObject::connect(QThread::currentThread(), &QThread::finished, threadManager, [] {
            QNetworkAccessManager *ending = std::exchange(threadManager, nullptr);
            delete ending;
        });
    }
    return *threadManager;
}

bool ReplyEnd::await_ready() const noexcept
{
    return !reply || reply->isFinished();
}

void ReplyEnd::await_suspend(std::coroutine_handle<> awaiting)
{
    struct Links {
        bool resumed = false;
        QMetaObject::Connection finished;
        QMetaObject::Connection destroyed;
    };
    auto links = std::make_shared<Links>();
    const auto resume = [awaiting, links] {
        // Whichever comes first resumes, once.
        if (links->resumed)
            return;
        links->resumed = true;
        QObject::disconnect(links->finished);
        QObject::disconnect(links->destroyed);
        awaiting.resume();
    };
    links->finished = QObject::connect(reply.data(), &QNetworkReply::finished, reply.data(), resume);
    links->destroyed = QObject::connect(reply.data(), &QObject::destroyed, resume);
}
