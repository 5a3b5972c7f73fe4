/*
 * Turns a missing client of the moment into a thrown RelayError.
 */
#include "relay/ClientSource.h"

#include "relay/RelayError.h"

RelayClientPtr ClientSource::required() const
{
    RelayClientPtr client = (*this)();
    if (!client)
        throw RelayError(QStringLiteral("not signed in"));
    return client;
}
