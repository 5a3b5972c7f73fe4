#pragma once

// Texts of the provider screens and the parsing of their number fields: pure functions, so the
// screens only lay them out.

#include "providers/ProviderProfile.h"

#include <QString>

#include <optional>

namespace ProviderFormat {

/// The raw value with "_" as a blank, upper-cased: OPENAI RESPONSES, OPENAI CHAT, ANTHROPIC MESSAGES.
QString protocolTitle(GatewayProtocol protocol);
/// "ID · CLIENT MODEL · TIER · PROTOCOL", upper-cased.
QString routeLine(const ProviderProfile &profile);
/// "128000 CONTEXT · $1.250 / $10.000 PER 1M".
QString costLine(const ProviderProfile &profile);
/// A probe's result line: "Connected · 412ms · $0.000012"; a probe the relay reports as not ok
/// reads "Probe failed · …" with the same figures.
QString probeLine(bool ok, qint64 latencyMs, double costUsd);

/// A whole number as typed: an optional sign and decimal digits only, within 64 bits.
std::optional<qint64> parseWholeNumber(const QString &text);
/// A decimal number read in the C locale, the whole text consumed, no leading blank.
std::optional<double> parseDecimal(const QString &text);
/// The shortest text that reads back as the same value; whole numbers keep ".0", very small and
/// very large values take an exponent (0.0, 15.0, 0.001, 1e-05, 1e+16).
QString decimalText(double value);

/// The public endpoint of each protocol's vendor, offered for a new lane.
QString defaultEndpoint(GatewayProtocol protocol);
/// A fresh credential variable name: "ORVANTA_PROVIDER_" + an upper-case UUID with "_" + "_KEY".
QString newCredentialEnvironmentName();

} // namespace ProviderFormat
