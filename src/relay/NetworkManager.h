#pragma once

class QNetworkAccessManager;

/// The one network manager of the calling thread, made on first use; it lives as long as the
/// thread. Every HTTP request of the application goes through it.
QNetworkAccessManager &networkManager();
