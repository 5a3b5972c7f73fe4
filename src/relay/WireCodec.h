#pragma once

// The one JSON codec of the relay's wire records.
//
// A record is a plain struct that lists its fields once:
//
//     struct RelayUser {
//         QString id;
//         QString email;
//         bool operator==(const RelayUser &) const = default;
//         static constexpr auto wireFields() {
//             return std::make_tuple(wire::field("id", &RelayUser::id),
//                                    wire::field("email", &RelayUser::email));
//         }
//     };
//
// A record that extends another derives from it and appends its own fields to the other's list
// (std::tuple_cat): fields of a base record apply to the derived one.
//
// Reading: a non-optional field must be present, not null and of its JSON type, or the whole
// read fails; an optional (std::optional) field that is missing or null reads as absent; keys a
// record does not declare are ignored; integers are 64-bit and reject fractions.
// Writing: compact, absent optionals are left out, a non-finite double fails the write.
// Enumerations over texts specialise `wire::EnumTexts`; records with rules of their own
// specialise `wire::Codec` directly.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>

#include <array>
#include <cmath>
#include <concepts>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

namespace wire {

/// An answer that does not read as the record asked for.
class JsonDecodeError : public std::runtime_error {
public:
    explicit JsonDecodeError(const QString &detail)
        : std::runtime_error(("The relay's answer could not be read: " + detail + ".").toStdString())
    {}
};

/// A request body that cannot be written (a value JSON cannot hold).
class JsonEncodeError : public std::runtime_error {
public:
    explicit JsonEncodeError(const QString &detail)
        : std::runtime_error(("The request could not be written: " + detail + ".").toStdString())
    {}
};

template<class Owner, class T>
struct Field {
    const char *key;
    T Owner::*member;
};

template<class Owner, class T>
constexpr Field<Owner, T> field(const char *key, T Owner::*member)
{
    return {key, member};
}

template<class T>
concept Record = requires { T::wireFields(); };

/// Texts of an enumeration, in declaration order: `static constexpr std::array<std::pair<E,
/// const char *>, N> texts`.
template<class E>
struct EnumTexts;

template<class E>
concept WireEnum = std::is_enum_v<E> && requires { EnumTexts<E>::texts; };

template<class T>
struct Codec;

namespace detail {

inline QString where(const QString &path)
{
    return path.isEmpty() ? QStringLiteral("the answer") : QStringLiteral("\"%1\"").arg(path);
}

inline QString join(const QString &path, const QString &key)
{
    return path.isEmpty() ? key : path + '.' + key;
}

inline QString index(const QString &path, qsizetype i)
{
    return QStringLiteral("%1[%2]").arg(path).arg(i);
}

[[noreturn]] inline void wrongType(const QString &path, const char *expected)
{
    throw JsonDecodeError(QStringLiteral("%1 is not %2").arg(where(path), QLatin1String(expected)));
}

template<class T>
struct IsOptional : std::false_type {};
template<class T>
struct IsOptional<std::optional<T>> : std::true_type {};

} // namespace detail

template<>
struct Codec<QString> {
    static QString read(const QJsonValue &v, const QString &path)
    {
        if (!v.isString())
            detail::wrongType(path, "a text");
        return v.toString();
    }
    static QJsonValue write(const QString &v, const QString &) { return v; }
};

template<>
struct Codec<bool> {
    static bool read(const QJsonValue &v, const QString &path)
    {
        if (!v.isBool())
            detail::wrongType(path, "a boolean");
        return v.toBool();
    }
    static QJsonValue write(bool v, const QString &) { return v; }
};

template<>
struct Codec<qint64> {
    static qint64 read(const QJsonValue &v, const QString &path)
    {
        if (!v.isDouble())
            detail::wrongType(path, "an integer");
        // toInteger answers its default for fractions and values out of range; two different
        // defaults tell those apart from a real value.
        const qint64 a = v.toInteger(0);
        const qint64 b = v.toInteger(1);
        if (a != b)
            detail::wrongType(path, "a whole number in the 64-bit range");
        return a;
    }
    static QJsonValue write(qint64 v, const QString &) { return v; }
};

template<>
struct Codec<double> {
    static double read(const QJsonValue &v, const QString &path)
    {
        if (!v.isDouble())
            detail::wrongType(path, "a number");
        return v.toDouble();
    }
    static QJsonValue write(double v, const QString &path)
    {
        if (!std::isfinite(v))
            throw JsonEncodeError(QStringLiteral("%1 is not a finite number").arg(detail::where(path)));
        return v;
    }
};

/// Free-form JSON kept as it came.
template<>
struct Codec<QJsonValue> {
    static QJsonValue read(const QJsonValue &v, const QString &) { return v; }
    static QJsonValue write(const QJsonValue &v, const QString &) { return v; }
};

template<>
struct Codec<QJsonObject> {
    static QJsonObject read(const QJsonValue &v, const QString &path)
    {
        if (!v.isObject())
            detail::wrongType(path, "an object");
        return v.toObject();
    }
    static QJsonValue write(const QJsonObject &v, const QString &) { return v; }
};

template<class T>
struct Codec<std::optional<T>> {
    static std::optional<T> read(const QJsonValue &v, const QString &path)
    {
        if (v.isNull() || v.isUndefined())
            return std::nullopt;
        return Codec<T>::read(v, path);
    }
    static QJsonValue write(const std::optional<T> &v, const QString &path)
    {
        return v ? Codec<T>::write(*v, path) : QJsonValue(QJsonValue::Null);
    }
};

template<class T>
struct Codec<QList<T>> {
    static QList<T> read(const QJsonValue &v, const QString &path)
    {
        if (!v.isArray())
            detail::wrongType(path, "a list");
        const QJsonArray array = v.toArray();
        QList<T> out;
        out.reserve(array.size());
        for (qsizetype i = 0; i < array.size(); ++i)
            out.append(Codec<T>::read(array.at(i), detail::index(path, i)));
        return out;
    }
    static QJsonValue write(const QList<T> &v, const QString &path)
    {
        QJsonArray array;
        for (qsizetype i = 0; i < v.size(); ++i)
            array.append(Codec<T>::write(v.at(i), detail::index(path, i)));
        return array;
    }
};

template<class T>
struct Codec<QMap<QString, T>> {
    static QMap<QString, T> read(const QJsonValue &v, const QString &path)
    {
        if (!v.isObject())
            detail::wrongType(path, "an object");
        const QJsonObject object = v.toObject();
        QMap<QString, T> out;
        for (auto it = object.begin(); it != object.end(); ++it)
            out.insert(it.key(), Codec<T>::read(it.value(), detail::join(path, it.key())));
        return out;
    }
    static QJsonValue write(const QMap<QString, T> &v, const QString &path)
    {
        QJsonObject object;
        for (auto it = v.begin(); it != v.end(); ++it)
            object.insert(it.key(), Codec<T>::write(it.value(), detail::join(path, it.key())));
        return object;
    }
};

template<WireEnum E>
struct Codec<E> {
    static E read(const QJsonValue &v, const QString &path)
    {
        const QString text = Codec<QString>::read(v, path);
        for (const auto &[value, name] : EnumTexts<E>::texts) {
            if (text == QLatin1String(name))
                return value;
        }
        throw JsonDecodeError(QStringLiteral("%1 holds the unknown value \"%2\"").arg(detail::where(path), text));
    }
    static QJsonValue write(E v, const QString &) { return QString::fromLatin1(textOf(v)); }
    static const char *textOf(E v)
    {
        for (const auto &[value, name] : EnumTexts<E>::texts) {
            if (value == v)
                return name;
        }
        return "";
    }
};

/// The text of an enumeration value, as it travels.
template<WireEnum E>
QString enumText(E value)
{
    return QString::fromLatin1(Codec<E>::textOf(value));
}

template<Record R>
struct Codec<R> {
    static R read(const QJsonValue &v, const QString &path)
    {
        if (!v.isObject())
            detail::wrongType(path, "an object");
        const QJsonObject object = v.toObject();
        R record{};
        std::apply([&](const auto &...fields) { (readField(object, record, fields, path), ...); }, R::wireFields());
        return record;
    }

    static QJsonValue write(const R &record, const QString &path)
    {
        QJsonObject object;
        std::apply([&](const auto &...fields) { (writeField(object, record, fields, path), ...); }, R::wireFields());
        return object;
    }

private:
    template<class Owner, class T>
        requires std::is_base_of_v<Owner, R>
    static void readField(const QJsonObject &object, R &record, const Field<Owner, T> &f, const QString &path)
    {
        const QString key = QString::fromLatin1(f.key);
        const QString at = detail::join(path, key);
        const QJsonValue value = object.value(key);
        if constexpr (detail::IsOptional<T>::value) {
            record.*(f.member) = Codec<T>::read(value, at);
        } else {
            if (value.isUndefined())
                throw JsonDecodeError(QStringLiteral("the key \"%1\" is missing").arg(at));
            if (value.isNull())
                throw JsonDecodeError(QStringLiteral("the key \"%1\" is null").arg(at));
            record.*(f.member) = Codec<T>::read(value, at);
        }
    }

    template<class Owner, class T>
        requires std::is_base_of_v<Owner, R>
    static void writeField(QJsonObject &object, const R &record, const Field<Owner, T> &f, const QString &path)
    {
        const QString key = QString::fromLatin1(f.key);
        const T &value = record.*(f.member);
        if constexpr (detail::IsOptional<T>::value) {
            if (!value)
                return;
        }
        object.insert(key, Codec<T>::write(value, detail::join(path, key)));
    }
};

/// Reads a JSON value as T.
template<class T>
T fromJson(const QJsonValue &value)
{
    return Codec<T>::read(value, QString());
}

/// Writes T as a JSON value.
template<class T>
QJsonValue toJson(const T &value)
{
    return Codec<T>::write(value, QString());
}

/// Parses bytes as one JSON document (an object or a list).
inline QJsonValue parse(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        if (bytes.trimmed().isEmpty())
            throw JsonDecodeError(QStringLiteral("the answer is empty"));
        throw JsonDecodeError(QStringLiteral("the answer is not valid JSON (%1 at offset %2)")
                                  .arg(error.errorString())
                                  .arg(error.offset));
    }
    if (document.isArray())
        return document.array();
    return document.object();
}

/// Reads bytes as T.
template<class T>
T decode(const QByteArray &bytes)
{
    return fromJson<T>(parse(bytes));
}

/// Writes T as compact JSON bytes; T must write as an object or a list.
template<class T>
QByteArray encode(const T &value)
{
    const QJsonValue json = toJson(value);
    if (json.isArray())
        return QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact);
    return QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact);
}

} // namespace wire
