#pragma once

// What this application itself wrote into projects for Improve, kept on this machine: an undo
// takes a write out again only by this record (the file, what went in, its hash, when), whatever
// the relay's record of the write says. The relay's record only names which write the user means.
//
// A small JSON file in the data folder, private to the user (mode 0600) and written whole and
// atomically. Safe to use from several threads at once: file work runs off the GUI thread.
//
// An entry is made before its write and marked reported once the relay has the write, so a write
// whose report never arrived (the application was killed in between, the relay was away) is
// reported again at the next opening. A file that cannot be read as a record is moved aside, named
// in a notice, and a fresh record is started, so that Improve keeps working.

#include "relay/WireCodec.h"

#include <QList>
#include <QMutex>
#include <QString>

#include <optional>

class ImproveWriteRecord {
public:
    struct Entry {
        QString suggestion_id;
        QString root;             // the project folder the write was planned in
        QString path;             // the file written, absolute and clean
        QString relative_path;    // the target as the suggestion named it
        QString artifact;
        QString section;
        QString inserted_text;
        QString content_sha256;   // of the whole file as written
        bool created_file = false;
        bool already_present = false;   // nothing was written: the text was there before
        QString written_at;       // ISO 8601, UTC
        // What the relay is told of the write; absent in entries made before they were kept.
        std::optional<QString> agent;
        std::optional<QString> resolved_path;
        /// True from before the write until the relay has acknowledged its report.
        std::optional<bool> report_pending;

        static constexpr auto wireFields()
        {
            return std::make_tuple(wire::field("suggestion_id", &Entry::suggestion_id), wire::field("root", &Entry::root),
                                   wire::field("path", &Entry::path), wire::field("relative_path", &Entry::relative_path),
                                   wire::field("artifact", &Entry::artifact), wire::field("section", &Entry::section),
                                   wire::field("inserted_text", &Entry::inserted_text),
                                   wire::field("content_sha256", &Entry::content_sha256),
                                   wire::field("created_file", &Entry::created_file),
                                   wire::field("already_present", &Entry::already_present),
                                   wire::field("written_at", &Entry::written_at), wire::field("agent", &Entry::agent),
                                   wire::field("resolved_path", &Entry::resolved_path),
                                   wire::field("report_pending", &Entry::report_pending));
        }
        bool operator==(const Entry &) const = default;
    };

    /// The record kept in `file`; nothing is read or created until it is used.
    explicit ImproveWriteRecord(QString file);
    /// "improve-writes.json" in the application's data folder; throws when there is none.
    static QString standardFile();

    /// Keeps the entry, in place of one for the same suggestion and file. Throws when the record
    /// cannot be read or written.
    void add(const Entry &entry);
    /// The newest entry of the suggestion for this file (judged by real locations), if any.
    std::optional<Entry> find(const QString &suggestionId, const QString &path) const;
    /// Forgets the suggestion's entry for this file. Throws like add().
    void remove(const QString &suggestionId, const QString &path);
    /// Every entry, oldest first.
    QList<Entry> entries() const;
    /// The entries whose report the relay has not acknowledged, oldest first.
    QList<Entry> unreported() const;
    /// Notes that the relay has the reports of these entries' writes (the same writes: same text
    /// and hash), with one read and one write of the file. Throws like add().
    void markReported(const QList<Entry> &reported);
    /// Set when an unreadable record was moved aside: what happened, for the screen; taken once.
    std::optional<QString> takeNotice();
    /// The text of that notice.
    static QString setAsideText(const QString &file, const QString &keptAs);

    /// The same file, by its text or, where its folder exists, by the folder's real location.
    static bool sameFile(const QString &a, const QString &b);

private:
    QList<Entry> load() const;
    void save(const QList<Entry> &entries) const;

    QString m_file;
    mutable QMutex m_mutex;
    // Its own lock: the screen takes it on the GUI thread, which must not wait for file work.
    mutable QMutex m_noticeMutex;
    mutable std::optional<QString> m_notice;
};
