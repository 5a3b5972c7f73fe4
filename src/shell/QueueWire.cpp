#include "shell/QueueWire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHash>

#include <array>
#include <tuple>
#include <type_traits>

namespace {

template<class Convert>
QJsonValue convertKeys(const QJsonValue &value, const Convert &convert)
{
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        QJsonObject out;
        for (auto it = object.begin(); it != object.end(); ++it)
            out.insert(convert(it.key()), convertKeys(it.value(), convert));
        return out;
    }
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        QJsonArray out;
        for (const QJsonValue &element : array)
            out.append(convertKeys(element, convert));
        return out;
    }
    return value;
}

/// Snapshot reading without the general codec's bookkeeping: keys are converted object by object
/// as they are matched to fields (no converted copy of the whole document), and no description of
/// where a value sits is built, since a line that fails is skipped without a report. The rules
/// are the codec's: missing or null required fields, wrong types, fractions or numbers out of
/// range, unknown kind texts and other date forms all fail the line; unknown keys are ignored;
/// when two keys convert to the same field, the later one in the object's order holds.
namespace snapshot_reading {

[[noreturn]] void refuse()
{
    throw wire::JsonDecodeError(QStringLiteral("the line does not hold a snapshot"));
}

// Every interrupt of every snapshot carries the same few keys: each is converted once per thread.
// The memo is let go when a peer sends more distinct keys than any snapshot has.
QString convertedKey(const QString &key)
{
    if (!key.contains(QLatin1Char('_')))
        return key;
    thread_local QHash<QString, QString> converted;
    const auto found = converted.constFind(key);
    if (found != converted.constEnd())
        return *found;
    if (converted.size() >= 1024)
        converted.clear();
    return *converted.insert(key, QueueWire::keyFromSnakeCase(key));
}

template<class T>
struct Reader;

template<>
struct Reader<QString> {
    static QString read(const QJsonValue &v)
    {
        if (!v.isString())
            refuse();
        return v.toString();
    }
};

template<>
struct Reader<qint64> {
    static qint64 read(const QJsonValue &v)
    {
        if (!v.isDouble())
            refuse();
        // toInteger answers its default for fractions and values out of range.
        const qint64 a = v.toInteger(0);
        if (a != v.toInteger(1))
            refuse();
        return a;
    }
};

template<>
struct Reader<QDateTime> {
    static QDateTime read(const QJsonValue &v) { return wire::Codec<QDateTime>::read(v, QString()); }
};

template<wire::WireEnum E>
struct Reader<E> {
    static E read(const QJsonValue &v)
    {
        const QString text = Reader<QString>::read(v);
        for (const auto &[value, name] : wire::EnumTexts<E>::texts) {
            if (text == QLatin1String(name))
                return value;
        }
        refuse();
    }
};

template<class T>
struct Reader<std::optional<T>> {
    static std::optional<T> read(const QJsonValue &v)
    {
        if (v.isNull() || v.isUndefined())
            return std::nullopt;
        return Reader<T>::read(v);
    }
};

template<class T>
struct Reader<QList<T>> {
    static QList<T> read(const QJsonValue &v)
    {
        if (!v.isArray())
            refuse();
        const QJsonArray array = v.toArray();
        QList<T> out;
        out.reserve(array.size());
        for (const QJsonValue &element : array)
            out.append(Reader<T>::read(element));
        return out;
    }
};

template<class T>
struct IsOptional : std::false_type {};
template<class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template<wire::Record R>
struct Reader<R> {
    using Fields = decltype(R::wireFields());
    static constexpr size_t kCount = std::tuple_size_v<Fields>;

    static const QHash<QString, int> &fieldIndex()
    {
        static const QHash<QString, int> index = [] {
            QHash<QString, int> made;
            int i = 0;
            std::apply([&](const auto &...fields) { ((made.insert(QString::fromLatin1(fields.key), i++)), ...); },
                       R::wireFields());
            return made;
        }();
        return index;
    }

    static R read(const QJsonValue &v)
    {
        if (!v.isObject())
            refuse();
        const QJsonObject object = v.toObject();
        const QHash<QString, int> &index = fieldIndex();
        std::array<QJsonValue, kCount> slots;
        slots.fill(QJsonValue(QJsonValue::Undefined));
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            const auto found = index.constFind(convertedKey(it.key()));
            if (found != index.constEnd())
                slots[size_t(*found)] = it.value();
        }
        R record{};
        size_t at = 0;
        std::apply([&](const auto &...fields) { (readField(record, fields, slots[at++]), ...); }, R::wireFields());
        return record;
    }

    template<class Owner, class T>
    static void readField(R &record, const wire::Field<Owner, T> &field, const QJsonValue &value)
    {
        if constexpr (!IsOptional<T>::value) {
            if (value.isUndefined() || value.isNull())
                refuse();
        }
        record.*(field.member) = Reader<T>::read(value);
    }
};

} // namespace snapshot_reading

} // namespace

QDateTime wire::Codec<QDateTime>::read(const QJsonValue &v, const QString &path)
{
    // "yyyy-MM-ddTHH:mm:ss" then "Z" or "+HH:mm" / "-HH:mm"; read by hand, as every interrupt
    // of every snapshot carries one.
    const QString text = Codec<QString>::read(v, path);
    const auto digits = [&](qsizetype at, qsizetype count, int &out) {
        out = 0;
        for (qsizetype i = at; i < at + count; ++i) {
            const char16_t c = text.at(i).unicode();
            if (c < u'0' || c > u'9')
                return false;
            out = out * 10 + int(c - u'0');
        }
        return true;
    };
    const auto is = [&](qsizetype at, char16_t c) { return text.at(at).unicode() == c; };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool ok = (text.size() == 20 || text.size() == 25) && digits(0, 4, year) && is(4, u'-') && digits(5, 2, month)
        && is(7, u'-') && digits(8, 2, day) && is(10, u'T') && digits(11, 2, hour) && is(13, u':')
        && digits(14, 2, minute) && is(16, u':') && digits(17, 2, second);
    int offset = 0;
    if (ok && text.size() == 20) {
        ok = is(19, u'Z');
    } else if (ok) {
        int offsetHours = 0, offsetMinutes = 0;
        ok = (is(19, u'+') || is(19, u'-')) && digits(20, 2, offsetHours) && is(22, u':')
            && digits(23, 2, offsetMinutes) && offsetHours <= 23 && offsetMinutes <= 59;
        offset = (offsetHours * 3600 + offsetMinutes * 60) * (is(19, u'-') ? -1 : 1);
    }
    if (ok) {
        const QDate date(year, month, day);
        const QTime time(hour, minute, second);
        if (date.isValid() && time.isValid()) {
            const QDateTime moment = offset == 0 ? QDateTime(date, time, Qt::UTC)
                                                 : QDateTime(date, time, Qt::OffsetFromUTC, offset);
            if (moment.isValid())
                return moment.toUTC();
        }
    }
    throw JsonDecodeError(
        QStringLiteral("%1 is not an internet date-time with whole seconds").arg(detail::where(path)));
}

QJsonValue wire::Codec<QDateTime>::write(const QDateTime &v, const QString &path)
{
    if (!v.isValid())
        throw JsonEncodeError(QStringLiteral("%1 is not a valid point in time").arg(detail::where(path)));
    return v.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}

namespace QueueWire {

QString keyFromSnakeCase(const QString &key)
{
    if (!key.contains(QLatin1Char('_')))
        return key;
    qsizetype first = 0;
    while (first < key.size() && key.at(first) == QLatin1Char('_'))
        ++first;
    if (first == key.size())
        return key;
    qsizetype last = key.size() - 1;
    while (last > first && key.at(last) == QLatin1Char('_'))
        --last;
    const QString core = key.mid(first, last - first + 1);
    const QStringList pieces = core.split(QLatin1Char('_'), Qt::SkipEmptyParts);
    if (pieces.size() <= 1)
        return key;
    QString joined = pieces.first().toLower();
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QString &piece = pieces.at(i);
        joined += piece.left(1).toUpper() + piece.mid(1).toLower();
    }
    return key.left(first) + joined + key.mid(last + 1);
}

QString keyToSnakeCase(const QString &name)
{
    QString out;
    out.reserve(name.size() + 4);
    for (const QChar c : name) {
        if (c.isUpper()) {
            out += QLatin1Char('_');
            out += c.toLower();
        } else {
            out += c;
        }
    }
    return out;
}

Snapshot readSnapshot(const QByteArray &json)
{
    return snapshot_reading::Reader<Snapshot>::read(wire::parse(json));
}

QByteArray writeVerdict(const Verdict &verdict)
{
    const QJsonValue written = convertKeys(wire::toJson(verdict), keyToSnakeCase);
    return QJsonDocument(written.toObject()).toJson(QJsonDocument::Compact);
}

std::optional<Snapshot> snapshotFromLine(const QString &line)
{
    if (!line.startsWith(QLatin1String("data:")))
        return std::nullopt;
    qsizetype begin = 5;
    qsizetype end = line.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(line.at(begin)))
        ++begin;
    while (end > begin && blank(line.at(end - 1)))
        --end;
    const QString data = line.mid(begin, end - begin);
    // Each data line stands alone: one that is not a whole snapshot is skipped.
    try {
        return readSnapshot(data.toUtf8());
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace QueueWire
