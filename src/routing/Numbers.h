#pragma once

// Numbers as the router screens read and write them: typed text read in the C locale with the
// whole text consumed, the shortest text that reads back as the same double, the money and
// percent formats, and conversions to 64-bit integers that saturate instead of overflowing.

#include <QJsonValue>
#include <QString>

#include <optional>

namespace routing {

/// A whole number: an optional "+" or "-" and one or more ASCII digits, nothing else, within
/// the signed 64-bit range. No trimming: white space anywhere makes the text unreadable.
std::optional<qint64> readWholeNumber(const QString &text);

/// A decimal number: the whole text as strtod reads it in the C locale (sign, digits, point,
/// exponent; hexadecimal forms, "inf" and "nan" in any case too). White space before it or
/// anything after it, and the empty text, make it unreadable.
std::optional<double> readDecimal(const QString &text);

/// The shortest text that reads back as the same double, written the way Python's repr does:
/// integral values keep ".0" (1.0), exponents from 1e16 up and below 1e-4 (1e-05, 1e+16).
QString shortestDouble(double value);

/// "$" followed by the value with `decimals` decimals, a full stop, no grouping, no locale.
QString money(double value, int decimals);

/// The value with `decimals` decimals in the C locale ("%.1f").
QString fixed(double value, int decimals);

/// Truncation toward zero, saturating at the 64-bit limits; NaN gives 0.
qint64 truncatedInt64(double value);

/// Rounding to the nearest whole number, halves away from zero, saturating; NaN gives 0.
qint64 roundedInt64(double value);

/// rate × 100 truncated toward zero (saturating), followed by "%": 0.29 gives "28%".
QString percent(double rate);

/// a + b, held at the 64-bit limits instead of wrapping.
qint64 saturatingAdd(qint64 a, qint64 b);

/// A JSON number as a 64-bit integer: integral values in range as they are, larger ones held at
/// the limits, fractions truncated toward zero; anything that is not a number gives nothing.
std::optional<qint64> jsonInt64Saturating(const QJsonValue &value);

} // namespace routing
