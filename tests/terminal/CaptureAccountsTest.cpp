// Captures across a change of account against a real relay that is killed around the sign-out: what
// one user's terminal showed is stored in that user's session only, each chunk once, none in no
// session, whatever the relay did meanwhile.

#include "relay/RelayClient.h"
#include "terminal/CaptureSpool.h"
#include "terminal/TerminalPipeline.h"

#include "support/Await.h"
#include "support/Patience.h"
#include "support/RelayStandIn.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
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
    if (GetParam().revokedWhileAway) {
        ASSERT_EQ(back.request("POST", QStringLiteral("v1/auth/logout"), "{}", first.token).first, 200);
    }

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

namespace {

// Every chunk the relay stores, as its database holds them: the session's user, the session, the
// number and the text; and how many chunks name no session at all.
struct StoredChunk {
    QString user;
    QString session;
    qint64 seq = 0;
    QString data;
};

std::pair<QList<StoredChunk>, int> everyStoredChunk(const RelayStandIn &relay)
{
    QProcess python;
    python.start(RelayStandIn::interpreter(),
                 {QStringLiteral("-c"),
                  QStringLiteral(
                      "import json, sqlite3, sys\n"
                      "db = sqlite3.connect(sys.argv[1])\n"
                      "db.execute('ATTACH DATABASE ? AS cap', (sys.argv[1][:-len('.db')] + '-capture.db',))\n"
                      "rows = db.execute('SELECT s.user_id, c.session_id, c.seq, c.data FROM cap.terminal_chunks c "
                      "JOIN terminal_sessions s ON s.id = c.session_id ORDER BY c.session_id, c.seq').fetchall()\n"
                      "loose = db.execute('SELECT COUNT(*) FROM cap.terminal_chunks WHERE session_id NOT IN "
                      "(SELECT id FROM terminal_sessions)').fetchone()[0]\n"
                      "print(json.dumps({'rows': rows, 'loose': loose}))\n"),
                  relay.databasePath()});
    python.waitForFinished(testing_support::kPatienceMs);
    const QJsonObject out = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    QList<StoredChunk> chunks;
    for (const QJsonValue &row : out.value("rows").toArray()) {
        const QJsonArray r = row.toArray();
        chunks.append({r.at(0).toString(), r.at(1).toString(), r.at(2).toInteger(), r.at(3).toString()});
    }
    return {chunks, out.contains("loose") ? out.value("loose").toInt() : -1};
}

} // namespace

// Sign out while output streams, and the application is killed while the lines shown after the
// sign-out are still being captured: the next start puts every line shown in a session, each once,
// numbered from 1 without a gap: those shown before the sign-out in the user's own session, those
// after it in the next one.
TEST(TerminalPipeline, KilledJustAfterASignOutEveryLineShownIsStoredOnceInASession)
{
    RelayStandIn relay;
    ASSERT_TRUE(relay.start()) << relay.error().toStdString();
    const Account user = localAccount(relay);
    ASSERT_FALSE(user.user.isEmpty());
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("capture-spool"));

    QProcess child;
    child.start(QStringLiteral(SIGN_OUT_UNTIL_KILLED_HELPER), {folder, relay.baseUrl().toString(), user.token, user.user});
    ASSERT_TRUE(child.waitForStarted());
    QByteArray shown;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        shown += child.readAllStandardOutput();
        return shown.contains("SIGNED-OUT") || child.state() == QProcess::NotRunning;
    }, testing_support::kPatienceMs));
    ASSERT_EQ(child.state(), QProcess::Running) << child.readAllStandardError().toStdString();
    // Killed once a few dozen lines were shown after the sign-out (a line each 5 ms), however
    // long the machine takes to show them.
    const auto shownAfterSignOut = [&] {
        const qsizetype signOut = shown.indexOf("SIGNED-OUT");
        return signOut < 0 ? 0 : shown.mid(signOut).count("SHOWN ");
    };
    ASSERT_TRUE(QTest::qWaitFor([&] {
        shown += child.readAllStandardOutput();
        return shownAfterSignOut() >= 60 || child.state() == QProcess::NotRunning;
    }, testing_support::kPatienceMs));
    ASSERT_EQ(child.state(), QProcess::Running) << child.readAllStandardError().toStdString();
    child.kill();
    ASSERT_TRUE(child.waitForFinished());
    shown += child.readAllStandardOutput();
    const qsizetype signOut = shown.indexOf("SIGNED-OUT");
    QStringList before;
    QStringList after;
    for (const QByteArray &line : shown.split('\n')) {
        if (!line.startsWith("SHOWN "))
            continue;
        const QString text = QString::fromUtf8(line.mid(6)).trimmed() + QLatin1Char('\n');
        (shown.indexOf(line) < signOut ? before : after).append(text);
    }
    ASSERT_EQ(before.size(), 5);

    // The same user signs in again at the next start.
    const Account again = localAccount(relay);
    ASSERT_EQ(again.user, user.user);
    TerminalPipeline::noteAccount(again.token, again.user);
    auto client = std::make_shared<RelayClient>(relay.baseUrl(), again.token);
    CaptureSpoolRecovery::Options quick;
    quick.firstRetryPause = 50ms;
    const QStringList report = testing_support::await(CaptureSpoolRecovery::recover(client, folder, quick), 60000);
    EXPECT_TRUE(report.isEmpty()) << report.join('\n').toStdString();

    const auto [chunks, loose] = everyStoredChunk(relay);
    EXPECT_EQ(loose, 0) << "chunks in no session";
    QMap<QString, QList<qint64>> seqs;
    QMap<QString, QStringList> texts;
    for (const StoredChunk &chunk : chunks) {
        EXPECT_EQ(chunk.user, user.user);
        seqs[chunk.session].append(chunk.seq);
        texts[chunk.session].append(QString(chunk.data).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    }
    QStringList stored;
    for (auto it = seqs.cbegin(); it != seqs.cend(); ++it) {
        QList<qint64> expected;
        for (qint64 seq = 1; seq <= it.value().size(); ++seq)
            expected.append(seq);
        EXPECT_EQ(it.value(), expected) << it.key().toStdString();
        stored += texts.value(it.key());
    }
    // The session of the lines before the sign-out holds them alone.
    bool beforeFound = false;
    for (const QStringList &session : std::as_const(texts))
        if (!session.isEmpty() && session.first() == before.first())
            beforeFound = session == before;
    EXPECT_TRUE(beforeFound);
    // Every line shown is stored, once; a line captured just before the kill may not have been shown yet.
    for (const QString &line : before + after)
        EXPECT_EQ(stored.count(line), 1) << line.toStdString();
    EXPECT_EQ(stored.removeDuplicates(), 0);
}
