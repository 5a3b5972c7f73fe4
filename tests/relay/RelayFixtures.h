#pragma once

// Realistic relay answers kept as JSON files beside the tests, and small helpers around them.

#include "relay/WireCodec.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <stdexcept>

namespace relay_fixtures {

inline QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(ORVANTA_SOURCE_ROOT "/tests/relay/fixtures/") + name);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("missing fixture " + name.toStdString());
    return file.readAll();
}

inline QJsonValue fixtureJson(const QString &name)
{
    return wire::parse(fixture(name));
}

inline QByteArray compact(const QJsonValue &value)
{
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

/// Parses a JSON text written in a test; a typo in it fails loudly.
inline QJsonValue json(const QByteArray &text)
{
    return wire::parse(text);
}

/// The value with every null-valued key removed, at any depth: what a reader that takes null as
/// absent gives back when it writes the value again.
inline QJsonValue withoutNulls(const QJsonValue &value)
{
    if (value.isObject()) {
        QJsonObject out;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!it.value().isNull())
                out.insert(it.key(), withoutNulls(it.value()));
        }
        return out;
    }
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue &element : value.toArray())
            out.append(withoutNulls(element));
        return out;
    }
    return value;
}

} // namespace relay_fixtures
