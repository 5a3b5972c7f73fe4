#pragma once

// Short text secrets (relay session tokens, provider credentials) as generic-password items of
// the application's one service, keyed by account. Every call goes to the secret store; nothing
// is cached. Calls are synchronous and made on the GUI thread.

#include <QString>

#include <memory>
#include <optional>

class KeychainBackend;

namespace KeychainHelper {

/// The service of every item the application keeps; it must never change between releases.
inline constexpr const char *service = "org.orvanta.desktop";

/// The stored text; absent when there is no item, the store fails, or the data is not UTF-8.
std::optional<QString> get(const QString &account);
/// True when the item now holds the value.
bool set(const QString &value, const QString &account);
/// True when no item of that account is left (also when there was none).
bool remove(const QString &account);

/// The store in use: the system's secret store unless a test put another one in place.
std::shared_ptr<KeychainBackend> backend();
void setBackend(std::shared_ptr<KeychainBackend> backend);

} // namespace KeychainHelper
