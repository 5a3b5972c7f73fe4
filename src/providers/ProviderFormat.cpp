/*
 * Builds the provider screens' display texts and parses and prints their number fields; each
 * function stands alone and shares no state. Parsing rejects rather than repairs: whole numbers
 * must match a sign-and-digits pattern before conversion, and decimals are read in the C locale
 * whatever the process locale is.
 */
#include "providers/ProviderFormat.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUuid>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace ProviderFormat {

QString protocolTitle(GatewayProtocol protocol)
{
    return gatewayProtocolText(protocol).replace(QLatin1Char('_'), QLatin1Char(' ')).toUpper();
}

QString routeLine(const ProviderProfile &profile)
{
    const QStringList parts = {profile.id, profile.clientModel(), profile.tier(), protocolTitle(profile.protocol_name)};
    // Upper-casing the joined line also upper-cases the id and model, and a lane without
    // routing_model shows its id twice: "fast" with no model or tier on openAIChat reads "FAST ·
    // FAST · DEFAULT · OPENAI CHAT".
    return parts.join(QStringLiteral(" · ")).toUpper();
}

QString costLine(const ProviderProfile &profile)
{
    // Costs keep three decimals, so 0.0004 prints as $0.000.
    return QString::asprintf("%lld CONTEXT · $%.3f / $%.3f PER 1M", static_cast<long long>(profile.context_window),
                             profile.input_cost_per_million, profile.output_cost_per_million);
}

QString probeLine(bool ok, qint64 latencyMs, double costUsd)
{
    return QString::asprintf(ok ? "Connected · %lldms · $%.6f" : "Probe failed · %lldms · $%.6f",
                             static_cast<long long>(latencyMs), costUsd);
}

std::optional<qint64> parseWholeNumber(const QString &text)
{
    // Once the anchored pattern has passed, only 64-bit overflow can make the conversion fail, as
    // with "9223372036854775808".
    static const QRegularExpression form(QRegularExpression::anchoredPattern(QStringLiteral("[+-]?[0-9]+")));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

std::optional<double> parseDecimal(const QString &text)
{
    // Without this, an empty text would count as fully consumed and read as 0.0.
    if (text.isEmpty())
        return std::nullopt;
    const QChar first = text.front();
    // strtod skips leading blanks itself, so they are refused here; trailing ones fail the end
    // check below.
    if (first == QLatin1Char(' ') || first == QLatin1Char('\t') || first == QLatin1Char('\n')
        || first == QLatin1Char('\v') || first == QLatin1Char('\f') || first == QLatin1Char('\r'))
        return std::nullopt;
    const QByteArray bytes = text.toUtf8();
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    char *end = nullptr;
    errno = 0;
    const double value = strtod_l(bytes.constData(), &end, cLocale);
    // Text left unread, as in "1.5x", refuses the whole field.
    if (end != bytes.constData() + bytes.size())
        return std::nullopt;
    return value;
}

QString decimalText(double value)
{
    if (!std::isfinite(value))
        return QString::number(value);
    const double magnitude = std::fabs(value);
    // Zero is left out so it prints "0.0"; 0.00001 becomes "1e-05" while 0.001 stays fixed.
    if (magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16))
        return QString::number(value, 'e', QLocale::FloatingPointShortest);
    QString text = QString::number(value, 'f', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

QString defaultEndpoint(GatewayProtocol protocol)
{
    switch (protocol) {
    case GatewayProtocol::openAIResponses:
        return QStringLiteral("https://api.openai.com/v1/responses");
    case GatewayProtocol::openAIChat:
        return QStringLiteral("https://api.openai.com/v1/chat/completions");
    case GatewayProtocol::anthropicMessages:
        return QStringLiteral("https://api.anthropic.com/v1/messages");
    }
    return {};
}

QString newCredentialEnvironmentName()
{
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // Hyphens become "_" so the result is a plain identifier usable as an environment variable
    // name.
    return QStringLiteral("ORVANTA_PROVIDER_") + QString(uuid).replace(QLatin1Char('-'), QLatin1Char('_'))
           + QStringLiteral("_KEY");
}

} // namespace ProviderFormat
