#pragma once

// A queue client under the test's control: it keeps the handlers it was given so the test can
// deliver snapshots and connection reports itself, and answers verdicts as scripted.

#include "relay/Pause.h"
#include "shell/AppState.h"
#include "shell/ClientError.h"
#include "shell/TeskClient.h"

#include <QList>
#include <QUrl>


#include <chrono>
#include <memory>
#include <tuple>

class FakeQueueClient : public TeskClient {
public:
    enum class Outcome { sent, alreadyResolved, serverError };

    SnapshotHandler onSnapshot;
    ConnectionHandler onConnectionChange;
    int connects = 0;
    int disconnects = 0;
    Outcome outcome = Outcome::sent;
    std::chrono::milliseconds answerAfter{20};
    QList<std::pair<QString, Verdict>> submitted;

    void connect(SnapshotHandler snapshots, ConnectionHandler connection) override
    {
        ++connects;
        onSnapshot = std::move(snapshots);
        onConnectionChange = std::move(connection);
    }
    void disconnect() override { ++disconnects; }
    QCoro::Task<void> submitVerdict(QString interruptId, Verdict verdict) override
    {
        submitted.append({interruptId, verdict});
        const std::chrono::milliseconds wait = answerAfter;
        const Outcome result = outcome;
        Pause pause{this, wait}; // ends early when the client goes
        co_await pause;
        if (result == Outcome::alreadyResolved)
            throw ClientError::alreadyResolved();
        if (result == Outcome::serverError)
            throw ClientError::server(QStringLiteral("status 500"));
    }
};

/// Hands AppState a fake client for every connection and remembers each.
struct FakeClientFactory {
    QList<FakeQueueClient *> made;
    QList<std::tuple<bool, QUrl, QString>> requests;

    AppState::ClientFactory factory()
    {
        return [this](bool useMock, QUrl url, QString token) {
            requests.append({useMock, url, token});
            auto *client = new FakeQueueClient();
            made.append(client);
            return std::shared_ptr<TeskClient>(client, [](TeskClient *c) { c->deleteLater(); });
        };
    }
};
