#include "relay/NetworkManager.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

#include <memory>

namespace {

thread_local QNetworkAccessManager *threadManager = nullptr;

// The application's own thread never finishes as a QThread does: its manager goes with the
// application instead (a post routine runs on that thread, in the application's destruction).
void deleteApplicationThreadManager()
{
    QNetworkAccessManager *ending = std::exchange(threadManager, nullptr);
    delete ending;
}

// A request body that is read once and never rewinds: a request carrying it cannot be sent again.
class OneTimeBody : public QIODevice {
public:
    OneTimeBody(QByteArray bytes, QObject *parent)
        : QIODevice(parent)
        , m_bytes(std::move(bytes))
    {
        open(QIODevice::ReadOnly);
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_bytes.size(); }
    bool seek(qint64) override { return false; }
    bool reset() override { return false; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = qMin(maxSize, qint64(m_bytes.size()) - m_read);
        if (count <= 0)
            return m_read >= m_bytes.size() ? -1 : 0;
        memcpy(data, m_bytes.constData() + m_read, size_t(count));
        m_read += count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qint64 m_read = 0;
};

bool isSafeMethod(const QByteArray &method)
{
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

} // namespace

QNetworkReply *sendRequest(const QNetworkRequest &request, const QByteArray &method,
                           const std::optional<QByteArray> &body)
{
    QNetworkAccessManager &manager = networkManager();
    if (isSafeMethod(method))
        return body ? manager.sendCustomRequest(request, method, *body) : manager.sendCustomRequest(request, method);
    auto *device = new OneTimeBody(body.value_or(QByteArray()), nullptr);
    QNetworkReply *reply = manager.sendCustomRequest(request, method, device);
    device->setParent(reply);
    return reply;
}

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
        // The application thread's goes in the application's destruction: the replies still under
        // way go with it, and what awaits them ends (see ReplyEnd) rather than staying suspended
        // past the application, holding what it refers to.
        if (const QCoreApplication *application = QCoreApplication::instance();
            application && application->thread() == QThread::currentThread())
            qAddPostRoutine(deleteApplicationThreadManager);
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
    // Whichever comes first resumes, once.
    const auto resume = [links, awaiting] {
        if (links->resumed)
            return;
        links->resumed = true;
        QObject::disconnect(links->finished);
        QObject::disconnect(links->destroyed);
        awaiting.resume();
    };
    // A finished reply resumes from the event loop, not inside the call that finished it (an abort
    // from a cancel must not run the rest of the request inside that cancel). The resumption is
    // posted to the reply itself, and its deletion still resumes until then: when the thread's loop
    // stops before the resumption runs, the reply goes with the thread's manager and that resumes,
    // where a resumption posted elsewhere would be dropped with the coroutine left suspended.
    QNetworkReply *const posted = reply.data();
    links->finished = QObject::connect(posted, &QNetworkReply::finished, posted, [posted, resume] {
        QMetaObject::invokeMethod(posted, resume, Qt::QueuedConnection);
    });
    // A deleted one resumes at once: its thread may have no event loop left to run.
    links->destroyed = QObject::connect(posted, &QObject::destroyed, resume);
}
