/*
 * Tests how a sign-in answer is read into a SignInOutcome and what the sign-in requests send. The
 * table feeds each JSON text to wire::decode and expects either an equal outcome or, where
 * expected is nullopt, a JsonDecodeError; secondFactor and signedIn build the expected values. The
 * endpoint tests script one answer per request target, then inspect the three recorded request
 * bodies and their headers.
 */
#include "relay/RelayClient.h"

#include "support/Await.h"
#include "support/ScriptedHttpServer.h"

#include <gtest/gtest.h>

using testing_support::await;

namespace {

struct OutcomeCase {
    const char *name;
    QByteArray json;
    std::optional<SignInOutcome> expected;   // nullopt: the read fails
};

void PrintTo(const OutcomeCase &c, std::ostream *os)
{
    *os << c.name;
}


// Builds the expected second-factor outcome; methods keeps the given order and any repeats, as the
// table rows below need.
SignInOutcome secondFactor(QString ticket, QList<SecondFactor> methods)
{
    SignInOutcome o;
    o.kind = SignInOutcome::Kind::secondFactorRequired;
    o.ticket = std::move(ticket);
    o.methods = std::move(methods);
    return o;
}

// Expected outcome for a full session: kind keeps its default, and the token and user match the
// members in kSession.
SignInOutcome signedIn()
{
    SignInOutcome o;
    o.response = AuthResponse{"tok", RelayUser{"u", "e@x"}};
    return o;
}

class SignInOutcomeRead : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(SignInOutcomeRead, ReadsByItsOwnRules)
{
    const OutcomeCase &c = GetParam();
    // An empty expectation means the text must be refused outright, not read into some default
    // outcome.
    if (!c.expected) {
        EXPECT_THROW(wire::decode<SignInOutcome>(c.json), wire::JsonDecodeError);
        return;
    }
    EXPECT_EQ(wire::decode<SignInOutcome>(c.json), *c.expected);
}

// Session members spliced into several rows, so those rows differ only in their mfa_required
// member.
const QByteArray kSession = R"("token":"tok","user":{"id":"u","email":"e@x"})";

// The rows fix the rules: only a literal true for mfa_required asks for a second factor (the text
// "true", the number 1, null, false and absence all fall back to the session), a ticket must be
// present and be text, a methods value that is missing, null, text or a list with a non-text gives
// an empty list, and in a list of texts unknown names are skipped while repeats are kept.
INSTANTIATE_TEST_SUITE_P(
    Table, SignInOutcomeRead,
    ::testing::Values(
        OutcomeCase{"both_methods", R"({"mfa_required":true,"mfa_ticket":"T","methods":["totp","passkey"]})",
                    secondFactor("T", {SecondFactor::totp, SecondFactor::passkey})},
        OutcomeCase{"methods_missing", R"({"mfa_required":true,"mfa_ticket":"T"})", secondFactor("T", {})},
        OutcomeCase{"methods_null", R"({"mfa_required":true,"mfa_ticket":"T","methods":null})", secondFactor("T", {})},
        OutcomeCase{"methods_text", R"({"mfa_required":true,"mfa_ticket":"T","methods":"totp"})", secondFactor("T", {})},
        OutcomeCase{"methods_mixed_types", R"({"mfa_required":true,"mfa_ticket":"T","methods":["totp",1]})",
                    secondFactor("T", {})},
        OutcomeCase{"unknown_skipped_repeats_kept",
                    R"({"mfa_required":true,"mfa_ticket":"T","methods":["sms","totp","totp"]})",
                    secondFactor("T", {SecondFactor::totp, SecondFactor::totp})},
        OutcomeCase{"ticket_missing", R"({"mfa_required":true,"methods":["totp"]})", std::nullopt},
        OutcomeCase{"ticket_not_text", R"({"mfa_required":true,"mfa_ticket":5})", std::nullopt},
        OutcomeCase{"required_wins_over_session", "{\"mfa_required\":true,\"mfa_ticket\":\"T\"," + kSession + "}",
                    secondFactor("T", {})},
        OutcomeCase{"false", "{\"mfa_required\":false," + kSession + "}", signedIn()},
        OutcomeCase{"null", "{\"mfa_required\":null," + kSession + "}", signedIn()},
        OutcomeCase{"absent", "{" + kSession + "}", signedIn()},
        OutcomeCase{"text", "{\"mfa_required\":\"true\"," + kSession + "}", signedIn()},
        OutcomeCase{"number", "{\"mfa_required\":1," + kSession + "}", signedIn()},
        OutcomeCase{"no_session", R"({"mfa_required":false})", std::nullopt},
        OutcomeCase{"not_object", R"([])", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SignInEndpoints, BodiesAreObjectsOfTextsWithoutAuthorization)
{
    ScriptedHttpServer server;
    // Answers by target: request-code gets sent false, verify-code a second-factor demand, and any
    // other target (the second-factor check) a full session.
    server.setHandler([](const RecordedRequest &r) {
        ScriptedResponse response;
        if (r.target == "/v1/auth/request-code")
            response.body = R"({"sent":false})";
        else if (r.target == "/v1/auth/verify-code")
            response.body = R"({"mfa_required":true,"mfa_ticket":"T","methods":["totp"]})";
        else
            response.body = R"({"token":"tok","user":{"id":"u","email":"e@x"}})";
        return response;
    });
    // The client holds a token, so the header check below shows that sign-in calls leave it off.
    RelayClient client(server.baseUrl(), QStringLiteral("held"));

    // An answer of sent false is still a successful read, not an error.
    EXPECT_FALSE(await(client.requestCode(QStringLiteral("e@x"))).sent) << "sent=false still succeeds";
    EXPECT_EQ(await(client.verifyCode(QStringLiteral("e@x"), QStringLiteral(" 123 "))).ticket, "T");
    EXPECT_EQ(await(client.verifySecondFactor(QStringLiteral("T"), QStringLiteral("654321"))).token, "tok");

    ASSERT_EQ(server.requests().size(), 3);
    const auto body = [&](int i) { return QJsonDocument::fromJson(server.requests()[i].body).object(); };
    EXPECT_EQ(body(0), (QJsonObject{{"email", "e@x"}}));
    // The code goes out exactly as given, surrounding spaces included.
    EXPECT_EQ(body(1), (QJsonObject{{"email", "e@x"}, {"code", " 123 "}})) << "codes are sent as given";
    EXPECT_EQ(body(2), (QJsonObject{{"mfa_ticket", "T"}, {"code", "654321"}}));
    // None of the three requests carries an Authorization header.
    for (const RecordedRequest &r : server.requests())
        EXPECT_FALSE(r.headers.contains("authorization")) << r.target.constData();
}

// requestCode needs a sent member and a user's id must be text; either mismatch throws a decode
// error out of await.
TEST(SignInEndpoints, CodeAnswerWithoutSentAndUserWithNumericIdFail)
{
    ScriptedHttpServer server;
    server.respond(200, R"({"ok":true})");
    RelayClient client(server.baseUrl(), QStringLiteral("t"));
    EXPECT_THROW(await(client.requestCode(QStringLiteral("e"))), wire::JsonDecodeError);
    server.respond(200, R"({"id":7,"email":"e"})");
    EXPECT_THROW(await(client.currentUser()), wire::JsonDecodeError);
}

} // namespace
