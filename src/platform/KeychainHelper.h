#pragma once

// Short text secrets (relay session tokens, provider credentials) as generic-password items of
// the application's one service, keyed by account. Every call goes to the secret store; nothing
// is cached. Calls are made on the GUI thread.
//
// get/set/remove wait for the store's answer (at most the backend's bound). The ...Async forms
// do not: a keyring that must first ask the user to unlock it can take any time, so the window
// keeps painting and taking input, and an answer that comes late is still the answer.

#include <QString>

#include <qcoro/qcorotask.h>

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
/// Whether there is a secret store at all: when there is none, nothing can be kept.
bool isAvailable();
/// Why there is no secret store, when the store can tell (such as no session bus to reach one on);
/// empty when there is one, or when none is installed or running.
QString unavailableReason();
/// Why the latest set or remove (or their async forms) failed, in the store's own words; empty
/// after one that succeeded, or when the store gave no reason.
QString lastFailure();

/// As get, set and remove, answered whenever the store answers; calls are answered in order.
QCoro::Task<std::optional<QString>> getAsync(QString account);
QCoro::Task<bool> setAsync(QString value, QString account);
QCoro::Task<bool> removeAsync(QString account);

/// While deferred, writes and deletes that would first have to load the system's secret store wait
/// (in order) until `deferWrites(false)` or until a read needs the store; see
/// KeychainBackend::deferWrites.
void deferWrites(bool defer);

/// The store in use: the system's secret store unless a test put another one in place.
std::shared_ptr<KeychainBackend> backend();
void setBackend(std::shared_ptr<KeychainBackend> backend);

} // namespace KeychainHelper
