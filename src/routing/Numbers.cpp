/*
 * Reads and writes numbers in the C locale whatever the user's locale is. Integer text is parsed
 * by hand with an overflow check, and decimal text goes through strtod_l with one locale made
 * once. Doubles are printed from std::to_chars' shortest digits, and double-to-integer conversions
 * clamp at the 64-bit limits, where an out-of-range cast would be undefined.
 */
#include "routing/Numbers.h"

#include <QByteArray>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace routing {

namespace {

locale_t cLocale()
{
    // Made once, kept for the life of the program.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Doubles at or above this cannot be cast to qint64. -2^63 itself still can, which is why the
// lower test is strict.
constexpr double kInt64Upper = 9223372036854775808.0;   // 2^63, the first double above the range

} // namespace

std::optional<qint64> readWholeNumber(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    qsizetype i = 0;
    bool negative = false;
    if (text[0] == QLatin1Char('+') || text[0] == QLatin1Char('-')) {
        negative = text[0] == QLatin1Char('-');
        i = 1;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulated as a negative number, whose range reaches one further than the positive one.
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // The bound keeps value * 10 - digit at or above the minimum; any value below it would
        // overflow.
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // Example: "9223372036854775808" reaches the minimum, which has no positive counterpart,
        // so it gives nothing; "-" followed by the same digits keeps it.
        if (value == std::numeric_limits<qint64>::min())
            return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<double> readDecimal(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    for (const QChar c : text) {
        // strtod skips leading white space and reads only ASCII; anything else cannot be a number.
        if (c.unicode() > 0x7e || c.unicode() <= 0x20)
            return std::nullopt;
    }
    const QByteArray bytes = text.toLatin1();
    char *end = nullptr;
    const double value = strtod_l(bytes.constData(), &end, cLocale());
    // Trailing text that was not read, or nothing read at all, makes the whole text unreadable.
    if (end != bytes.constData() + bytes.size() || end == bytes.constData())
        return std::nullopt;
    return value;
}

QString shortestDouble(double value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    char buffer[64];
    // Scientific form with no precision gives the shortest digits that read back as the same
    // value.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string scientific(buffer, result.ptr);
    // "d.ddde±XX": the shortest digits and the decimal exponent.
    const auto e = scientific.find('e');
    std::string mantissa = scientific.substr(0, e);
    const int exponent = std::stoi(scientific.substr(e + 1));
    const bool negative = mantissa[0] == '-';
    if (negative)
        mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa) {
        if (c != '.')
            digits += c;
    }
    std::string out;
    // Example: 123.0 gives "1.23e+02", so the digits are "123" with the point after three of them,
    // giving "123.0". 1200.0 gives the digits "12", padded to "1200.0". 0.005 gives "5e-03", so
    // the point is at -2, giving "0.005".
    if (exponent >= -5 && exponent < 16) {
        const int pointAt = exponent + 1;   // digits before the point
        if (pointAt <= 0) {
            out = "0." + std::string(-pointAt, '0') + digits;
        } else if (pointAt >= static_cast<int>(digits.size())) {
            out = digits + std::string(pointAt - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, pointAt) + "." + digits.substr(pointAt);
        }
    }
    // An exponent of -5 also passes the test above and is rewritten here, so fixed form covers
    // only -4 through 15. Example: 1e16 gives "1e+16".
    if (exponent < -4 || exponent >= 16) {
        out = digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        const int magnitude = std::abs(exponent);
        out += exponent < 0 ? "e-" : "e+";
        if (magnitude < 10)
            out += '0';
        out += std::to_string(magnitude);
    }
    if (negative)
        out.insert(out.begin(), '-');
    return QString::fromLatin1(out.data(), static_cast<qsizetype>(out.size()));
}

QString fixed(double value, int decimals)
{
    // QString::asprintf formats numbers in the C locale whatever the user's locale is.
    return QString::asprintf("%.*f", decimals, value);
}

QString money(double value, int decimals)
{
    return QLatin1Char('$') + fixed(value, decimals);
}

qint64 truncatedInt64(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= kInt64Upper)
        return std::numeric_limits<qint64>::max();
    if (value < -kInt64Upper)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(std::trunc(value));
}

qint64 roundedInt64(double value)
{
    // std::round sends halves away from zero before the clamp: 2.5 gives 3, and -2.5 gives -3.
    return truncatedInt64(std::round(value));
}

QString percent(double rate)
{
    // The product is truncated, so 0.29, whose product lands just below 29, gives 28%.
    return QString::number(truncatedInt64(rate * 100)) + QLatin1Char('%');
}

qint64 saturatingAdd(qint64 a, qint64 b)
{
    qint64 sum = 0;
    // Overflow needs both operands to share one sign, so a's sign tells which limit was passed.
    if (__builtin_add_overflow(a, b, &sum))
        return a < 0 ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    return sum;
}

std::optional<qint64> jsonInt64Saturating(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    return truncatedInt64(value.toDouble());
}

} // namespace routing
