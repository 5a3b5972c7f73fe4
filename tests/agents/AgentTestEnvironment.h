#pragma once

// What the agent tests share: fake `claude` and `codex` programs reached through the login
// shell (a login profile in the test's own HOME puts them first on PATH), the stand-in relay with
// a signed-in client, and read-back of what the relay recorded.

#include "agents/AgentLocator.h"
#include "agents/AgentRunStore.h"
#include "relay/RelayClient.h"
#include "support/Await.h"
#include "support/FileTree.h"
#include "support/RelayStandIn.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// Readable failure messages for Qt texts.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList &texts, std::ostream *os)
{
    *os << '{';
    for (qsizetype i = 0; i < texts.size(); ++i)
        *os << (i ? ", \"" : "\"") << texts.at(i).toStdString() << '"';
    *os << '}';
}

namespace agents_test {

/// The folder the fakes are copied to (inside the test's temporary HOME).
inline QString fakesFolder()
{
    return QDir::homePath() + QStringLiteral("/fake-bin");
}

/// Copies the fakes into HOME, writes a login profile that puts them first on PATH and points
/// SHELL at /bin/sh, so "sh -l -c 'exec claude ...'" finds the fake.
/// The application reads the user's shell once and keeps what it found; a test that has just
/// written a profile has it read again, so the test holds whatever ran before it in the process.
inline void readTheShellAgain()
{
    testing_support::await(AgentLocator::shared().refreshIfOlderThan(std::chrono::milliseconds(0)), 20000);
}

inline void installFakeAgents()
{
    const QString target = fakesFolder();
    QDir().mkpath(target);
    for (const char *name : {"fake_agent", "claude", "codex"}) {
        const QString from = QStringLiteral(AGENTS_FAKES_DIR "/") + QLatin1String(name);
        const QString to = target + QLatin1Char('/') + QLatin1String(name);
        QFile::remove(to);
        ASSERT_TRUE(QFile::copy(from, to)) << name;
        QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QFile profile(QDir::homePath() + QStringLiteral("/.profile"));
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    profile.write("PATH=\"" + target.toUtf8() + ":$PATH\"\nexport PATH\n");
    profile.close();
    qputenv("SHELL", "/bin/sh");
    readTheShellAgain();
}

/// Writes a file under HOME, making its folders.
inline ::testing::AssertionResult writeHomeFile(const QString &relative, const QByteArray &content)
{
    return testing_support::writeFile(QDir::homePath() + QLatin1Char('/') + relative, content);
}

/// Signs an agent in for the stand-in relay, which looks for its stored credentials under HOME.
inline ::testing::AssertionResult signInClaude()
{
    return writeHomeFile(QStringLiteral(".claude/.credentials.json"), R"({"claudeAiOauth":{"accessToken":"test-token"}})");
}

inline ::testing::AssertionResult signInCodex()
{
    return writeHomeFile(QStringLiteral(".codex/auth.json"), R"({"tokens":{"access_token":"test-token"}})");
}

inline void signInFakeAgents()
{
    ASSERT_TRUE(signInClaude());
    ASSERT_TRUE(signInCodex());
}

/// The variables that would sign an agent in (or move its credentials), emptied so that the
/// developer's own never reach a relay under test.
inline void clearAgentKeys(QProcessEnvironment &env)
{
    for (const char *key : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "OPENAI_API_KEY",
                            "CODEX_API_KEY", "CLAUDE_CONFIG_DIR", "CODEX_HOME"})
        env.insert(QString::fromLatin1(key), QString());
}

/// One API lane for the stand-in relay, with its credential set.
/// An API lane with a credential, on an endpoint where nothing answers: for what is decided before a
/// request goes upstream (the lane checks).
inline QProcessEnvironment apiLaneEnvironment()
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("ROUTER_MODELS_JSON"),
               QStringLiteral(R"([{"id":"test-api","provider":"testprovider","display_name":"Test API",)"
                              R"("capabilities":["code","reason"],"context_window":100000,"latency_ms":500,)"
                              R"("input_cost_per_million":1.0,"output_cost_per_million":2.0,"quality":80,)"
                              R"("protocol":"openai_chat","endpoint":"http://127.0.0.1:9/v1",)"
                              R"("api_key_env":"TEST_API_KEY","upstream_model":"test-upstream",)"
                              R"("data_policy":"standard","supported_parameters":[],"available":true}])"));
    env.insert(QStringLiteral("TEST_API_KEY"), QStringLiteral("test-key-value"));
    return env;
}

/// The relay's offline demo lane: an API lane that answers without a provider account.
inline QProcessEnvironment demoLaneEnvironment()
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("TESK_RELAY_DEMO_LANE"), QStringLiteral("1"));
    return env;
}

/// A started stand-in relay and a client signed in to it.
struct Relay {
    explicit Relay(QProcessEnvironment extra = {})
        : standIn([&] {
            RelayStandIn::Options options;
            QProcessEnvironment env = extra;
            clearAgentKeys(env);
            // The relay sees the fakes on its PATH, so it reports both agents installed.
            env.insert(QStringLiteral("PATH"), fakesFolder() + QLatin1Char(':') + qEnvironmentVariable("PATH"));
            options.extraEnvironment = env;
            return options;
        }())
    {
        started = standIn.start();
        if (started) {
            token = standIn.localToken();
            client = std::make_shared<RelayClient>(standIn.baseUrl(), token);
        }
    }

    QJsonObject session(const QString &id)
    {
        const auto [status, body] = standIn.request("GET", QStringLiteral("v1/terminal/sessions/") + id, {}, token);
        EXPECT_EQ(status, 200) << body.toStdString();
        return QJsonDocument::fromJson(body).object();
    }

    QJsonArray events(const QString &runId)
    {
        const auto [status, body] = standIn.request("GET", QStringLiteral("v1/events?run_id=") + runId, {}, token);
        EXPECT_EQ(status, 200) << body.toStdString();
        return QJsonDocument::fromJson(body).array();
    }

    /// "type: detail" of each event of a run, in order.
    QStringList eventLines(const QString &runId)
    {
        QStringList lines;
        for (const QJsonValue &event : events(runId)) {
            const QJsonObject object = event.toObject();
            lines << object.value(QStringLiteral("type")).toString() + QStringLiteral(": ")
                         + object.value(QStringLiteral("detail")).toString();
        }
        return lines;
    }

    /// Waits until at least `count` events of the run reached the relay; gives their lines.
    QStringList waitForEvents(const QString &runId, int count)
    {
        QStringList lines;
        const bool arrived = QTest::qWaitFor(
            [&] {
                lines = eventLines(runId);
                return lines.size() >= count;
            },
            15'000);
        EXPECT_TRUE(arrived) << "events so far: " << lines.join(QLatin1Char('|')).toStdString();
        return lines;
    }

    /// Waits until the session was ended; gives it with its chunks.
    QJsonObject waitForEndedSession(const QString &sessionId)
    {
        QJsonObject found;
        const bool ended = QTest::qWaitFor(
            [&] {
                found = session(sessionId);
                return !found.value(QStringLiteral("ended_at")).isNull();
            },
            15'000);
        EXPECT_TRUE(ended) << "the session was not ended";
        return found;
    }

    double providerHealth(const QString &provider)
    {
        const auto [status, body] = standIn.request("GET", QStringLiteral("v1/router/catalog"), {}, token);
        EXPECT_EQ(status, 200);
        return QJsonDocument::fromJson(body)
            .object()
            .value(QStringLiteral("provider_health"))
            .toObject()
            .value(provider)
            .toDouble(-1);
    }

    RelayStandIn standIn;
    bool started = false;
    QString token;
    RelayClientPtr client;
};

/// Waits until the run is in a final status and its closing records had time to go out.
inline AgentRun waitForEnd(AgentRunStore &store, const QUuid &id, int timeoutMs = 30'000)
{
    const bool ended = QTest::qWaitFor(
        [&] {
            const auto run = store.run(id);
            return run && !isActive(run->status);
        },
        timeoutMs);
    EXPECT_TRUE(ended) << "the run did not end";
    return store.run(id).value_or(AgentRun{});
}

} // namespace agents_test
