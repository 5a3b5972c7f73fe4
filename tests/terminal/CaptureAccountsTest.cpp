// Captures across a change of account against a real relay that is killed around the sign-out: what
// one user's terminal showed is stored in that user's session only, each chunk once, none in no
// session, whatever the relay did meanwhile.

#include "relay/RelayClient.h"
#include "terminal/TerminalPipeline.h"

#include "support/Patience.h"
#include "support/RelayStandIn.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

namespace {

struct Account {
    QString token;
    QString user;
};

QString userOf(RelayStandIn &relay, const QString &token)
{
    const auto [status, body] = relay.request("GET", QStringLiteral("v1/me"), {}, token);
    return status == 200 ? QJsonDocument::fromJson(body).object().value("id").toString() : QString();
}

Account localAccount(RelayStandIn &relay)
{
    const QString token = relay.localToken();
    return {token, userOf(relay, token)};
}

// Signs in by e-mail code, reading the code where the relay writes it.
Account emailAccount(RelayStandIn &relay, const QString &email)
{
    const auto requested = relay.request("POST", QStringLiteral("v1/auth/request-code"),
                                         QJsonDocument(QJsonObject{{"email", email}}).toJson());
    if (requested.first != 200)
        return {};
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(email.toUtf8(), QCryptographicHash::Sha256).toHex());
    QFile file(relay.databaseFolder() + QStringLiteral("/login-codes/") + hash + QStringLiteral(".txt"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString code = QString::fromLatin1(file.readAll()).trimmed();
    const auto [status, body] = relay.request("POST", QStringLiteral("v1/auth/verify-code"),
                                              QJsonDocument(QJsonObject{{"email", email}, {"code", code}}).toJson());
    const QString token = QJsonDocument::fromJson(body).object().value("token").toString();
    return status == 200 ? Account{token, userOf(relay, token)} : Account{};
}

// A relay that dies at once, as by a crash or the power, and one started again on its port and data.
void killHard(RelayStandIn &relay)
{
    ::kill(static_cast<pid_t>(relay.processId()), SIGKILL);
    relay.stop();
}

struct Stored {
    int status = 0;
    QList<qint64> seqs;
    QStringList texts;
};

Stored storedAs(RelayStandIn &relay, const QString &session, const QString &token)
{
    const auto [status, body] = relay.request("GET", QStringLiteral("v1/terminal/sessions/") + session, {}, token);
    Stored stored{status, {}, {}};
    for (const QJsonValue &chunk : QJsonDocument::fromJson(body).object().value("chunks").toArray()) {
        stored.seqs.append(chunk.toObject().value("seq").toInteger());
        stored.texts.append(chunk.toObject().value("data").toString());
    }
    return stored;
}

struct AccountCase {
    const char *name;
    /// The first user's token is revoked before the relay is back (the revocation won the race):
    /// what waits for that user goes only at that user's next sign-in.
    bool revokedWhileAway;
};

class CaptureAcrossSignOut : public testing::TestWithParam<AccountCase> {};

} // namespace

TEST_P(CaptureAcrossSignOut, EachUsersLinesAreStoredOnceInTheirOwnSessionsOnly)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    const Account first = localAccount(relay);
    ASSERT_FALSE(first.user.isEmpty());
    TerminalPipeline::noteAccount(first.token, first.user);
    const auto shared = std::make_shared<RelayClient>(relay.baseUrl(), first.token);

    QTemporaryDir spool;
    TerminalPipeline::Options options;
    options.spoolFolder = spool.path() + QStringLiteral("/capture-spool");
    // Where the revocation wins the race, nothing retries by itself before it is in.
    options.retryPause = GetParam().revokedWhileAway ? 10min : 100ms;
    options.maxRetryPause = GetParam().revokedWhileAway ? 10min : 400ms;
    options.endRetryPause = 50ms;
    const TerminalPipelinePtr pipeline = TerminalPipeline::create(shared, options);
    QSet<QString> sessions;
    QObject::connect(pipeline.get(), &TerminalPipeline::sessionIdChanged, [&] {
        if (pipeline->sessionId())
            sessions.insert(*pipeline->sessionId());
    });
    QStringList firstLines;
    QStringList secondLines;

    pipeline->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->sessionId().has_value(); }, testing_support::kPatienceMs));
    firstLines << QStringLiteral("first user's line\r\n");
    pipeline->capture("output", firstLines.last().toUtf8());
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->isSynced(); }, testing_support::kPatienceMs));

    // The relay goes before the sign-out; the user's last lines are shown meanwhile.
    killHard(relay);
    firstLines << QStringLiteral("SECRET-OF-FIRST-USER\r\n");
    pipeline->capture("output", firstLines.last().toUtf8());
    pipeline->closeSession();
    shared->setToken(std::nullopt);
    secondLines << QStringLiteral("shown while nobody is signed in\r\n");
    pipeline->capture("output", secondLines.last().toUtf8());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, testing_support::kPatienceMs));
    EXPECT_TRUE(pipeline->holdsLeftBehind());

    RelayStandIn::Options again;
    again.databaseFolder = relay.databaseFolder();
    again.port = relay.port();
    RelayStandIn back(again);
    ASSERT_TRUE(back.start()) << back.error().toStdString();
    if (GetParam().revokedWhileAway)
        ASSERT_EQ(back.request("POST", QStringLiteral("v1/auth/logout"), "{}", first.token).first, 200);

    const Account second = emailAccount(back, QStringLiteral("second@example.com"));
    ASSERT_FALSE(second.user.isEmpty());
    ASSERT_NE(second.user, first.user);
    TerminalPipeline::noteAccount(second.token, second.user);
    shared->setToken(second.token);
    pipeline->resumeCapture();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline->sessionId().has_value(); }, testing_support::kPatienceMs));
    const QString secondSession = *pipeline->sessionId();
    secondLines << QStringLiteral("second user's line\r\n");
    pipeline->capture("output", secondLines.last().toUtf8());
    ASSERT_TRUE(QTest::qWaitFor([&] { return storedAs(back, secondSession, second.token).seqs.size() == 2; },
                                testing_support::kPatienceMs));

    QString firstToken = first.token;
    if (GetParam().revokedWhileAway) {
        // Nothing of the first user goes with the second user's token: it waits for its user.
        EXPECT_TRUE(pipeline->holdsLeftBehind());
        pipeline->closeSession();
        shared->setToken(std::nullopt);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->isEnding(); }, testing_support::kPatienceMs));
        const Account firstAgain = localAccount(back);
        ASSERT_EQ(firstAgain.user, first.user);
        firstToken = firstAgain.token;
        TerminalPipeline::noteAccount(firstAgain.token, firstAgain.user);
        shared->setToken(firstAgain.token);
        pipeline->resumeCapture();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pipeline->holdsLeftBehind() && pipeline->isSynced(); },
                                testing_support::kPatienceMs));

    // Every stored chunk, by user and number: each session readable by its own user alone, numbered
    // 1, 2, ... without a gap, and every line shown stored once, by the user it was shown to.
    QMap<QString, QStringList> storedBy;
    for (const QString &session : std::as_const(sessions)) {
        const Stored asFirst = storedAs(back, session, firstToken);
        const Stored asSecond = storedAs(back, session, second.token);
        ASSERT_NE(asFirst.status == 200, asSecond.status == 200) << asFirst.status << " " << asSecond.status;
        const Stored &own = asFirst.status == 200 ? asFirst : asSecond;
        EXPECT_EQ(asFirst.status == 200 ? asSecond.status : asFirst.status, 404);
        QList<qint64> expected;
        for (qint64 seq = 1; seq <= own.seqs.size(); ++seq)
            expected.append(seq);
        EXPECT_EQ(own.seqs, expected) << session.toStdString();
        storedBy[asFirst.status == 200 ? QStringLiteral("first") : QStringLiteral("second")] += own.texts;
    }
    QStringList firstStored = storedBy.value("first");
    QStringList secondStored = storedBy.value("second");
    firstStored.sort();
    secondStored.sort();
    firstLines.sort();
    secondLines.sort();
    EXPECT_EQ(firstStored, firstLines);
    EXPECT_EQ(secondStored, secondLines);
}

INSTANTIATE_TEST_SUITE_P(TerminalPipeline, CaptureAcrossSignOut,
                         testing::Values(AccountCase{"tokenValidWhenTheRelayIsBack", false},
                                         AccountCase{"tokenRevokedWhileTheRelayWasAway", true}),
                         [](const testing::TestParamInfo<AccountCase> &info) { return std::string(info.param.name); });
