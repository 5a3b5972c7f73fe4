#pragma once

// A review-queue client: it delivers whole queue snapshots and connection changes to its owner
// and sends the user's verdicts. The relay's event stream (TeskCloudClient) and the demo queue
// (MockClient) implement it.
//
// Note: `connect` here hides QObject::connect inside implementations; they call
// QObject::connect by its full name.

#include "shell/QueueRecords.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

class TeskClient : public QObject {
    Q_OBJECT
public:
    using SnapshotHandler = std::function<void(Snapshot)>;
    using UpdateHandler = std::function<void(QueueUpdate)>;
    using ConnectionHandler = std::function<void(bool)>;

    using QObject::QObject;
    ~TeskClient() override = default;

    /// Starts delivering; the client keeps both handlers. Handlers may be called on any thread
    /// and must not assume they run inside the owner's own call.
    virtual void connect(SnapshotHandler onSnapshot, ConnectionHandler onConnectionChange) = 0;
    /// As `connect`, with each snapshot told as an update, to be applied in order: a client that
    /// can tell what changed from one snapshot to the next does so; by default each is whole.
    virtual void connectUpdates(UpdateHandler onUpdate, ConnectionHandler onConnectionChange)
    {
        connect([onUpdate = std::move(onUpdate)](Snapshot snapshot) { onUpdate(QueueUpdate(std::move(snapshot))); },
                std::move(onConnectionChange));
    }
    /// Stops delivering; makes no callback itself.
    virtual void disconnect() = 0;
    /// Sends a verdict for an interrupt; fails with ClientError or a transport error.
    virtual QCoro::Task<void> submitVerdict(QString interruptId, Verdict verdict) = 0;
};
