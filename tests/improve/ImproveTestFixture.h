#pragma once

// A stand-in relay with captured terminal sessions made by the test (the miner turns the same
// correction typed in two conversations into a suggestion), a project folder, and an Improve store
// that talks to that relay and writes into that folder.

#include "improve/ImproveStore.h"
#include "relay/RelayClient.h"
#include "support/Await.h"
#include "support/FileTree.h"
#include "support/RelayStandIn.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using testing_support::writeFile;

class ImproveFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(relay.start()) << relay.error().toStdString();
        token = relay.localToken();
        ASSERT_FALSE(token.isEmpty());
        client = std::make_shared<RelayClient>(relay.baseUrl(), token);
        ASSERT_TRUE(folders.isValid());
        project = folders.path() + QStringLiteral("/project");
        otherProject = folders.path() + QStringLiteral("/other");
        ASSERT_TRUE(QDir().mkpath(project));
        ASSERT_TRUE(QDir().mkpath(otherProject));
        folder = project;
        store = std::make_unique<ImproveStore>([this] { return client; }, [this] { return folder; });
    }

    QJsonObject call(const QByteArray &method, const QString &path, const QJsonObject &body = {}, int expect = 200)
    {
        const auto [status, answer] = relay.request(method, path, QJsonDocument(body).toJson(), token);
        EXPECT_EQ(status, expect) << answer.toStdString();
        return QJsonDocument::fromJson(answer).object();
    }

    QString session(const QString &source = QStringLiteral("orchestrator:claude"))
    {
        return call("POST", QStringLiteral("v1/terminal/sessions"), {{QStringLiteral("source"), source}}, 201)
            .value(QStringLiteral("id"))
            .toString();
    }

    /// What the user typed into a captured session.
    void type(const QString &sessionId, const QStringList &inputs)
    {
        QJsonArray chunks;
        for (const QString &data : inputs) {
            chunks.append(QJsonObject{{QStringLiteral("seq"), ++seqs[sessionId]},
                                      {QStringLiteral("stream"), QStringLiteral("input")},
                                      {QStringLiteral("data"), data},
                                      {QStringLiteral("ts"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}});
        }
        call("POST", QStringLiteral("v1/terminal/sessions/%1/events").arg(sessionId),
             {{QStringLiteral("chunks"), chunks}});
    }

    /// The same correction in two conversations: one suggestion once read.
    void typeTabsCorrection()
    {
        type(session(), {QStringLiteral("ls\r"), QStringLiteral("no, use tabs for indentation not spaces\r")});
        type(session(QStringLiteral("orchestrator:codex")),
             {QStringLiteral("fix the build\r"), QStringLiteral("I said use tabs for indentation, not spaces!!\r")});
    }

    void typeLinterCorrection()
    {
        type(session(), {QStringLiteral("always run the linter before committing\r")});
        type(session(), {QStringLiteral("make sure you run the linter before committing\r")});
    }

    /// Reads the waiting sessions on the relay and loads the list, as PROCESS NOW does.
    void mine()
    {
        testing_support::await(store->process());
        ASSERT_TRUE(store->suggestions());
    }

    QString idWhere(const QString &word) const
    {
        for (const ImproveSuggestion &suggestion : store->suggestions()->suggestions) {
            if (suggestion.body.contains(word))
                return suggestion.id;
        }
        return QString();
    }

    /// The relay's own record of a suggestion.
    QJsonObject relaySuggestion(const QString &id)
    {
        const QJsonObject list = call("GET", QStringLiteral("v1/improve/suggestions?include_dismissed=true&limit=50"));
        for (const QJsonValue &value : list.value(QStringLiteral("suggestions")).toArray()) {
            if (value.toObject().value(QStringLiteral("id")).toString() == id)
                return value.toObject();
        }
        return {};
    }

    QJsonArray relayApplications(const QString &id)
    {
        return relaySuggestion(id).value(QStringLiteral("applications")).toArray();
    }

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    /// Waits until the store has no work of the suggestion under way.
    bool settle(const QString &id, int timeoutMs = 30'000)
    {
        return QTest::qWaitFor([&] { return !store->isBusy(id) && !store->isPlanning(id) && !store->isDrafting(id); },
                               timeoutMs);
    }

    RelayStandIn relay;
    QString token;
    RelayClientPtr client;
    QTemporaryDir folders;
    QString project;
    QString otherProject;
    QString folder;
    std::unique_ptr<ImproveStore> store;
    QHash<QString, int> seqs;
};
