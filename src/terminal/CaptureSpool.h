#pragma once

// The capture spool on disk, shared by the pipelines that write it and by the recovery that sends
// what a run of the application left behind (it was killed, or the relay never came back).
//
// Layout: a folder of the user's own (0700, never a symlink) with one folder per pipeline, named by
// a fresh id. In it: "lock", which the live pipeline holds locked (flock) so that nobody recovers
// a spool still being written; "<key>.session", {"id": ..., "chunk_frames": ...}, once the relay
// has opened the session made with the Idempotency-Key <key>; and the spool files
// "<NNNNNN>-<key>.spool" (0600), numbered in the order they were begun, each holding its chunks as
// frames: a header line "<seq> <stream> <ts> <length>\n" and then the captured bytes.

#include "relay/RelayClientFwd.h"
#include "terminal/TerminalPipeline.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace CaptureSpool {

/// Makes `path` (its parents as needed) and makes it the user's alone (0700). False, with nothing
/// changed, when it is not a real folder owned by the user: a symlink, a file, another's folder.
bool makePrivateFolder(const QString &path);

/// What the drawer shows when the spool folder `path` is refused (a symlink, a file, another's
/// folder): captures then wait in memory only.
QString refusal(const QString &path);
/// ...and when a spool file cannot be made or written (`error` an errno value).
QString writeFailure(int error);

/// The header line of one framed chunk.
QByteArray frameHeader(qint64 seq, const QString &stream, const QString &ts, qint64 length);

/// The whole frames at the start of `bytes`; a frame cut off (a write the kill interrupted) and
/// whatever follows it are left out.
QList<TerminalPipeline::OutgoingChunk> parseFrames(const QByteArray &bytes);

QString spoolFileName(int number, const QString &key);
QString sessionFileName(const QString &key);
inline constexpr char kLockFileName[] = "lock";

} // namespace CaptureSpool

/// Sends the spool that earlier runs left, once per run of the application and again after each
/// sign-in: each session's files in the order they were begun, to the session they were captured
/// for (opened now, with its Idempotency-Key, when the relay never answered its opening), with the
/// token of the user they were captured for (those of another user wait for that user's sign-in),
/// then removes them and ends the session. A relay that cannot be reached is tried again with back-off for a while, and again at
/// the next start. What the relay refuses (the session is gone) is reported and kept for a week
/// from its last write, then removed; so is whatever still waits after that week.
class CaptureSpoolRecovery : public QObject {
    Q_OBJECT
public:
    struct Options {
        qint64 maxBatchBytes = 1 * 1024 * 1024;
        std::chrono::milliseconds firstRetryPause{1000};
        std::chrono::milliseconds maxRetryPause{30000};
        int attempts = 8;
        std::chrono::hours keptFor{24 * 7};
    };

    /// The recovery of this run of the application.
    static CaptureSpoolRecovery &shared();
    /// Starts the recovery of `folder` unless it ran already in this run (or is running).
    void startOnce(RelayClientPtr client, const QString &folder);
    /// After a sign-in: the recovery again, for what waits for the user signed in now.
    void resumeAfterSignIn();
    /// One recovery of `folder`, for tests and for startOnce().
    static QCoro::Task<QStringList> recover(RelayClientPtr client, QString folder, Options options);

    /// What could not be sent, one line per session; empty when all went well.
    const QStringList &report() const { return m_report; }
    /// The lines the user has not put away yet: each is shown once.
    QStringList shownReport() const { return m_report.mid(m_dismissed); }
    /// Puts the lines shown so far away, for the rest of the run.
    void dismissReport();
    /// The first line to show, prefixed with how many more there are.
    static QString summary(const QStringList &report);

Q_SIGNALS:
    void reportChanged();

private:
    QCoro::Task<void> run(RelayClientPtr client, QString folder);

    QSet<QString> m_started;
    QSet<QString> m_running;
    QSet<QString> m_again;   // signed in while it ran: once more after it
    RelayClientPtr m_client;
    QStringList m_report;
    qsizetype m_dismissed = 0;
};
