// The lane rules: one table of lanes, each with the message of the first rule it breaks.

#include "Lanes.h"

#include <cmath>
#include <functional>
#include <limits>

namespace {

// Each message is compared as exact text with what validation reports, so rewording one in the
// store means copying the new text here as well.
const char *const required = "Lane id, client model, provider, display name, and upstream model are required.";
const char *const tier = "Service tier must be default, flex, or priority.";
const char *const endpoint = "Endpoint must be an absolute HTTP(S) URL.";
const char *const https = "Provider endpoints must use HTTPS unless they are loopback-only.";
const char *const name = "Credential environment name is invalid.";
const char *const reserved = "Credential environment name is reserved for the relay's own settings.";
const char *const sizes = "Context window must be positive and latency cannot be negative.";
const char *const prices = "Model prices must be finite and non-negative.";
const char *const quality = "Quality must be between 0 and 100.";
const char *const policy = "Data policy must be standard or zdr.";

// One row of the table: what names the row in failure output, change edits a fresh well-formed
// lane, and message is the only text validation may report for that edited lane.
struct Case {
    const char *what;
    std::function<void(ProviderProfile &)> change;
    // When this is nullptr the loop expects messageOf to give an empty string.
    const char *message;   // nullptr: the lane passes
};

// Rows do not depend on one another, since each starts again from wellFormedLane, so one can be
// added or reordered without touching the others.
const Case cases[] = {
    {"well formed", [](ProviderProfile &) {}, nullptr},
    {"smallest figures", [](ProviderProfile &l) {
         // Together with the "context window 0" and "negative latency" rows this pins the bounds:
         // a context window of 1, latency of 0, prices of 0 and quality of 0 all pass, while 0,
         // -1, -0.01 and -1 just past them fail.
         l.context_window = 1; l.latency_ms = 0; l.input_cost_per_million = 0; l.output_cost_per_million = 0;
         l.quality = 0; }, nullptr},
    {"display name of blanks and a line break", [](ProviderProfile &l) { l.display_name = QStringLiteral(" \n "); }, required},
    {"display name of a no-break space", [](ProviderProfile &l) { l.display_name = QStringLiteral("\u00a0"); }, required},
    {"empty id", [](ProviderProfile &l) { l.id.clear(); }, required},
    {"routing model absent", [](ProviderProfile &l) { l.routing_model.reset(); }, nullptr},
    {"routing model present but empty", [](ProviderProfile &l) { l.routing_model = QString(); }, required},
    {"routing model blank", [](ProviderProfile &l) { l.routing_model = QStringLiteral("  "); }, required},
    {"blank provider", [](ProviderProfile &l) { l.provider = QStringLiteral("\t"); }, required},
    {"blank upstream model", [](ProviderProfile &l) { l.upstream_model.clear(); }, required},
    {"tier absent", [](ProviderProfile &l) { l.service_tier.reset(); }, nullptr},
    {"tier flex", [](ProviderProfile &l) { l.service_tier = QStringLiteral("flex"); }, nullptr},
    {"tier priority", [](ProviderProfile &l) { l.service_tier = QStringLiteral("priority"); }, nullptr},
    {"tier with a capital", [](ProviderProfile &l) { l.service_tier = QStringLiteral("Priority"); }, tier},
    {"tier with a blank", [](ProviderProfile &l) { l.service_tier = QStringLiteral(" default"); }, tier},
    {"tier empty", [](ProviderProfile &l) { l.service_tier = QString(); }, tier},
    {"http on 127.0.0.1 with port and path", [](ProviderProfile &l) { l.endpoint = QStringLiteral("http://127.0.0.1:9999/v1/x"); }, nullptr},
    {"http on LOCALHOST", [](ProviderProfile &l) { l.endpoint = QStringLiteral("http://LOCALHOST/v1"); }, nullptr},
    {"http on [::1]", [](ProviderProfile &l) { l.endpoint = QStringLiteral("http://[::1]:8080/v1"); }, nullptr},
    {"HTTPS in capitals", [](ProviderProfile &l) { l.endpoint = QStringLiteral("HTTPS://api.acme.example/v1"); }, nullptr},
    {"http elsewhere", [](ProviderProfile &l) { l.endpoint = QStringLiteral("http://api.acme.example/v1"); }, https},
    {"http on a look-alike host", [](ProviderProfile &l) { l.endpoint = QStringLiteral("http://127.0.0.1.example/v1"); }, https},
    {"websocket on localhost", [](ProviderProfile &l) { l.endpoint = QStringLiteral("ws://localhost/v1"); }, endpoint},
    {"bare path", [](ProviderProfile &l) { l.endpoint = QStringLiteral("/v1/chat"); }, endpoint},
    {"file URL", [](ProviderProfile &l) { l.endpoint = QStringLiteral("file:///etc/passwd"); }, endpoint},
    {"empty endpoint", [](ProviderProfile &l) { l.endpoint.clear(); }, endpoint},
    {"name of two characters", [](ProviderProfile &l) { l.api_key_env = QStringLiteral("AB"); }, name},
    {"name of three characters", [](ProviderProfile &l) { l.api_key_env = QStringLiteral("A_1"); }, nullptr},
    {"name starting with a digit", [](ProviderProfile &l) { l.api_key_env = QStringLiteral("1ABC"); }, name},
    {"name starting with an underscore", [](ProviderProfile &l) { l.api_key_env = QStringLiteral("_ABC"); }, name},
    {"name with a lower-case letter", [](ProviderProfile &l) { l.api_key_env = QStringLiteral("ACME_Key"); }, name},
    {"name with a hyphen", [](ProviderProfile &l) { l.api_key_env = QStringLiteral("ACME-KEY"); }, name},
    {"name with a blank", [](ProviderProfile &l) { l.api_key_env = QStringLiteral("ACME KEY"); }, name},
    {"name ending in a line break", [](ProviderProfile &l) { l.api_key_env = QStringLiteral("ACME_KEY\n"); }, name},
    {"name with a non-ASCII letter", [](ProviderProfile &l) { l.api_key_env = QStringLiteral("ACMÉ_KEY"); }, name},
    {"name of 128 characters", [](ProviderProfile &l) { l.api_key_env = QString(128, QLatin1Char('A')); }, nullptr},
    {"name of 129 characters", [](ProviderProfile &l) { l.api_key_env = QString(129, QLatin1Char('A')); }, name},
    {"the generated name", [](ProviderProfile &l) {
         // Upper-case letters, digits and underscores, beginning with a letter and well under the
         // 128-character limit, so this name must keep passing the name rule.
         l.api_key_env = QStringLiteral("ORVANTA_PROVIDER_0F1E2D3C_4B5A_6978_8796_A5B4C3D2E1F0_KEY"); }, nullptr},
    {"PATH", [](ProviderProfile &l) { l.api_key_env = QStringLiteral("PATH"); }, reserved},
    {"HOME", [](ProviderProfile &l) { l.api_key_env = QStringLiteral("HOME"); }, reserved},
    {"ROUTER_MODELS_JSON", [](ProviderProfile &l) { l.api_key_env = QStringLiteral("ROUTER_MODELS_JSON"); }, reserved},
    {"a launch variable", [](ProviderProfile &l) { l.api_key_env = QStringLiteral("TESK_RELAY_PORT"); }, reserved},
    {"PYTHONDONTWRITEBYTECODE", [](ProviderProfile &l) { l.api_key_env = QStringLiteral("PYTHONDONTWRITEBYTECODE"); }, reserved},
    {"PYTHONPATH", [](ProviderProfile &l) { l.api_key_env = QStringLiteral("PYTHONPATH"); }, reserved},
    {"LD_PRELOAD", [](ProviderProfile &l) { l.api_key_env = QStringLiteral("LD_PRELOAD"); }, reserved},
    {"a name that merely contains PATH", [](ProviderProfile &l) { l.api_key_env = QStringLiteral("MY_PATH_KEY"); }, nullptr},
    {"context window 0", [](ProviderProfile &l) { l.context_window = 0; }, sizes},
    {"negative latency", [](ProviderProfile &l) { l.latency_ms = -1; }, sizes},
    {"negative zero price", [](ProviderProfile &l) { l.input_cost_per_million = -0.0; }, nullptr},
    {"negative input price", [](ProviderProfile &l) { l.input_cost_per_million = -0.01; }, prices},
    {"infinite output price", [](ProviderProfile &l) { l.output_cost_per_million = std::numeric_limits<double>::infinity(); }, prices},
    {"NaN input price", [](ProviderProfile &l) { l.input_cost_per_million = std::nan(""); }, prices},
    {"quality 100", [](ProviderProfile &l) { l.quality = 100; }, nullptr},
    {"quality 101", [](ProviderProfile &l) { l.quality = 101; }, quality},
    {"quality -1", [](ProviderProfile &l) { l.quality = -1; }, quality},
    {"policy zdr", [](ProviderProfile &l) { l.data_policy = QStringLiteral("zdr"); }, nullptr},
    {"policy ZDR", [](ProviderProfile &l) { l.data_policy = QStringLiteral("ZDR"); }, policy},
    {"rules 5 and 9 broken: rule 5 speaks", [](ProviderProfile &l) {
         // With the name and reserved-name checks counted as one rule, name is rule 5, quality
         // rule 8 and policy rule 9; only the name message may appear here, so that check must
         // come before the policy check.
         l.api_key_env = QStringLiteral("x"); l.data_policy = QStringLiteral("none"); }, name},
    {"rules 1 and 8 broken: rule 1 speaks", [](ProviderProfile &l) { l.id.clear(); l.quality = 500; }, required},
};

} // namespace

// Validation is expected to stop at the first rule a lane breaks and report only that one; the
// last two rows of the table check that order.
TEST(LaneValidation, EveryRuleInItsOrder)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ProviderProfile lane = wellFormedLane();
        // Both optional fields are made present before the change, so the "absent" rows really
        // reset a value and the "present but empty" rows really replace one.
        lane.routing_model = QStringLiteral("acme/model");
        lane.service_tier = QStringLiteral("default");
        c.change(lane);
        // The copy is taken after the change, so any difference found later can only come from
        // validate itself.
        const ProviderProfile before = lane;
        // validate is called on the class, with no store object, and the result is read as text so
        // it can be compared with the row's message.
        const std::string message = messageOf([&] { ProviderConfigurationStore::validate(lane); });
        // A passing lane must yield exactly the empty string; any text at all, even for a row that
        // expects none, fails the row.
        EXPECT_EQ(message, c.message ? std::string(c.message) : std::string());
        // NaN never compares equal, not even to itself, so for the NaN row the check would fail
        // even with an unchanged lane and is skipped there.
        if (!std::isnan(lane.input_cost_per_million)) {
            EXPECT_EQ(lane, before);   // validation never changes the lane
        }
    }
}

// The catch names ProviderValidationError alone, so if validate threw any other type, the
// exception would escape and the test would fail.
TEST(LaneValidation, ErrorsAreProviderValidationErrors)
{
    ProviderProfile lane = wellFormedLane();
    // One field just past its bound; the table's "quality 101" row already shows this lane breaks
    // no earlier rule.
    lane.quality = 101;
    try {
        ProviderConfigurationStore::validate(lane);
        // FAIL ends the test at once, so reaching this line means the out-of-range lane was
        // accepted.
        FAIL() << "accepted";
    } catch (const ProviderValidationError &error) {
        // message() gives the same text as the quality constant, here as a QString, so both ways
        // of reading an error must agree.
        EXPECT_EQ(error.message(), QStringLiteral("Quality must be between 0 and 100."));
    }
}
