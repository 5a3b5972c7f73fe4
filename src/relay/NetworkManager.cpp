#include "relay/NetworkManager.h"

#include <QNetworkAccessManager>

QNetworkAccessManager &networkManager()
{
    thread_local auto *manager = new QNetworkAccessManager();
    return *manager;
}
