#pragma once

// The review queue's wire format: snapshots are read with their keys converted from underscore
// style (run_id -> runId, in every object at every depth), verdicts are written with their field
// names converted back (decidedAt -> decided_at). Everything else is the shared record codec.

#include "shell/QueueRecords.h"

#include <QByteArray>
#include <QHash>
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

/// Reads the event stream's lines one after another, at the cost of what changed. The relay sends
/// the whole queue on every change, and most of its interrupts come again byte for byte: the line
/// is only scanned for the bounds of each interrupt's text, the texts are compared with the line
/// before, and the update tells the rows that changed; only texts not seen in the line before are
/// decoded. The first line (and one not plainly laid out) gives a whole snapshot. A line reads or
/// fails exactly as in `snapshotFromLine`; one that fails leaves the reader as it was. Not
/// thread-safe; one reader per stream, its updates applied in their order.
class LineReader {
public:
    std::optional<QueueUpdate> read(const QByteArray &line);
    /// How many interrupts the last line that read had to decode.
    qsizetype lastDecoded() const { return m_lastDecoded; }

private:
    void forget();

    struct Known {
        Interrupt interrupt;
        int uses = 0;   // how often the text stands in the last line
    };
    bool m_started = false;
    // The last line that read, and the bounds of its interrupts' texts in it.
    QByteArray m_line;
    QList<std::pair<qsizetype, qsizetype>> m_bounds;
    QHash<QByteArray, Known> m_known;   // that line's interrupts by their text
    qsizetype m_lastDecoded = 0;
};

} // namespace QueueWire
