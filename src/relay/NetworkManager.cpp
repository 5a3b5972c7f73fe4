#include "relay/NetworkManager.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>

QNetworkAccessManager &networkManager()
{
    thread_local auto *manager = [] {
        auto *made = new QNetworkAccessManager();
        // A redirect keeps the request's headers and body, so following one to another origin
        // would hand the session token, sign-in codes and captured output to that server.
        made->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
        return made;
    }();
    return *manager;
}
