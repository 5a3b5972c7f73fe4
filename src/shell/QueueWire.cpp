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

/// Finds the bounds of a snapshot's parts without decoding any: the top-level object's
/// "interrupts" array and each element in it. Only the structure is checked (strings, nesting,
/// separators); what the parts hold is left to the decoder. Gives up (false) on anything it does
/// not follow plainly, such as a key with an escape in it or a second "interrupts" key, and the
/// caller then reads the line whole.
class SnapshotScanner {
public:
    explicit SnapshotScanner(QByteArrayView text) : m_text(text) {}

    /// Where the interrupts array's value begins and ends (its brackets included).
    qsizetype arrayBegin = -1;
    qsizetype arrayEnd = -1;
    /// Each element's [begin, end).
    QList<std::pair<qsizetype, qsizetype>> elements;

    bool scan()
    {
        skipBlank();
        if (!take('{'))
            return false;
        skipBlank();
        if (take('}'))
            return false;   // no interrupts: the whole reading refuses it
        for (;;) {
            skipBlank();
            const qsizetype keyBegin = m_at;
            bool escaped = false;
            if (!skipString(&escaped) || escaped)
                return false;
            const QByteArrayView key = m_text.sliced(keyBegin + 1, m_at - keyBegin - 2);
            skipBlank();
            if (!take(':'))
                return false;
            skipBlank();
            if (key == "interrupts") {
                if (arrayBegin >= 0 || !scanArray())
                    return false;
            } else if (!skipValue()) {
                return false;
            }
            skipBlank();
            if (take('}'))
                return arrayBegin >= 0 && atEnd();
            if (!take(','))
                return false;
        }
    }

private:
    bool scanArray()
    {
        arrayBegin = m_at;
        if (!take('['))
            return false;
        skipBlank();
        if (!take(']')) {
            for (;;) {
                skipBlank();
                const qsizetype begin = m_at;
                if (!skipValue())
                    return false;
                elements.append({begin, m_at});
                skipBlank();
                if (take(']'))
                    break;
                if (!take(','))
                    return false;
            }
        }
        arrayEnd = m_at;
        return true;
    }

    bool atEnd()
    {
        skipBlank();
        return m_at == m_text.size();
    }

    bool take(char c)
    {
        if (m_at < m_text.size() && m_text.at(m_at) == c) {
            ++m_at;
            return true;
        }
        return false;
    }

    void skipBlank()
    {
        while (m_at < m_text.size()) {
            const char c = m_text.at(m_at);
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_at;
        }
    }

    bool skipString(bool *escaped = nullptr)
    {
        if (!take('"'))
            return false;
        while (m_at < m_text.size()) {
            const char c = m_text.at(m_at++);
            if (c == '"')
                return true;
            if (c == '\\') {
                if (escaped)
                    *escaped = true;
                ++m_at;
            }
        }
        return false;
    }

    /// One value of any kind: a string, an object or array with all it holds, or a bare word
    /// (number, true, false, null) up to the next separator.
    bool skipValue()
    {
        if (m_at >= m_text.size())
            return false;
        const char first = m_text.at(m_at);
        if (first == '"')
            return skipString();
        if (first != '{' && first != '[') {
            const qsizetype begin = m_at;
            while (m_at < m_text.size()) {
                const char c = m_text.at(m_at);
                if (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r')
                    break;
                ++m_at;
            }
            return m_at > begin;
        }
        int depth = 0;
        while (m_at < m_text.size()) {
            const char c = m_text.at(m_at);
            if (c == '"') {
                if (!skipString())
                    return false;
                continue;
            }
            ++m_at;
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0)
                    return true;
            }
        }
        return false;
    }

    QByteArrayView m_text;
    qsizetype m_at = 0;
};

/// A data line's snapshot text: after "data:", without the blanks around it; none for any other
/// line.
std::optional<QByteArrayView> dataOf(QByteArrayView line)
{
    if (!line.startsWith("data:"))
        return std::nullopt;
    qsizetype begin = 5;
    qsizetype end = line.size();
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (begin < end && blank(line.at(begin)))
        ++begin;
    while (end > begin && blank(line.at(end - 1)))
        --end;
    return line.sliced(begin, end - begin);
}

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
    const QByteArray bytes = line.toUtf8();
    const std::optional<QByteArrayView> data = dataOf(bytes);
    if (!data)
        return std::nullopt;
    // Each data line stands alone: one that is not a whole snapshot is skipped.
    try {
        return readSnapshot(data->toByteArray());
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

void LineReader::forget()
{
    m_started = false;
    m_line.clear();
    m_bounds.clear();
    m_known.clear();
}

std::optional<QueueUpdate> LineReader::read(const QByteArray &line)
{
    const std::optional<QByteArrayView> data = dataOf(line);
    if (!data)
        return std::nullopt;
    const qsizetype offset = data->data() - line.constData();
    SnapshotScanner scanner(*data);
    // A line that is not UTF-8 throughout reads as text with its bad bytes replaced, which
    // snapshotFromLine does and the byte scan does not; one not plainly laid out is read whole, as
    // any line could be.
    if (!data->isValidUtf8() || !scanner.scan()) {
        std::optional<Snapshot> snapshot = snapshotFromLine(QString::fromUtf8(line));
        if (!snapshot)
            return std::nullopt;
        forget();
        m_lastDecoded = snapshot->interrupts.size();
        return QueueUpdate(std::move(*snapshot));
    }
    QList<std::pair<qsizetype, qsizetype>> bounds;
    bounds.reserve(scanner.elements.size());
    for (const auto &[begin, end] : std::as_const(scanner.elements))
        bounds.append({offset + begin, end - begin});
    const auto textIn = [](const QByteArray &in, const std::pair<qsizetype, qsizetype> &at) {
        return QByteArray::fromRawData(in.constData() + at.first, at.second);
    };

    try {
        // Everything but the interrupts, read as a snapshot with none.
        QByteArray rest;
        rest.reserve(data->size() - (scanner.arrayEnd - scanner.arrayBegin) + 2);
        rest.append(data->first(scanner.arrayBegin)).append("[]").append(data->sliced(scanner.arrayEnd));
        QueueUpdate update;
        update.snapshot = readSnapshot(rest);

        // The rows that differ from the line before: all of them for the first line, else those
        // between the texts the two lines begin and end with alike.
        const qsizetype before = m_started ? m_bounds.size() : 0;
        const qsizetype now = bounds.size();
        qsizetype first = 0;
        while (first < before && first < now && textIn(m_line, m_bounds.at(first)) == textIn(line, bounds.at(first)))
            ++first;
        qsizetype last = 0;
        while (last < before - first && last < now - first
               && textIn(m_line, m_bounds.at(before - 1 - last)) == textIn(line, bounds.at(now - 1 - last)))
            ++last;

        // Decoded first, so that a line that fails changes nothing.
        QHash<QByteArray, Interrupt> decoded;
        update.inserted.reserve(now - last - first);
        for (qsizetype i = first; i < now - last; ++i) {
            const QByteArray text = textIn(line, bounds.at(i));
            if (const auto known = m_known.constFind(text); known != m_known.constEnd()) {
                update.inserted.append(known->interrupt);
                continue;
            }
            auto made = decoded.constFind(text);
            if (made == decoded.constEnd())
                made = decoded.insert(text, snapshot_reading::Reader<Interrupt>::read(
                                                wire::parse(QByteArray(text.constData(), text.size()))));
            update.inserted.append(*made);
        }

        // The texts that came in count before those that went, so one that moved stays known.
        for (qsizetype i = first; i < now - last; ++i) {
            const QByteArray text = textIn(line, bounds.at(i));
            auto known = m_known.find(text);
            if (known == m_known.end())
                known = m_known.insert(QByteArray(text.constData(), text.size()), Known{decoded.value(text), 0});
            ++known->uses;
        }
        for (qsizetype i = first; i < before - last; ++i) {
            const auto known = m_known.find(textIn(m_line, m_bounds.at(i)));
            if (known != m_known.end() && --known->uses <= 0)
                m_known.erase(known);
        }
        m_lastDecoded = decoded.size();
        m_line = line;
        m_bounds = std::move(bounds);
        if (!m_started) {
            m_started = true;
            update.snapshot.interrupts = std::move(update.inserted);
            update.inserted.clear();
            return update;
        }
        update.whole = false;
        update.from = first;
        update.removed = before - last - first;
        return update;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace QueueWire
