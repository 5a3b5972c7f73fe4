/*
 * Pins the number helpers the routing code uses to read and write text. Whole numbers and decimals
 * must be the entire text, decimals are read the way strtod reads them in the C locale whatever
 * the process locale is, doubles print as the shortest text that reads back unchanged, and the
 * integer conversions clamp to the qint64 range instead of overflowing.
 */
#include "routing/Numbers.h"

#include <gtest/gtest.h>

#include <QJsonValue>

#include <cmath>
#include <limits>

using namespace routing;

// Only an optional sign and ASCII digits pass. The two values one past each qint64 limit give
// nullopt rather than a wrapped number, and "-0" is plain 0.
TEST(Numbers, WholeNumbersAreSignAndDigitsWithinSixtyFourBits)
{
    const struct {
        const char *text;
        std::optional<qint64> value;
    } cases[] = {
        {"8000", 8000},
        {"+12", 12},
        {"-0", 0},
        {"-100", -100},
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1,000", std::nullopt},
        {" 8000", std::nullopt},
        {"8000 ", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"\xd9\xa1\xd9\xa2", std::nullopt},   // Arabic-Indic digits
    };
    for (const auto &c : cases)
        EXPECT_EQ(readWholeNumber(QString::fromUtf8(c.text)), c.value) << c.text;
}

// Whatever strtod accepts is accepted, hex floats included ("0x1p3" is 1 × 2³ = 8). Surrounding
// whitespace or any unread rest, such as "USD" or a second point, rejects the whole text.
TEST(Numbers, DecimalsAreTheWholeTextAsStrtodReadsItInTheCLocale)
{
    const struct {
        const char *text;
        std::optional<double> value;
    } cases[] = {
        {"0.05", 0.05},  {"1e3", 1000},   {"+.5", 0.5},  {"-1", -1},          {"0x1p3", 8},
        {"25", 25},      {"1E-2", 0.01},  {"", std::nullopt},                  {" 0.05", std::nullopt},
        {"0.05 ", std::nullopt},          {"abc", std::nullopt},               {"5USD", std::nullopt},
        {"0,05", std::nullopt},           {"1.2.3", std::nullopt},             {"\xc2\xa0" "1", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(readDecimal(QString::fromUtf8(c.text)), c.value) << c.text;
    EXPECT_TRUE(std::isinf(*readDecimal(QStringLiteral("inf"))));
    EXPECT_TRUE(std::isinf(*readDecimal(QStringLiteral("-INFINITY"))));
    EXPECT_TRUE(std::isnan(*readDecimal(QStringLiteral("NaN"))));
    // A C-string parse would stop at the NUL after "1", so this text is rejected only because the
    // whole QString length is checked.
    EXPECT_FALSE(readDecimal(QStringLiteral("1\u00002")));
}

TEST(Numbers, DecimalsIgnoreTheUsersLocale)
{
    // The next setlocale call can overwrite the name it returns, so the name is copied first. A
    // failed EXPECT does not return, so the restore below still runs.
    const char *previous = setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    if (!setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        GTEST_SKIP() << "no German locale on this machine";
    EXPECT_EQ(readDecimal(QStringLiteral("0.05")), 0.05);
    EXPECT_FALSE(readDecimal(QStringLiteral("0,05")));
    EXPECT_EQ(fixed(0.5, 2), QStringLiteral("0.50"));
    setlocale(LC_NUMERIC, saved.c_str());
}

// Integral values keep a ".0". Exponent form starts below 1e-4 and at 1e16, with at least two
// exponent digits. The second check proves each text reads back to the same double.
TEST(Numbers, ShortestTextReadsBackAsTheSameDouble)
{
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {0.05, "0.05"},          {1, "1.0"},
        {0.00001, "1e-05"},      {0.0001, "0.0001"},
        {0.1 + 0.2, "0.30000000000000004"},
        {25, "25.0"},            {-0.0, "-0.0"},
        {0, "0.0"},              {1e16, "1e+16"},
        {123456789012345.0, "123456789012345.0"},
        {1.5e300, "1.5e+300"},   {-2.5e-7, "-2.5e-07"},
        {12345678901234567890.0, "1.2345678901234567e+19"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(shortestDouble(c.value), QString::fromLatin1(c.text)) << c.text;
        EXPECT_EQ(readDecimal(shortestDouble(c.value)), c.value) << c.text;
    }
    EXPECT_EQ(shortestDouble(std::numeric_limits<double>::infinity()), QStringLiteral("inf"));
}

TEST(Numbers, PercentTruncatesAndSaturates)
{
    // Values are scaled by 100 and truncated toward zero, so 0.125 gives 12.5, shown as 12, and
    // -0.019 gives -1.9, shown as -1. Values far out of range clamp to the qint64 limits, and NaN
    // shows 0.
    EXPECT_EQ(percent(0.125), QStringLiteral("12%"));
    EXPECT_EQ(percent(0.29), QStringLiteral("28%"));   // 28.999999999999996
    EXPECT_EQ(percent(1.0), QStringLiteral("100%"));
    EXPECT_EQ(percent(-0.019), QStringLiteral("-1%"));
    EXPECT_EQ(percent(1e300), QStringLiteral("9223372036854775807%"));
    EXPECT_EQ(percent(-1e300), QStringLiteral("-9223372036854775808%"));
    EXPECT_EQ(percent(std::nan("")), QStringLiteral("0%"));
}

TEST(Numbers, MoneyAndRounding)
{
    // roundedInt64 rounds halves away from zero. As a double, 9223372036854775807.0 is really
    // 2^63, one past the qint64 maximum, so truncation clamps it.
    EXPECT_EQ(money(0.5, 4), QStringLiteral("$0.5000"));
    EXPECT_EQ(money(12.345678, 4), QStringLiteral("$12.3457"));
    EXPECT_EQ(money(0.0012345, 5), QStringLiteral("$0.00123"));
    EXPECT_EQ(money(25, 2), QStringLiteral("$25.00"));
    EXPECT_EQ(money(1234567.5, 2), QStringLiteral("$1234567.50"));
    EXPECT_EQ(roundedInt64(812.5), 813);
    EXPECT_EQ(roundedInt64(-2.5), -3);
    EXPECT_EQ(roundedInt64(1e30), std::numeric_limits<qint64>::max());
    EXPECT_EQ(truncatedInt64(9223372036854775807.0), std::numeric_limits<qint64>::max());
}

TEST(Numbers, IntegerSumsAndJsonNumbersSaturate)
{
    const qint64 max = std::numeric_limits<qint64>::max();
    const qint64 min = std::numeric_limits<qint64>::min();
    // max plus min is -1, which is in range, so only real overflow saturates. JSON doubles are
    // truncated (2.9 to 2) and clamped, while strings and null give nullopt.
    EXPECT_EQ(saturatingAdd(1200, 334), 1534);
    EXPECT_EQ(saturatingAdd(max, 1), max);
    EXPECT_EQ(saturatingAdd(min, -1), min);
    EXPECT_EQ(saturatingAdd(max, min), -1);
    EXPECT_EQ(jsonInt64Saturating(QJsonValue(42)), 42);
    EXPECT_EQ(jsonInt64Saturating(QJsonValue(1e300)), max);
    EXPECT_EQ(jsonInt64Saturating(QJsonValue(-1e300)), min);
    EXPECT_EQ(jsonInt64Saturating(QJsonValue(2.9)), 2);
    EXPECT_EQ(jsonInt64Saturating(QJsonValue(QStringLiteral("1"))), std::nullopt);
    EXPECT_EQ(jsonInt64Saturating(QJsonValue()), std::nullopt);
}
