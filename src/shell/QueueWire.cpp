#include "shell/QueueWire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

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

} // namespace

QDateTime wire::Codec<QDateTime>::read(const QJsonValue &v, const QString &path)
{
    const QString text = Codec<QString>::read(v, path);
    static const QRegularExpression form(
        QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(Z|([+-])(\\d{2}):(\\d{2}))$"));
    const QRegularExpressionMatch m = form.match(text);
    const auto number = [&](int group) { return m.captured(group).toInt(); };
    if (m.hasMatch()) {
        const QDate date(number(1), number(2), number(3));
        const QTime time(number(4), number(5), number(6));
        int offset = 0;
        bool offsetOk = true;
        if (m.captured(7) != QLatin1String("Z")) {
            offsetOk = number(9) <= 23 && number(10) <= 59;
            offset = (number(9) * 3600 + number(10) * 60) * (m.captured(8) == QLatin1String("-") ? -1 : 1);
        }
        if (date.isValid() && time.isValid() && offsetOk) {
            const QDateTime moment(date, time, Qt::OffsetFromUTC, offset);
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
    const QJsonValue parsed = wire::parse(json);
    return wire::fromJson<Snapshot>(convertKeys(parsed, keyFromSnakeCase));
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
