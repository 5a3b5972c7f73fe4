// Texts of the provider screens and the parsing of their number fields.

#include "Lanes.h"

#include "providers/ProviderFormat.h"

#include <QRegularExpression>

#include <cmath>

using namespace ProviderFormat;

// routeLine upper-cases id, routing model, service tier and protocol title joined by a middle dot;
// with no routing model the id repeats, and with no tier DEFAULT shows. costLine prints the
// context window and both costs with three decimals.
TEST(ProviderFormat, RouteAndCostLines)
{
    ProviderProfile lane = wellFormedLane(QStringLiteral("acme/model-a"));
    EXPECT_EQ(routeLine(lane), QStringLiteral("ACME/MODEL-A · ACME/MODEL-A · DEFAULT · OPENAI CHAT"));
    lane.routing_model = QStringLiteral("acme/model");
    lane.service_tier = QStringLiteral("flex");
    lane.protocol_name = GatewayProtocol::anthropicMessages;
    EXPECT_EQ(routeLine(lane), QStringLiteral("ACME/MODEL-A · ACME/MODEL · FLEX · ANTHROPIC MESSAGES"));
    EXPECT_EQ(costLine(lane), QStringLiteral("128000 CONTEXT · $1.250 / $10.000 PER 1M"));
    EXPECT_EQ(protocolTitle(GatewayProtocol::openAIResponses), QStringLiteral("OPENAI RESPONSES"));
}

// The success flag only picks the leading words; latency and cost read the same either way.
TEST(ProviderFormat, ProbeLines)
{
    EXPECT_EQ(probeLine(true, 412, 0.000012), QStringLiteral("Connected · 412ms · $0.000012"));
    EXPECT_EQ(probeLine(false, 412, 0.000012), QStringLiteral("Probe failed · 412ms · $0.000012"));
}

// Only an optional sign followed by ASCII digits is accepted, across the full qint64 range; one
// past the maximum, blanks anywhere, exponents, fractions, hex and non-ASCII digits give no value.
TEST(ProviderFormat, WholeNumbers)
{
    const struct {
        const char *text;
        std::optional<qint64> value;
    } cases[] = {
        {"128000", 128000}, {"+128000", 128000}, {"-5", -5}, {"0", 0},
        {"9223372036854775807", Q_INT64_C(9223372036854775807)},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {" 128000", std::nullopt},
        {"128000 ", std::nullopt}, {"128 000", std::nullopt}, {"1e3", std::nullopt}, {"12.0", std::nullopt},
        {"+", std::nullopt}, {"0x10", std::nullopt}, {"١٢", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseWholeNumber(QString::fromUtf8(c.text)), c.value);
    }
}

// A sign, a bare leading point and an exponent are accepted; whitespace on either side, a comma
// separator and a second point are not.
TEST(ProviderFormat, DecimalNumbers)
{
    const struct {
        const char *text;
        std::optional<double> value;
    } cases[] = {
        {"0", 0.0}, {"1.25", 1.25}, {"1e-3", 0.001}, {"+2", 2.0}, {"-0.5", -0.5}, {".5", 0.5},
        {"", std::nullopt}, {" 2", std::nullopt}, {"\t2", std::nullopt}, {"2 ", std::nullopt},
        {"0,5", std::nullopt}, {"abc", std::nullopt}, {"1.2.3", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDecimal(QString::fromUtf8(c.text)), c.value);
    }
    // Parses, but is not finite: left to the lane rules.
    const std::optional<double> infinite = parseDecimal(QStringLiteral("1e999"));
    ASSERT_TRUE(infinite);
    EXPECT_TRUE(std::isinf(*infinite));
    // A NUL inside the text does not cut it short to 2; the whole text is refused.
    EXPECT_FALSE(parseDecimal(QStringLiteral("2\u00002")));
}

// decimalText keeps a point or an exponent so the value reads as a decimal, 15 giving 15.0 and
// 0.00001 giving 1e-05, and each text parses back to the identical double.
TEST(ProviderFormat, DecimalTextsReadBackAsTheSameValue)
{
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {0, "0.0"}, {15, "15.0"}, {1.25, "1.25"}, {0.001, "0.001"}, {0.1, "0.1"}, {0.00001, "1e-05"},
        {1e16, "1e+16"}, {123456789.5, "123456789.5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decimalText(c.value), QString::fromLatin1(c.text));
        EXPECT_EQ(parseDecimal(decimalText(c.value)), c.value);
    }
}

// Two calls give different names of the UUID-like form shown, and such a name passes the store's
// own validation as a credential variable.
TEST(ProviderFormat, NewCredentialNamesPassTheNameRuleAndDiffer)
{
    const QString first = newCredentialEnvironmentName();
    const QString second = newCredentialEnvironmentName();
    EXPECT_NE(first, second);
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("ORVANTA_PROVIDER_[0-9A-F]{8}_[0-9A-F]{4}_[0-9A-F]{4}_[0-9A-F]{4}_[0-9A-F]{12}_KEY")));
    EXPECT_TRUE(form.match(first).hasMatch()) << first.toStdString();
    ProviderProfile lane = wellFormedLane();
    lane.api_key_env = first;
    EXPECT_NO_THROW(ProviderConfigurationStore::validate(lane));
}

// Each protocol's default endpoint is an https URL on that vendor's API host.
TEST(ProviderFormat, DefaultEndpointsAreHttpsOnTheVendorsHosts)
{
    EXPECT_EQ(defaultEndpoint(GatewayProtocol::openAIResponses), QStringLiteral("https://api.openai.com/v1/responses"));
    EXPECT_EQ(defaultEndpoint(GatewayProtocol::openAIChat), QStringLiteral("https://api.openai.com/v1/chat/completions"));
    EXPECT_EQ(defaultEndpoint(GatewayProtocol::anthropicMessages), QStringLiteral("https://api.anthropic.com/v1/messages"));
}
