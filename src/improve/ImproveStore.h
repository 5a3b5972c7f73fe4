#pragma once

// The Improve screen's state and work: the suggestions the relay drew from the user's own
// conversations, the scan, and per suggestion its preview (a plan of the write), apply, undo,
// rewording, dismiss, snooze and reopen.
//
// One store lives as long as the application; each opening of the screen starts it afresh with
// `reset()`. Work started from a button runs to its end after the screen closed (the file is
// written, the relay is told), but its results no longer reach the screen's state.
//
// Files are read, planned and written on a thread of their own that nothing waits for, so neither a
// large guide nor a file that hangs (a stale network mount) holds the window or the quit. While a
// write or an undo of a file is under way, no other apply, undo or rewording that would act on that
// file can start, whichever suggestion it belongs to and even from a later opening. The list
// itself is taken as the relay sends it (however many suggestions that is) and read from its
// answer on a thread of its own too, so a long list never holds the window while it is read.
//
// Improve writes only the guide files and skills guide detection knows (GuideDetection::
// isImproveTarget), and an undo acts only on what this application wrote, by its own record
// (ImproveWriteRecord), whatever the relay's record of the write says.

#include "improveapply/GuideMerge.h"
#include "relay/ClientSource.h"
#include "relay/ImproveRecords.h"
#include "relay/RelayClientFwd.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class ImproveWriteRecord;

class ImproveStore : public QObject {
    Q_OBJECT
public:
    /// The shared relay client as it is at each call; none while there is no client.
    /// The current project folder as it is at each call.
    using FolderProvider = std::function<QString()>;

    /// File work (planning, writing, undoing) under way on threads of its own, of every store,
    /// including work a store that has gone left behind.
    static int fileWorkUnderWay();

    /// The planned write of one previewed suggestion.
    struct PendingApply {
        ImproveTarget target;             // the suggestion's first target
        QString root;                     // the project folder it was planned in
        QString url;                      // absolute path of the file
        QString section;                  // the suggestion's section the plan was made for
        GuideMerge::Plan plan;
        std::optional<ImproveDraft> draft;   // the last rewording, whose body the plan holds
    };

    /// What the relay is asked for at each load.
    static constexpr qint64 listLimit = 20;
    static constexpr qint64 snoozeDays = 7;

    /// The record of this application's writes is ImproveWriteRecord::standardFile().
    ImproveStore(ClientSource client, FolderProvider projectFolder, QObject *parent = nullptr);
    /// Work under way is not waited for: it ends unheard.
    ~ImproveStore() override;

    // The screen's state.
    const std::optional<ImproveSuggestionList> &suggestions() const { return m_suggestions; }
    bool showDismissed() const { return m_showDismissed; }
    bool isLoading() const { return m_loading; }
    bool isProcessing() const { return m_processing; }
    const std::optional<QString> &errorMessage() const { return m_error; }
    bool isPreviewing(const QString &id) const { return m_previewing.contains(id); }
    /// The plan of an open preview that planned successfully.
    const PendingApply *pending(const QString &id) const;
    std::optional<QString> planError(const QString &id) const;
    /// A plan for the suggestion is being made.
    bool isPlanning(const QString &id) const { return m_planning.contains(id); }
    /// An apply, undo, dismiss, snooze or reopen of the suggestion is under way.
    bool isBusy(const QString &id) const { return m_busy.contains(id); }
    /// One of any suggestion is under way: every card button waits for it.
    bool isAnyBusy() const { return !m_busy.isEmpty(); }
    /// A rewording of the suggestion is under way.
    bool isDrafting(const QString &id) const { return m_drafting.contains(id); }
    /// A write or undo of this file (an absolute path) is under way.
    bool isFileBusy(const QString &path) const;
    const ImproveSuggestion *suggestion(const QString &id) const;

    // Whether each card button may start now: never while any suggestion is busy, so one action
    // runs at a time; nor on a file a write or undo (of an earlier opening too) still holds. The
    // screen leaves that one-at-a-time lock out of each card and lays it on every card at once.
    enum class Lock { counts, leftOut };
    bool canChangeStatus(const QString &id, Lock lock = Lock::counts) const;
    bool canApply(const QString &id, Lock lock = Lock::counts) const;
    bool canReword(const QString &id, Lock lock = Lock::counts) const;
    bool canUndo(const QString &id, const ImproveApplication &application, Lock lock = Lock::counts) const;

    static qint64 dismissedCount(const ImproveSuggestionList &list);
    /// Open and snoozed suggestions.
    static qint64 activeCount(const ImproveSuggestionList &list);
    /// How far the relay has read the recorded conversations.
    static QString readState(const ImproveProcessing &processing);
    /// "03-07 14:05" of an ISO 8601 time, in the zone the relay wrote; short texts unchanged.
    static QString shortStamp(const QString &time);
    static QString noTargetsText();
    static QString otherProjectText(const QString &resolvedPath);
    static QString notAnImproveTargetText(const QString &path);
    static QString notWrittenHereText(const QString &resolvedPath);

    /// Back to the state of a screen that has just opened. Work still under way ends unheard.
    void reset();

    /// The first load of an opening, after the reports of writes the relay has not acknowledged
    /// (the application quit before it answered) have been sent again.
    QCoro::Task<void> open();
    /// Sends again the report of each write this application made whose report the relay has
    /// not acknowledged, so that the write shows as applied, with its UNDO.
    QCoro::Task<void> resendReports();
    /// Loads the list (dismissed ones too while they are shown); a failure keeps the old list.
    QCoro::Task<void> loadSuggestions();
    QCoro::Task<void> toggleDismissed();
    /// Asks the relay to read the waiting conversations now, then reloads.
    QCoro::Task<void> process();
    /// Opens the preview (planning the first target against the current project) or closes it.
    QCoro::Task<void> togglePreview(QString id);
    /// Writes the previewed plan, then reports the write to the relay.
    QCoro::Task<void> apply(QString id);
    /// Takes a write back out of the file it went into, then tells the relay.
    QCoro::Task<void> undo(QString id, QString applicationId);
    QCoro::Task<void> dismiss(QString id);
    QCoro::Task<void> snooze(QString id);
    QCoro::Task<void> reopen(QString id);
    /// Asks the relay to reword a rule and plans the new wording for the open preview.
    QCoro::Task<void> reword(QString id);

Q_SIGNALS:
    /// Anything the screen shows changed.
    void changed();

private:
    bool isFree(Lock lock) const;
    enum class StatusChange { dismiss, snooze, reopen };
    QCoro::Task<void> changeStatus(QString id, StatusChange change);
    QCoro::Task<void> preparePlan(QString id, std::optional<QString> body);
    void lockFile(const QString &path);
    void unlockFile(const QString &path);
    void closePreview(const QString &id);
    /// Shows the notice of a record that could not be read and was started afresh, if there is one.
    void takeRecordNotice();

    ClientSource m_client;
    FolderProvider m_folder;
    std::shared_ptr<ImproveWriteRecord> m_record;   // shared with file work that may outlive the store

    std::optional<ImproveSuggestionList> m_suggestions;
    bool m_showDismissed = false;
    QSet<QString> m_previewing;
    QHash<QString, PendingApply> m_pending;
    QHash<QString, QString> m_planErrors;
    QSet<QString> m_planning;
    QHash<QString, QString> m_busy;   // suggestion id -> the file it acts on (empty: none)
    QSet<QString> m_drafting;
    bool m_loading = true;
    bool m_processing = false;
    std::optional<QString> m_error;

    /// Moves on at each reset; work that started before leaves the screen's state alone.
    quint64 m_round = 0;
    /// Per suggestion, moves on each time its preview opens, closes or is applied; a plan or a
    /// rewording that started under an older one is dropped.
    QHash<QString, quint64> m_previewGeneration;
    /// Per suggestion, the newest plan asked for; older answers are dropped.
    QHash<QString, quint64> m_planSequence;
    /// Files being written or undone (clean absolute paths, with how many actions hold each);
    /// they outlive a reset, since the work does.
    QHash<QString, int> m_lockedFiles;
};
