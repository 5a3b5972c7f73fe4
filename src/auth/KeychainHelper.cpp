/*
 * Every call goes through one replaceable KeychainBackend under the fixed service name. get
 * returns text only when the item reads back ok and its bytes decode as UTF-8 without error. A
 * missing item, a failed read and undecodable data all come back as absent. A missing item counts
 * as a successful remove.
 */
#include "auth/KeychainHelper.h"

#include "platform/KeychainBackend.h"

#include <QStringDecoder>

namespace KeychainHelper {

namespace {

std::shared_ptr<KeychainBackend> &current()
{
    // The backend is created on the first call. setBackend assigns through this returned
    // reference, so every later get, set and remove uses the replacement.
    static std::shared_ptr<KeychainBackend> instance = std::make_shared<QtKeychainBackend>();
    return instance;
}

QString serviceName()
{
    return QString::fromLatin1(service);
}

} // namespace

std::optional<QString> get(const QString &account)
{
    const KeychainBackend::Item item = current()->read(serviceName(), account);
    if (item.status != KeychainBackend::Status::ok)
        return std::nullopt;
    // A leading byte-order mark is part of the stored text, not a marker to drop.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // The decoder is stateless and made fresh for each read, so one item's bytes never affect how
    // the next item decodes.
    QString text = decoder.decode(item.data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

bool set(const QString &value, const QString &account)
{
    return current()->write(serviceName(), account, value.toUtf8()) == KeychainBackend::Status::ok;
}

bool remove(const QString &account)
{
    const KeychainBackend::Status status = current()->remove(serviceName(), account);
    return status == KeychainBackend::Status::ok || status == KeychainBackend::Status::notFound;
}

std::shared_ptr<KeychainBackend> backend()
{
    return current();
}

void setBackend(std::shared_ptr<KeychainBackend> backend)
{
    current() = std::move(backend);
}

} // namespace KeychainHelper
