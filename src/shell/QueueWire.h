#pragma once

// The review queue's wire format: snapshots are read with their keys converted from underscore
// style (run_id -> runId, in every object at every depth), verdicts are written with their field
// names converted back (decidedAt -> decided_at). Everything else is the shared record codec.

#include "shell/QueueRecords.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace QueueWire {

/// "run_id" -> "runId"; leading and trailing underscores stay; a key without an inner
/// underscore is left as it is.
QString keyFromSnakeCase(const QString &key);
/// "decidedAt" -> "decided_at".
QString keyToSnakeCase(const QString &name);

/// Reads one JSON object as a snapshot; throws wire::JsonDecodeError when anything in it fails.
Snapshot readSnapshot(const QByteArray &json);

/// The verdict as one compact JSON object (absent reply left out, time in UTC with "Z").
QByteArray writeVerdict(const Verdict &verdict);

/// One line of the event stream: the snapshot it carries, or nothing for any other line (not a
/// "data:" line, or data that does not read as a snapshot).
std::optional<Snapshot> snapshotFromLine(const QString &line);

} // namespace QueueWire
